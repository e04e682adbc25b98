#include "gui/tools/session_delete_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

CSessionDeleteDlg::CSessionDeleteDlg(QWidget* parent) : QDialog(parent), m_controller(*this) {
    setWindowTitle(QString::fromLatin1(kSessionDeleteTitle));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    LetEscapeClose(this);
    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    setFixedSize(du.Size(236, 172));

    m_list = new QTableWidget(this);
    m_list->setGeometry(du.Rect(7, 7, 222, 118));
    m_list->setColumnCount(2);
    m_list->setHorizontalHeaderLabels(
        {QString::fromLatin1(kSessionColumnCuRef), QString::fromLatin1(kSessionColumnVersion)});
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_list->horizontalHeader()->setSectionsClickable(false);
    m_list->verticalHeader()->setVisible(false);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setShowGrid(true);
    const int half = (m_list->width() - 2 * m_list->frameWidth()) / 2;
    m_list->setColumnWidth(0, half);
    m_list->setColumnWidth(1, half);
    m_list->horizontalHeader()->setStretchLastSection(true);

    auto* statusLabel = new QLabel(QString::fromLatin1(kSessionStatusLabel), this);
    statusLabel->setGeometry(du.Rect(7, 131, 26, 10));
    m_status = new QLabel(QString::fromLatin1(kSessionStatusOpened), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setGeometry(du.Rect(36, 131, 193, 18));
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_status->setWordWrap(true);

    m_delete = new CSkinButton(QString::fromLatin1(kSessionDeleteButton), this);
    m_delete->SetTemplateRect(du.Rect(179, 152, 50, 14));
    m_delete->setDefault(true);
    connect(m_delete, &QPushButton::clicked, this, [this] { m_controller.OnDelete(); });
    // A way out without deleting, beside the window's close box and Escape.
    m_close = new CSkinButton(QStringLiteral("Close"), this);
    m_close->setObjectName(QStringLiteral("2"));
    m_close->SetTemplateRect(du.Rect(123, 152, 50, 14));
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(m_delete, m_close);
}

void CSessionDeleteDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once; the flag keeps later showings from queuing another
    // listing.
    if (m_bOpened) return;
    m_bOpened = true;
    // List once the dialog is on screen, so a failure box has its owner.
    QTimer::singleShot(0, this, [this] { m_controller.OnOpen(); });
}

void CSessionDeleteDlg::SetRows(const std::vector<SessionRow>& rows) {
    // Dropping the old rows drops their check marks too. Afterwards table row r stands for
    // rows[r], the index that IsRowChecked takes.
    m_list->setRowCount(0);
    for (const SessionRow& row : rows) {
        const int r = m_list->rowCount();
        m_list->insertRow(r);
        auto* cuRef = new QTableWidgetItem(QString::fromStdString(row.strCuRef));
        cuRef->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // The box is drawn only once a check state is stored; the user-checkable flag alone would
        // show none.
        cuRef->setCheckState(Qt::Unchecked);
        cuRef->setTextAlignment(Qt::AlignCenter);
        auto* version = new QTableWidgetItem(QString::fromStdString(row.strVersion));
        version->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        version->setTextAlignment(Qt::AlignCenter);
        m_list->setItem(r, 0, cuRef);
        m_list->setItem(r, 1, version);
    }
}

int CSessionDeleteDlg::RowCount() {
    return m_list->rowCount();
}

bool CSessionDeleteDlg::IsRowChecked(int row) {
    const QTableWidgetItem* item = m_list->item(row, 0);
    return item != nullptr && item->checkState() == Qt::Checked;
}

void CSessionDeleteDlg::SetStatusText(const std::string& text) {
    m_status->setText(QString::fromStdString(text));
}

void CSessionDeleteDlg::SetDeleting(bool deleting) {
    m_bDeleting = deleting;
    m_delete->setEnabled(!deleting);
    m_close->setEnabled(!deleting);
    m_list->setEnabled(!deleting);
}

void CSessionDeleteDlg::PumpMessages() {
    // Handles waiting events, input included, for about 10 ms. Clicks and close requests can
    // therefore arrive in mid-deletion, which is why SetDeleting disables the controls.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Escape arrives here without a close event, so the flag is tested both here and in closeEvent.
void CSessionDeleteDlg::reject() {
    // The dialog cannot be closed while a deletion runs.
    if (m_bDeleting) return;
    QDialog::reject();
}

void CSessionDeleteDlg::closeEvent(QCloseEvent* event) {
    if (m_bDeleting) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace pelmo::gui
