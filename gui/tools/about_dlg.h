// CAboutDlg: the versions of the tool and of every library it loads.
#pragma once

#include <QDialog>
#include <QFont>
#include <QString>

#include "core/platform_api/platform.h"

class QLabel;

namespace pelmo::gui {

struct AboutTexts {
    QString strTitle;
    QString strBuild;
    QString strFlashLibrary;
    QString strDownloadAgent;
    QString strMetaLibrary;
    QString strInetLibrary;
    QString strSlaLibrary;
    QString strDataSpecLibrary;
    QString strSelfUpdate;
};

// The tool's build date as the compiler gives it ("May 13 2013").
QString ToolBuildDate();

// Builds the nine texts from the libraries of `platform` and the first DA
// handle; a version that cannot be read gives an empty text.
AboutTexts BuildAboutTexts(const Platform& platform, FtlDaHandle da, const QString& buildDate);

// The title line's font: 4 pixels larger in magnitude, 150 heavier,
// "Verdana".
QFont AboutTitleFont(const QFont& base);

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(const AboutTexts& texts, QWidget* parent = nullptr);

    const AboutTexts& Texts() const { return m_texts; }
    QLabel* TitleField() const { return m_title; }

  private:
    AboutTexts m_texts;
    QLabel* m_title = nullptr;
};

}  // namespace pelmo::gui
