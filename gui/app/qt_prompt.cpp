#include "gui/app/qt_prompt.h"

#include <QApplication>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <future>

#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"

namespace pelmo::gui {

namespace {

QMessageBox::Icon BoxIcon(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::Information:
            return QMessageBox::Information;
        case PromptIcon::Warning:
            return QMessageBox::Warning;
        case PromptIcon::Error:
            return QMessageBox::Critical;
        case PromptIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// How far each further box steps from the one before.
constexpr int kCascadeStep = 28;

}  // namespace

void QtPrompt::PlaceLaneBox(QMessageBox* box, int slot) {
    const int port = TheSlots().Holds(slot) ? LaneAt(slot).nComPort.load() : 0;
    if (port != 0) box->setWindowTitle(QStringLiteral("Pelmo - COM%1").arg(port));
    box->adjustSize();
    const QSize size = box->size();
    QWidget* parent = m_parent.data();
    QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    const QRect over = parent != nullptr ? parent->window()->frameGeometry() : area;
    QRect place(QPoint(0, 0), size);
    place.moveCenter(over.center());
    // Clear of the lane's own row: below it, or above it where the screen
    // has no room below.
    const QRect row = m_rowLocator && slot >= 0 ? m_rowLocator(slot) : QRect();
    int step = kCascadeStep;
    if (!row.isEmpty() && place.intersects(row.adjusted(0, -4, 0, 4))) {
        place.moveTop(row.bottom() + 8);
        if (!area.isEmpty() && place.bottom() > area.bottom()) {
            place.moveBottom(row.top() - 8);
            step = -kCascadeStep;
        }
    }
    // Boxes of several lanes cascade: none opens on another. A cascade
    // that reaches the screen's edge starts again from the screen's top (or
    // bottom) edge a step further right each time, so that the boxes of a
    // bench of many lanes do not pile up in its corner.
    int restarts = 0;
    for (int tries = 0; tries < TheSlots().Size() * 4; ++tries) {
        bool taken = false;
        for (const QPointer<QMessageBox>& other : m_laneBoxes) {
            if (other == nullptr || other == box || !other->isVisible()) continue;
            const QPoint d = other->pos() - place.topLeft();
            if (std::abs(d.x()) < kCascadeStep / 2 && std::abs(d.y()) < kCascadeStep / 2)
                taken = true;
        }
        if (!taken) break;
        place.translate(kCascadeStep, step);
        if (!area.isEmpty() && !area.contains(place)) {
            ++restarts;
            const int room = std::max(1, (area.width() - size.width()) / kCascadeStep);
            place.moveLeft(area.left() + (restarts % room) * kCascadeStep);
            if (step > 0) {
                place.moveTop(area.top());
            } else {
                place.moveBottom(area.bottom());
            }
        }
    }
    if (!area.isEmpty()) {
        place.moveLeft(std::clamp(place.left(), area.left(),
                                  std::max(area.left(), area.right() - size.width())));
        place.moveTop(std::clamp(place.top(), area.top(),
                                 std::max(area.top(), area.bottom() - size.height())));
    }
    box->move(place.topLeft());
}

// The flag comes first, so requests still queued open no box. The list is emptied before the
// deletions, which work on a copy. Deleting a box fires its destroyed handler, which answers the
// waiting lane; a box already gone is a null pointer, and deleting that does nothing. It deletes
// widgets, so it belongs on the UI thread.
void QtPrompt::BeginShutdown() {
    m_bClosing = true;
    const QList<QPointer<QMessageBox>> boxes = m_laneBoxes;
    m_laneBoxes.clear();
    for (const QPointer<QMessageBox>& box : boxes) delete box.data();
}

void QtPrompt::MessageBox(const std::string& text, PromptIcon icon) {
    Show(text, icon, Kind::Message);
}

// Only Yes, or OK in the other form, counts as agreement; NoButton during shutdown reads as no.
// The OK/Cancel form is used on the UI thread only.
bool QtPrompt::AskYesNo(const std::string& text) {
    const bool onUiThread = QThread::currentThread() == qApp->thread();
    if (onUiThread && m_bOkCancel) {
        return Show(text, PromptIcon::Warning, Kind::OkCancel) == QMessageBox::Ok;
    }
    return Show(text, PromptIcon::Warning, Kind::YesNo) == QMessageBox::Yes;
}

QMessageBox* QtPrompt::MakeBox(const std::string& text, PromptIcon icon, Kind kind) {
    QWidget* parent = m_parent.data();
    auto* box = new QMessageBox(BoxIcon(icon), QStringLiteral("Pelmo"),
                                QString::fromStdString(text), QMessageBox::NoButton, parent);
    switch (kind) {
        case Kind::Message:
            box->setStandardButtons(QMessageBox::Ok);
            break;
        case Kind::YesNo:
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(QMessageBox::Yes);
            box->setEscapeButton(QMessageBox::No);
            break;
        case Kind::OkCancel:
            box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box->setDefaultButton(QMessageBox::Ok);
            break;
    }
    // Suits the lane boxes, which nobody deletes after closing; Show turns it off for the modal
    // box, which it deletes itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

QMessageBox::StandardButton QtPrompt::Show(const std::string& text, PromptIcon icon, Kind kind) {
    if (qApp == nullptr || m_bClosing) return QMessageBox::NoButton;
    const Kind kindOnUi = kind;
    if (QThread::currentThread() == qApp->thread()) {
        // UI thread: an application-modal box with its own loop.
        QMessageBox* box = MakeBox(text, icon, kindOnUi);
        box->setAttribute(Qt::WA_DeleteOnClose, false);
        if (m_hook != nullptr) {
            QMetaObject::invokeMethod(
                box, [this, box] { m_hook(box, m_hookArg); }, Qt::QueuedConnection);
        }
        const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
        delete box;
        return answer;
    }
    // A lane: the UI thread opens a box that blocks nothing but this lane.
    const int slot = ThisLaneSlot();
    auto answer = std::make_shared<std::promise<QMessageBox::StandardButton>>();
    std::future<QMessageBox::StandardButton> result = answer->get_future();
    const bool queued = QMetaObject::invokeMethod(
        qApp,
        [this, text, icon, kindOnUi, answer, slot] {
            if (m_bClosing) {
                answer->set_value(QMessageBox::NoButton);
                return;
            }
            QMessageBox* box = MakeBox(text, icon, kindOnUi);
            box->setWindowModality(Qt::NonModal);
            auto done = std::make_shared<bool>(false);
            QObject::connect(box, &QMessageBox::finished, box, [box, answer, done](int) {
                if (*done) return;
                *done = true;
                QAbstractButton* clicked = box->clickedButton();
                answer->set_value(clicked != nullptr ? box->standardButton(clicked)
                                                     : box->standardButton(box->escapeButton()));
            });
            QObject::connect(box, &QObject::destroyed, qApp, [answer, done] {
                if (!*done) {
                    *done = true;
                    answer->set_value(QMessageBox::NoButton);
                }
            });
            m_laneBoxes.removeAll(QPointer<QMessageBox>());
            PlaceLaneBox(box, slot);
            m_laneBoxes.append(box);
            box->show();
            if (m_hook != nullptr) m_hook(box, m_hookArg);
        },
        Qt::QueuedConnection);
    if (!queued) return QMessageBox::NoButton;
    return result.get();
}

}  // namespace pelmo::gui
