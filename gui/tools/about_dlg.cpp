#include "gui/tools/about_dlg.h"

#include <QFontInfo>
#include <QLabel>
#include <QStringList>

#include "gui/ui/artwork.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

namespace {

QString FourFields(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return QStringLiteral("V%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
}

// "a.b.c.rest": the decimal numbers before the first three dots and the rest.
QString DaVersionText(const char* dotted) {
    const QStringList parts = QString::fromLatin1(dotted).split(QLatin1Char('.'));
    // Three dots are the minimum; "3.2.1" has only three parts and gives an empty text.
    if (parts.size() < 4) return QString();
    uint32_t numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        const QString field = i < 3 ? parts[i] : parts.mid(3).join(QLatin1Char('.'));
        // The leading decimal digits of each field, as a C parse would take them.
        QString digits;
        for (QChar ch : field) {
            if (!ch.isDigit()) break;
            digits.append(ch);
        }
        numbers[i] = digits.toUInt();
    }
    return FourFields(numbers[0], numbers[1], numbers[2], numbers[3]);
}

}  // namespace

// The date is that of the last compilation of this source file, so a build that does not recompile
// it keeps the earlier date.
QString ToolBuildDate() {
    // __DATE__ pads a one-digit day with a blank ("May  3 2013").
    return QString::fromLatin1(__DATE__).simplified();
}

AboutTexts BuildAboutTexts(const Platform& platform, FtlDaHandle da, const QString& buildDate) {
    AboutTexts texts;
    uint16_t tool[4] = {};
    const bool haveTool = platform.os != nullptr && platform.os->GetToolVersion(tool);
    if (haveTool) {
        // The first two fields; the main window's title gives three, and
        // the build number is the line below.
        texts.strTitle =
            QStringLiteral("Pelmo \nTool for Ostrel Version %1.%2").arg(tool[0]).arg(tool[1]);
        texts.strBuild = QStringLiteral("Build %1 on %2")
                             .arg(static_cast<uint>(tool[3]), 4, 10, QLatin1Char('0'))
                             .arg(buildDate);
        // The login and challenge libraries are ours and carry the build's version.
        const QString ours = FourFields(tool[0], tool[1], tool[2], tool[3]);
        texts.strSlaLibrary = ours;
        texts.strDataSpecLibrary = ours;
    }
    if (platform.flash != nullptr) {
        uint32_t v[4] = {};
        if (platform.flash->FTL_GetLibraryVersion(&v[0], &v[1], &v[2], &v[3]) == 0) {
            texts.strFlashLibrary = FourFields(v[0], v[1], v[2], v[3]);
        }
        DaInfo info;
        if (da != nullptr && platform.flash->FTL_GetDAInfo(da, &info) == 0) {
            info.strVersion[sizeof info.strVersion - 1] = '\0';
            texts.strDownloadAgent = DaVersionText(info.strVersion);
        }
    }
    if (platform.inet != nullptr) {
        uint32_t v[4] = {};
        platform.inet->InetGetDllVer(&v[0], &v[1], &v[2], &v[3]);
        texts.strInetLibrary = FourFields(v[0], v[1], v[2], v[3]);
    }
    return texts;
}

QFont AboutTitleFont(const QFont& base) {
    QFont font = base;
    // QFontInfo gives the size in pixels even when the font was set in points, where
    // QFont::pixelSize() would return -1. A base of 11 pixels gives a title of 15.
    const int height = QFontInfo(base).pixelSize();
    font.setPixelSize(height + 4);
    // 1000 is the heaviest weight QFont accepts: 400 becomes 550, but 900 is held at 1000 instead
    // of 1050.
    font.setWeight(static_cast<QFont::Weight>(std::min(1000, base.weight() + 150)));
    font.setFamily(QStringLiteral("Verdana"));
    return font;
}

CAboutDlg::CAboutDlg(const AboutTexts& texts, QWidget* parent) : QDialog(parent), m_texts(texts) {
    setWindowTitle(QStringLiteral("About Pelmo"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    LetEscapeClose(this);
    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    setFixedSize(du.Size(236, 170));

    auto* icon = new QLabel(this);
    icon->setGeometry(du.Rect(10, 10, 24, 24));
    icon->setPixmap(DrawBitmap(kBitmapLiveUpdates, icon->size()));

    m_title = new QLabel(texts.strTitle, this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setGeometry(du.Rect(42, 8, 186, 30));
    m_title->setFont(AboutTitleFont(m_title->font()));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto* build = new QLabel(texts.strBuild, this);
    build->setObjectName(QStringLiteral("build"));
    build->setGeometry(du.Rect(42, 40, 186, 10));

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    rule->setGeometry(du.Rect(10, 54, 216, 4));

    struct Row {
        const char* label;
        const QString* value;
        const char* id;
    };
    const Row rows[] = {
        {"Brom library:", &m_texts.strFlashLibrary, "flash"},
        {"Download agent:", &m_texts.strDownloadAgent, "da"},
        {"Meta library:", &m_texts.strMetaLibrary, "meta"},
        {"Inet library:", &m_texts.strInetLibrary, "inet"},
        {"SLA library:", &m_texts.strSlaLibrary, "sla"},
        {"DataSpec library:", &m_texts.strDataSpecLibrary, "dataspec"},
    };
    int top = 62;
    for (const Row& row : rows) {
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        label->setGeometry(du.Rect(42, top, 70, 10));
        auto* value = new QLabel(*row.value, this);
        value->setObjectName(QString::fromLatin1(row.id));
        value->setGeometry(du.Rect(114, top, 112, 10));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        top += 12;
    }
    auto* selfUpdate = new QLabel(m_texts.strSelfUpdate, this);
    selfUpdate->setObjectName(QStringLiteral("selfupdate"));
    selfUpdate->setGeometry(du.Rect(42, top, 184, 10));

    auto* ok = new CSkinButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->SetTemplateRect(du.Rect(176, 148, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace pelmo::gui
