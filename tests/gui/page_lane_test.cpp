// The upgrade page with the real lane: UpgradeThreadProc through the page
// controller, the system's flash, SLA, log and OS libraries, the demo
// package as the local package and virtual handsets on ptys. The page's
// own 200 ms timer draws what the lanes write.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/lane/lane_figures.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/page/page_controller.h"
#include "core/settings/installation_settings.h"
#include "core/settings/mac_address.h"
#include "core/settings/settings.h"
#include "core/stages/identification.h"
#include "gui/app/login_dialog.h"
#include "gui/app/main_frame.h"
#include "gui/app/qt_prompt.h"
#include "gui/app/tavrin_app.h"
#include "gui/app/tavrin_view.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/tools/about_dlg.h"
#include "gui/ui/artwork.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"
#include "platform/assembly/page_services.h"
#include "platform/assembly/standard_platform.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/os/linux_os_services.h"
#include "platform/sla/sla_keys.h"
#include "sim/handset/virtual_handset.h"
#include "sim/pack/demo_package.h"
#include "sim/pack/package_builder.h"

namespace pelmo::gui {
namespace {

// Boxes the lanes asked the UI thread to show, in order.
struct ShownBoxes {
    std::vector<QMessageBox*> boxes;
};

void RecordBox(QMessageBox* box, void* arg) {
    static_cast<ShownBoxes*>(arg)->boxes.push_back(box);
}

// An installation in a temporary folder as the installer and the demo
// leave it: DA files, SLA keys, authentication file, the demo package.
class RealLaneInstallation {
  public:
    RealLaneInstallation() {
        char pattern[] = "/tmp/pelmo-gui-lane-XXXXXX";
        root = ::mkdtemp(pattern);
        root += "/";
        tool = root + "tool/";
        for (const char* folder : {"tool/keys", "bin/configuration", "bin/data", "bin/downloaded",
                                   "output", "registry", "logs", "handsets"})
            QDir().mkpath(QString::fromStdString(root + folder));
    }
    ~RealLaneInstallation() { QDir(QString::fromStdString(root)).removeRecursively(); }

    // False with a reason when a file cannot be made.
    bool Make(std::string* error) {
        std::vector<uint8_t> da(8192);
        for (size_t i = 0; i < da.size(); ++i) da[i] = static_cast<uint8_t>(i * 29 + 3);
        for (const char* name : {"QRN_AllInOne_DA.bin", "6589_MTK_AllInOne_DA.bin"}) {
            if (flashlib::WriteDaFile(tool + name, "1.0.1.0", da) != 0) {
                *error = std::string("DA file ") + name;
                return false;
            }
        }
        if (!sla::GenerateKeyPair(tool + "keys/sla.key", tool + "keys/sla.pub", error))
            return false;
        if (flashlib::WriteAuthFile(tool + "QRN_6516.auth", tool + "keys/sla.pub") != 0) {
            *error = "authentication file";
            return false;
        }
        if (!pack::WriteWholeFile(tool + "pelmo.ini",
                                  "[GENERAL]\nDebugOn=0\nLiveUpdatesOn=0\nUserName=tech\n", error))
            return false;
        return pack::MakeDemoPackage(root, root + "inputs", &package, error);
    }

    // The handset the demo plugs for reference `r`, on port `com`.
    sim::HandsetProfile Handset(size_t r, size_t imei, uint16_t com) const {
        const pack::DemoReference& ref = package.references.at(r);
        const std::string digit = ref.strCuRef.substr(7, 1);
        sim::HandsetProfile profile;
        profile.name = "handset-" + std::to_string(com);
        profile.commercialReference = ref.strCuRef;
        profile.imei = ref.imeis.at(imei);
        profile.comNumber = com;
        profile.slaPublicKeyPath = tool + "keys/sla.pub";
        profile.infoBlock.address = 0x1500000;
        profile.infoBlock.androidName = "YQ00" + digit + "A00";
        profile.infoBlock.custpackName = "CU71123" + digit;
        profile.infoBlock.dateLetters = "AGM";
        profile.reenumerateDelayMs = 50;
        // Slow enough that the page's timer sees the download under way.
        profile.linkRate = 1u << 20;
        return profile;
    }

    InstallationSettings Settings() const {
        InstallationSettings s;
        s.strSlaKeyFile = tool + "keys/sla.key";
        s.strDeviceRegistry = root + "registry";
        s.strLogFolder = root + "logs";
        s.strStateFolder = root + "state";
        return s;
    }

    std::string root;
    std::string tool;
    pack::DemoPackage package;
};

// The system's OS services, with the executable inside the installation:
// the page derives every path of the tool from it.
class InstalledOsServices : public LinuxOsServices {
  public:
    InstalledOsServices(const std::string& exePath, const std::string& registry)
        : LinuxOsServices(OsConfig{DeviceSources{registry}}), m_exePath(exePath) {}
    std::string GetExecutablePath() override { return m_exePath; }

  private:
    std::string m_exePath;
};

// What a login leaves behind; no upgrade server, so no IMEI list.
void SetLoginGlobals() {
    TheSettings().strUserName.Set("tech");
    TheSettings().strUpgradeUrl.Clear();
    g_strImeiAuthText.clear();
    g_bImeiAuthFetched = false;
    // The Options of a fresh run (other tests change them).
    TheSettings().bChangeCuRef = 0;
    TheSettings().bEmergencyDownload = 0;
    TheSettings().bFormatFat = 1;
    g_strNewCuRef.Clear();
    g_strMacAddress.Set("00-1A-2B-3C-4D-5E");
}

QStringList RowTexts(PortList* list, int row) {
    QStringList texts;
    for (int c = 0; c < list->columnCount(); ++c) texts << list->CellText(row, c);
    return texts;
}

// True once the row's lane has listed the ports present and asks for its
// handset (the product's power-key prompt).
bool AsksForTheHandset(PortList* list, int row) {
    return list->CellText(row, kColumnStatus).startsWith(QStringLiteral("Please long press"));
}

QString Com(uint16_t n) {
    return QStringLiteral("COM%1").arg(n);
}

// The page after a login, on the system's libraries, with no handset yet.
class UpgradePageWithRealLanes : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(in.Make(&error)) << error;
        m_saved = ThePlatform();
        InstallInstallation(in.Settings());
        ResetSlotTableForTests();
        InstallProductTable();

        prompt.SetShownHook(&RecordBox, &shown);
        m_platform = std::make_unique<StandardPlatform>(in.Settings(), &prompt);
        m_os = std::make_unique<InstalledOsServices>(in.tool + "pelmo", in.root + "registry");
        Platform installed = m_platform->platform();
        installed.os = m_os.get();
        installed.login = &login;
        InstallPlatform(installed);
    }

    // The page's services with the real lane; no upload, no disk check.
    static PageServices Services() {
        PageServices services = DefaultPageServices([] {});
        services.uploadNckFiles = [] { return true; };
        services.dailyNckUpload = [](const std::tm&) {};
        services.checkDiskSpace = [] {};
        return services;
    }

    // The page alone, as the view shows it after the login.
    void OpenPage() {
        page = std::make_unique<CUpgradeDlg>(Services());
        SetLoginGlobals();
        prompt.SetParentWindow(page.get());
        page->OnInitDialog();
        TheSettings().bUpdateFromFota = 0;  // the local package only
        page->show();
    }

    // As the application's exit: lanes waiting on a box are released and
    // every lane is joined before the handles and the libraries go.
    void TearDown() override {
        prompt.BeginShutdown();
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (LaneAt(i).bBusy != 0) LaneAt(i).nStopSignal = STOP_SIGNAL;
        }
        test::WaitFor(
            [] {
                for (int i = 0; i < TheSlots().Size(); ++i)
                    if (LaneWorkerAlive(i)) return false;
                return true;
            },
            30000);
        if (page) page->RefreshTimer().stop();
        ShutDownPage();
        prompt.SetParentWindow(nullptr);
        page.reset();
        handsets.clear();
        InstallPlatform(m_saved);
        m_platform.reset();
        ResetSlotTableForTests();
        InstallInstallation(InstallationSettings{});
    }

    // Plugs a virtual handset into the machine, as a technician connects it.
    void Plug(const sim::HandsetProfile& profile) {
        sim::HandsetOptions options{in.root + "registry", in.root + "handsets"};
        handsets.push_back(std::make_unique<sim::VirtualHandset>(profile, options));
        std::string error;
        EXPECT_TRUE(handsets.back()->Plug(error)) << error;
    }

    RealLaneInstallation in;
    test::ScriptedLoginLibrary login;
    QtPrompt prompt;
    ShownBoxes shown;
    std::unique_ptr<CUpgradeDlg> page;
    std::vector<std::unique_ptr<sim::VirtualHandset>> handsets;

  private:
    Platform m_saved;
    std::unique_ptr<StandardPlatform> m_platform;
    std::unique_ptr<InstalledOsServices> m_os;
};

TEST_F(UpgradePageWithRealLanes, UpgradesTwoHandsetsFromTheNewRowsToTheReport) {
    OpenPage();
    PortList* list = page->List();
    ASSERT_TRUE(page->RefreshTimer().isActive());
    // What the status line showed, for the failure messages.
    QStringList seen;
    QObject scope;  // ends the recording with this body
    QObject::connect(&page->RefreshTimer(), &QTimer::timeout, &scope, [&] {
        if (seen.isEmpty() || seen.back() != page->StatusLine()->text())
            seen << page->StatusLine()->text();
    });

    const uint16_t com1 = 5, com2 = 7;

    // The technician presses Upgrade on the "New" row, then connects the handset.
    ASSERT_EQ(list->rowCount(), 1);
    ASSERT_EQ(page->Controller().CurrentSlot(), 0);
    page->UpgradeButton()->click();
    ASSERT_TRUE(test::WaitFor([&] { return page->Caption(2)->TextColor() == QColor(255, 0, 0); }))
        << "step 3 lit while the lane waits for the handset";
    // A handset plugged before the lane's search has taken its list of the
    // ports present would be one of them, and never be taken.
    ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(list, 0); }, 60000));
    Plug(in.Handset(0, 0, com1));
    ASSERT_TRUE(test::WaitFor(
        [&] {
            return (page->StatusLine()->text().startsWith("[COM5] ") &&
                    page->StatusLine()->text().contains("Download flash now..."));
        },
        60000))
        << seen.join(" | ").toStdString();
    EXPECT_FALSE(page->UpgradeButton()->isEnabled());
    EXPECT_FALSE(page->GetVersionButton()->isEnabled());
    EXPECT_TRUE(page->StopButton()->isEnabled());
    ASSERT_EQ(list->rowCount(), 2) << "the port found adds a New row";
    EXPECT_EQ(list->CellText(0, kColumnComPort), Com(com1));
    EXPECT_EQ(list->CellText(0, kColumnCuRef),
              QString::fromStdString(in.package.references[0].strCuRef));
    EXPECT_EQ(RowTexts(list, 1).mid(0, 7),
              QStringList({"New", "Ostrel Q7", "N/A", "N/A", "N/A", "00:00:00", "0%"}));

    // The technician picks the new "New" row, presses Upgrade and connects
    // a second handset.
    list->selectRow(1);
    emit list->clicked(list->model()->index(1, 0));
    ASSERT_EQ(page->Controller().CurrentSlot(), 1);
    EXPECT_EQ(page->PortLabel()->text(), QStringLiteral("Use new port"));
    ASSERT_TRUE(test::WaitFor([&] { return page->UpgradeButton()->isEnabled(); }))
        << "the next tick enables Upgrade for the idle slot";
    page->UpgradeButton()->click();
    ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(list, 1); }, 60000));
    Plug(in.Handset(1, 0, com2));
    ASSERT_TRUE(test::WaitFor(
        [&] {
            return (page->StatusLine()->text().startsWith("[COM7] ") &&
                    page->StatusLine()->text().contains("Download flash now...")) &&
                   page->Progress()->value() > 0;
        },
        60000))
        << seen.join(" | ").toStdString();
    ASSERT_EQ(list->rowCount(), 3) << "the second port adds a row";
    EXPECT_EQ(list->CellText(1, kColumnComPort), Com(com2));
    EXPECT_EQ(list->CellText(1, kColumnCuRef),
              QString::fromStdString(in.package.references[1].strCuRef));
    EXPECT_EQ(list->CellText(2, kColumnComPort), QStringLiteral("New"));
    // The page draws the current slot: its status, progress and elapsed time.
    const QRegularExpression hms(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
    EXPECT_TRUE(hms.match(page->ElapsedLabel()->text()).hasMatch());
    // A tick reads the lane's status once for the status line and once for
    // the row; the lane may write it in between, so some tick shows both alike.
    EXPECT_TRUE(test::WaitFor([&] {
        return page->StatusLine()->text() == "[COM7] " + list->CellText(1, kColumnStatus);
    })) << page->StatusLine()->text().toStdString()
        << " | " << list->CellText(1, kColumnStatus).toStdString();
    // Rows apply their steps in order; the "New" row, last, lights step 1.
    EXPECT_EQ(page->Caption(0)->TextColor(), QColor(255, 0, 0));
    EXPECT_EQ(page->Caption(1)->TextColor(), QColor(128, 128, 128));
    EXPECT_EQ(page->Caption(2)->TextColor(), QColor(128, 128, 128));
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_download"));

    // Each lane reports in its own box and waits for its OK.
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 2; }, 120000))
        << shown.boxes.size() << " boxes; " << seen.join(" | ").toStdString();
    QStringList reports;
    for (QMessageBox* box : shown.boxes) {
        reports << box->text();
        EXPECT_EQ(box->windowTitle(), "Pelmo - " + box->text().mid(1, 4)) << "named by its port";
    }
    EXPECT_NE(shown.boxes[0]->pos(), shown.boxes[1]->pos());
    reports.sort();
    EXPECT_EQ(reports, QStringList({"[COM5] Upgrade finished", "[COM7] Upgrade finished"}));
    test::SaveScreenshot(shown.boxes[0], QStringLiteral("page_lane_report_box"));
    EXPECT_TRUE(LaneWorkerAlive(0) && LaneWorkerAlive(1)) << "a lane waits for its OK";
    for (QMessageBox* box : shown.boxes) box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return !LaneWorkerAlive(0) && !LaneWorkerAlive(1); }, 10000));

    // The next ticks draw the ends.
    ASSERT_TRUE(test::WaitFor([&] {
        return page->StatusLine()->text() == QStringLiteral("[COM7] Upgrade finished!");
    })) << seen.join(" | ").toStdString();
    // A tick that read the slot while its lane ended may draw half of the
    // end: the next one draws all of it. A done row keeps its 100 % and the
    // time its lane took.
    ASSERT_TRUE(test::WaitFor([&] {
        return page->UpgradeButton()->isEnabled() && page->Progress()->value() == 100 &&
               list->CellText(0, kColumnProgress) == QStringLiteral("100%");
    }));
    EXPECT_EQ(list->CellText(0, kColumnStatus), QStringLiteral("Upgrade finished!"));
    EXPECT_EQ(list->CellText(1, kColumnStatus), QStringLiteral("Upgrade finished!"));
    for (int row : {0, 1}) {
        EXPECT_TRUE(hms.match(list->CellText(row, kColumnElapsed)).hasMatch()) << row;
        EXPECT_EQ(list->CellText(row, kColumnResult), "Done " + list->CellText(row, kColumnElapsed))
            << "the time stopped at the lane's end, before its box";
    }
    EXPECT_EQ(page->ElapsedLabel()->text(), list->CellText(1, kColumnElapsed));
    EXPECT_TRUE(page->GetVersionButton()->isEnabled());
    EXPECT_FALSE(page->StopButton()->isEnabled());
    EXPECT_EQ(list->rowCount(), 3);
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_finished"));

    // Each handset got its reference's images and rebooted.
    for (auto& handset : handsets) {
        EXPECT_TRUE(handset->WaitGone(5000));
        EXPECT_EQ(handset->State().endReason, "rebooted");
    }
    QDir output(QString::fromStdString(in.root + "output"));
    EXPECT_FALSE(output.entryList(QDir::Files).isEmpty()) << "the NCK record was written";
    // Both rows keep their outcome at the default size, green, with the
    // time each upgrade took, drawn in the status's place, also selected.
    const QColor green = OutcomeColour(OutcomeGlyph::Tick);
    for (int row : {0, 1}) {
        list->selectRow(row);
        EXPECT_TRUE(list->isColumnHidden(kColumnResult));
        EXPECT_EQ(list->ShownText(row, kColumnStatus), list->CellText(row, kColumnResult)) << row;
        EXPECT_EQ(test::CellBackdrop(list, row, kColumnStatus), green) << row;
        EXPECT_EQ(list->CellColour(row, kColumnComPort), green) << row;
        EXPECT_TRUE(
            list->CellTip(row, kColumnComPort).endsWith('\n' + list->CellText(row, kColumnResult)))
            << list->CellTip(row, kColumnComPort).toStdString();
    }
}

// A bench of sixteen: the technician starts a lane on each "New" row in
// turn and connects its handset; all sixteen upgrade through their own
// lanes, the list scrolls to the rows below its fold, and no "New" row is
// left once every lane has its port.
TEST_F(UpgradePageWithRealLanes, SixteenHandsetsOnABenchOfSixteen) {
    constexpr int kLanes = 16;
    InstallationSettings sixteen = in.Settings();
    sixteen.nMaxHandsets = kLanes;
    InstallInstallation(sixteen);
    OpenPage();
    PortList* list = page->List();
    // Fixed numbers above those the high-speed ports are given.
    auto com = [](int row) { return static_cast<uint16_t>(60 + row); };
    for (int row = 0; row < kLanes; ++row) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(test::WaitFor([&] { return list->rowCount() == row + 1; }, 60000))
            << "the port found adds a New row";
        EXPECT_EQ(list->CellText(row, kColumnComPort), QStringLiteral("New"));
        list->scrollToItem(list->item(row, 0));
        list->selectRow(row);
        emit list->clicked(list->model()->index(row, 0));
        ASSERT_EQ(page->Controller().CurrentSlot(), row);
        ASSERT_TRUE(test::WaitFor([&] { return page->UpgradeButton()->isEnabled(); }));
        page->UpgradeButton()->click();
        ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(list, row); }, 60000));
        sim::HandsetProfile handset = in.Handset(static_cast<size_t>(row % 2), 0, com(row));
        handset.imei =
            QStringLiteral("3540000002%1").arg(row, 5, 10, QLatin1Char('0')).toStdString();
        handset.linkRate = 0;
        Plug(handset);
    }
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == kLanes; }, 240000))
        << shown.boxes.size() << " boxes";
    EXPECT_EQ(list->rowCount(), kLanes) << "no New row past the bench";
    EXPECT_TRUE(test::WaitFor([&] { return list->verticalScrollBar()->isVisible(); }));
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    QStringList reports;
    std::set<std::pair<int, int>> places;
    for (QMessageBox* box : shown.boxes) {
        reports << box->text();
        places.insert({box->x(), box->y()});
    }
    EXPECT_EQ(places.size(), shown.boxes.size()) << "no box opens on another";
    reports.sort();
    QStringList expected;
    for (int row = 0; row < kLanes; ++row)
        expected << QStringLiteral("[COM%1] Upgrade finished").arg(com(row));
    expected.sort();
    EXPECT_EQ(reports, expected);
    for (QMessageBox* box : shown.boxes) box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor(
        [&] {
            for (int row = 0; row < kLanes; ++row)
                if (LaneWorkerAlive(row)) return false;
            return true;
        },
        30000));
    ASSERT_TRUE(test::WaitFor([&] {
        for (int row = 0; row < kLanes; ++row)
            if (!list->CellText(row, kColumnResult).startsWith(QStringLiteral("Done ")))
                return false;
        return true;
    }));
    for (int row = 0; row < kLanes; ++row) {
        EXPECT_EQ(list->CellText(row, kColumnComPort), QString(Com(com(row)))) << row;
        EXPECT_EQ(list->CellText(row, kColumnCuRef),
                  QString::fromStdString(in.package.references[row % 2].strCuRef))
            << row;
    }
    list->verticalScrollBar()->setValue(0);
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_sixteen"));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_sixteen_scrolled"));
    for (auto& handset : handsets) {
        EXPECT_TRUE(handset->WaitGone(5000));
        EXPECT_EQ(handset->State().endReason, "rebooted");
    }
}

// A handset whose download fails: after its box is closed the row still
// says so, red, with the code, and the message as the cell's tip; Stop on
// the idle row leaves it.
TEST_F(UpgradePageWithRealLanes, AFailedRowStaysRedWithItsCodeAfterTheBox) {
    OpenPage();
    PortList* list = page->List();
    page->UpgradeButton()->click();
    sim::HandsetProfile handset = in.Handset(0, 0, 5);
    handset.faults.failWriteRegion = "ANDROID";
    ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(list, 0); }, 60000));
    Plug(handset);
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 1; }, 120000))
        << page->StatusLine()->text().toStdString();
    const QString report = shown.boxes[0]->text();
    ASSERT_TRUE(report.startsWith("[COM5] ")) << report.toStdString();
    const LaneFigures figures = LaneFiguresOf(0);
    ASSERT_EQ(figures.eOutcome, LaneOutcome::kFailed);
    EXPECT_TRUE(report.contains(QStringLiteral("(Error code = %1)").arg(figures.nCode)));
    shown.boxes[0]->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return !LaneWorkerAlive(0); }, 10000));

    const QString failed = QStringLiteral("Failed (%1)").arg(figures.nCode);
    ASSERT_TRUE(test::WaitFor([&] { return list->CellText(0, kColumnStatus) == "Ready"; }));
    ASSERT_TRUE(test::WaitFor([&] { return list->CellText(0, kColumnResult) == failed; }));
    const QColor red = OutcomeColour(OutcomeGlyph::Cross);
    EXPECT_EQ(list->CellColour(0, kColumnResult), red);
    EXPECT_EQ(list->CellTip(0, kColumnResult), report.mid(7));
    EXPECT_EQ(list->CellText(0, kColumnProgress), QStringLiteral("0%"));
    // At the page's default size the result column gives way to the
    // status, and the status's cell draws the outcome; the whole row is
    // red and every other cell's tip names the outcome.
    EXPECT_TRUE(list->isColumnHidden(kColumnResult));
    EXPECT_EQ(list->ShownText(0, kColumnStatus), failed);
    EXPECT_EQ(list->CellTip(0, kColumnStatus), report.mid(7)) << "the message whole";
    EXPECT_EQ(test::CellBackdrop(list, 0, kColumnStatus), red);
    for (int c = 0; c < kColumnCount; ++c) {
        EXPECT_EQ(list->CellColour(0, c), red) << c;
        if (c == kColumnResult || c == kColumnStatus) continue;
        EXPECT_EQ(list->CellTip(0, c), list->CellText(0, c) + '\n' + failed + ": " + report.mid(7))
            << c;
    }
    EXPECT_EQ(list->CellColour(1, kColumnStatus), QColor()) << "the New row stays plain";
    EXPECT_EQ(list->ShownText(1, kColumnStatus), list->CellText(1, kColumnStatus));
    auto image = [&](int row) { return list->RowImage(row).pixmap(16, 15).toImage(); };
    EXPECT_EQ(image(0), ListImageWithOutcome(OutcomeGlyph::Cross).toImage())
        << "a cross on the row's image";
    EXPECT_EQ(image(1), ListImage(0).toImage());
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_failed"));

    // Selected, the row still reads failed; Stop on the idle row leaves it.
    list->selectRow(0);
    emit list->clicked(list->model()->index(0, 0));
    EXPECT_EQ(test::CellBackdrop(list, 0, kColumnStatus), red);
    page->StopButton()->click();  // disabled while idle: nothing happens
    page->Controller().OnStop();  // as a Stop would
    page->Refresh();
    EXPECT_EQ(list->CellText(0, kColumnResult), failed);
    EXPECT_EQ(list->ShownText(0, kColumnStatus), failed);
    EXPECT_EQ(test::CellBackdrop(list, 0, kColumnStatus), red);
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_failed_selected"));
}

// Stop while the lane writes the handset: the write goes on to its end, and
// until then the row and the status line say so and no command starts on
// the row; then the row says how the write went.
TEST_F(UpgradePageWithRealLanes, StopDuringTheWriteSaysDoNotUnplugUntilItEnds) {
    OpenPage();
    PortList* list = page->List();
    page->UpgradeButton()->click();
    ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(list, 0); }, 60000));
    Plug(in.Handset(0, 0, 5));
    ASSERT_TRUE(test::WaitFor(
        [&] { return page->StatusLine()->text().contains("Download flash now..."); }, 60000))
        << page->StatusLine()->text().toStdString();
    ASSERT_EQ(LaneAt(0).bWriting.load(), 1);

    const QString notice = QStringLiteral("Finishing the write on COM5: do not unplug");
    page->StopButton()->click();
    // What each tick drew until the write ended.
    QStringList lines;
    bool commandOffered = false;
    QObject scope;
    QObject::connect(&page->RefreshTimer(), &QTimer::timeout, &scope, [&] {
        if (LaneAt(0).bWriting.load() == 0) return;
        if (lines.isEmpty() || lines.back() != page->StatusLine()->text())
            lines << page->StatusLine()->text();
        commandOffered = commandOffered || page->UpgradeButton()->isEnabled();
    });
    ASSERT_TRUE(test::WaitFor([&] { return page->StatusLine()->text() == notice; }));
    EXPECT_EQ(list->CellText(0, kColumnStatus), notice);
    EXPECT_EQ(list->ShownText(0, kColumnStatus), notice);
    EXPECT_GT(list->rowHeight(0), list->rowHeight(1)) << "the notice is whole in its row";
    EXPECT_EQ(test::CellBackdrop(list, 0, kColumnStatus), OutcomeColour(OutcomeGlyph::Warning));
    EXPECT_FALSE(page->UpgradeButton()->isEnabled());
    EXPECT_FALSE(page->GetVersionButton()->isEnabled());
    EXPECT_FALSE(page->StopButton()->isEnabled());
    test::SaveScreenshot(page.get(), QStringLiteral("page_lane_stop_during_write"));

    // The write ends; the handset was written whole, and its box says so.
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 1; }, 120000))
        << lines.join(" | ").toStdString();
    EXPECT_EQ(shown.boxes[0]->text(), QStringLiteral("[COM5] Upgrade finished"));
    EXPECT_EQ(lines, QStringList({notice})) << "the notice stood until the write ended";
    EXPECT_FALSE(commandOffered);
    shown.boxes[0]->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return !LaneWorkerAlive(0); }, 10000));
    ASSERT_TRUE(test::WaitFor([&] {
        return list->CellText(0, kColumnResult).startsWith("Done ") &&
               page->UpgradeButton()->isEnabled();
    }));
    EXPECT_NE(page->StatusLine()->text(), notice);
    EXPECT_EQ(list->ShownText(0, kColumnStatus), list->CellText(0, kColumnResult));
    EXPECT_EQ(list->rowHeight(0), list->rowHeight(1));
    ASSERT_EQ(handsets.size(), 1u);
    EXPECT_TRUE(handsets[0]->WaitGone(5000));
    EXPECT_EQ(handsets[0]->State().endReason, "rebooted") << "not left half-written";
}

// Exit from the menu while a lane downloads names the handset and asks; No
// keeps the tool and the lane running.
TEST_F(UpgradePageWithRealLanes, ExitDuringADownloadAsksFirst) {
    CTavrinApp app([](std::function<void()>) { return Services(); }, &prompt);
    test::ModalDriver driver;
    driver.Then([](QWidget* modal) {
        auto* dlg = qobject_cast<CLoginDlg*>(modal);
        ASSERT_NE(dlg, nullptr);
        dlg->PasswordEdit()->setText(QStringLiteral("pw"));
        dlg->OkButton()->click();
    });
    ASSERT_TRUE(app.InitInstance());
    CMainFrame* frame = app.MainWindow();
    CUpgradeDlg* shownPage = frame->View()->Page();
    SetLoginGlobals();
    TheSettings().bUpdateFromFota = 0;

    // With the system's libraries the About box names the first two fields
    // of the title's version.
    {
        CAboutDlg about(BuildAboutTexts(ThePlatform(), g_hDA, ToolBuildDate()), frame);
        const QString version = frame->windowTitle().section(' ', 3, 3);
        EXPECT_TRUE(about.Texts().strTitle.endsWith("Version " + version.section('.', 0, 1)))
            << about.Texts().strTitle.toStdString();
        EXPECT_TRUE(about.Texts().strSlaLibrary.startsWith("V" + version + "."));
        test::SaveScreenshot(&about, QStringLiteral("about_installed"));
    }

    shownPage->UpgradeButton()->click();
    const sim::HandsetProfile handset = in.Handset(0, 0, 5);
    ASSERT_TRUE(test::WaitFor([&] { return AsksForTheHandset(shownPage->List(), 0); }, 60000));
    Plug(handset);
    ASSERT_TRUE(test::WaitFor(
        [&] { return shownPage->StatusLine()->text().contains("Download flash now..."); }, 60000))
        << shownPage->StatusLine()->text().toStdString();
    ASSERT_TRUE(test::WaitFor([&] { return !frame->Pane(3)->text().isEmpty(); }, 10000))
        << "the status bar shows the lanes' speed while they download";
    EXPECT_TRUE(frame->Pane(3)->text().endsWith(" MB/s ")) << frame->Pane(3)->text().toStdString();

    QString asked;
    driver.Then([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        asked = box->text();
        box->button(QMessageBox::No)->click();
    });
    frame->ExitAction()->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(asked.contains(QStringLiteral("COM5 (%1) downloading")
                                   .arg(QString::fromStdString(handset.commercialReference))))
        << asked.toStdString();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(LaneWorkerAlive(0)) << "the download goes on";
    EXPECT_EQ(LaneFiguresOf(0).eOutcome, LaneOutcome::kRunning);
    // At the default size the status is in view beside every other column.
    EXPECT_FALSE(shownPage->List()->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(shownPage->List()->isColumnHidden(kColumnResult));
    test::SaveScreenshot(frame, QStringLiteral("main_window_download"));
    frame->resize(frame->width() + 360, frame->height());
    ASSERT_TRUE(test::WaitFor([&] {
        return shownPage->List()->columnWidth(kColumnStatus) > 300 &&
               shownPage->List()->CellText(0, kColumnResult).endsWith(" left") &&
               !shownPage->List()->horizontalScrollBar()->isVisible();
    })) << "wider, the list holds every column";
    test::SaveScreenshot(frame, QStringLiteral("main_window_download_wide"));

    // Yes ends the tool once the handset being written is finished (a Stop
    // does not cut a write); the window shows it until then.
    driver.Then([](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
    });
    EXPECT_FALSE(frame->close());
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(frame->isVisible());
    // No command starts while the tool ends, and what does nothing now is
    // drawn so; the list still shows the handset being written.
    const QWidget* commands[] = {shownPage->GetVersionButton(), shownPage->UpgradeButton(),
                                 shownPage->StopButton(),       shownPage->ModelBox(),
                                 shownPage->Caption(0),         shownPage->Caption(1),
                                 shownPage->Caption(2)};
    for (const QWidget* control : commands)
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_FALSE(frame->ExitAction()->isEnabled());
    EXPECT_FALSE(frame->OptionsAction()->isEnabled());
    EXPECT_TRUE(shownPage->List()->isEnabled());
    EXPECT_TRUE(frame->HistoryAction()->isEnabled());
    shownPage->Refresh();
    EXPECT_FALSE(shownPage->UpgradeButton()->isEnabled()) << "the refresh enables nothing";
    EXPECT_FALSE(shownPage->GetVersionButton()->isEnabled());
    test::SaveScreenshot(frame, QStringLiteral("main_window_ending"));
    EXPECT_EQ(frame->MessagePane()->text(),
              QStringLiteral("Pelmo ends when COM5 is written; do not unplug before."));
    ASSERT_TRUE(test::WaitFor([&] { return !frame->isVisible(); }, 120000))
        << shownPage->StatusLine()->text().toStdString();
    app.ExitInstance();
    EXPECT_FALSE(LaneWorkerAlive(0));
    EXPECT_EQ(LaneFiguresOf(0).eOutcome, LaneOutcome::kDone);
    ASSERT_EQ(handsets.size(), 1u);
    EXPECT_TRUE(handsets[0]->WaitGone(5000));
    EXPECT_EQ(handsets[0]->State().endReason, "rebooted") << "not left half-written";
}

}  // namespace
}  // namespace pelmo::gui
