// Options, About, Session Delete and LiveUpdates.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/lane/product_table.h"
#include "core/platform_api/fota_client.h"
#include "core/settings/settings.h"
#include "gui/app/main_frame.h"
#include "gui/app/tavrin_app.h"
#include "gui/history/history_dlg.h"
#include "gui/services/live_updates_dlg.h"
#include "gui/tools/about_dlg.h"
#include "gui/tools/options_dlg.h"
#include "gui/tools/session_delete_dlg.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

using test::GuiEnvironment;

TEST(OptionsDialog, FormatFatIsCheckedAndFixedForTheBuiltInModel) {
    GuiEnvironment env;
    InstallProductTable();
    TheSettings().bFormatFat = 0;
    TheSettings().bUpdateFromFota = 1;
    TheSettings().bEmergencyDownload = 0;
    TheSettings().bChangeCuRef = 0;
    TheSettings().bDebugOn = 1;
    TheSettings().bLiveUpdatesOn = 1;
    g_strNewCuRef.Set("");

    COptionsDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Options Dialog"));
    EXPECT_EQ(dlg.m_bFatFormatOptional, 0);
    EXPECT_TRUE(dlg.FormatFatBox()->isChecked());
    EXPECT_FALSE(dlg.FormatFatBox()->isEnabled());
    EXPECT_EQ(dlg.FormatFatBox()->text(), QStringLiteral("Format fat"));
    EXPECT_EQ(dlg.UpdateFromFotaBox()->text(), QStringLiteral("Update from FOTA"));
    EXPECT_EQ(dlg.EmergencyBox()->text(), QStringLiteral("Emergency download mode"));
    EXPECT_EQ(dlg.ChangeCuRefBox()->text(), QStringLiteral("Change CU reference"));
    dlg.show();
    EXPECT_TRUE(dlg.UpdateFromFotaBox()->isVisible());
    EXPECT_FALSE(dlg.DebugBox()->isVisible());
    EXPECT_FALSE(dlg.LiveUpdatesBox()->isVisible());
    test::SaveScreenshot(&dlg, QStringLiteral("options"));

    dlg.ChangeCuRefBox()->setChecked(true);
    dlg.NewCuRefEdit()->setText(QStringLiteral("QX71EU0100002"));
    dlg.accept();
    EXPECT_EQ(TheSettings().bFormatFat.load(), 1);
    EXPECT_EQ(TheSettings().bChangeCuRef.load(), 1);
    EXPECT_EQ(g_strNewCuRef.Get(), "QX71EU0100002");
    EXPECT_EQ(TheSettings().bDebugOn.load(), 1);
    EXPECT_EQ(TheSettings().bLiveUpdatesOn.load(), 1);
}

TEST(OptionsDialog, CancelChangesNothingButAppliesTheDebugSwitch) {
    GuiEnvironment env;
    InstallProductTable();
    TheSettings().bFormatFat = 0;
    TheSettings().bDebugOn = 1;
    TheSettings().bEmergencyDownload = 0;
    QWidget owner;
    QTimer::singleShot(0, &owner, [] {
        auto* dlg = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->EmergencyBox()->setChecked(true);
        dlg->reject();
    });
    RunOptionsCommand(&owner);
    EXPECT_EQ(TheSettings().bFormatFat.load(), 0);
    EXPECT_EQ(TheSettings().bEmergencyDownload.load(), 0);
    const std::vector<std::string> calls = env.flash.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "FTL_DebugLogOnA");
    EXPECT_EQ(calls.back(), "FTL_DebugLogOnB");
}

TEST(AboutDialog, TextsForFileVersion1017) {
    GuiEnvironment env;
    const AboutTexts texts = BuildAboutTexts(env.platform, reinterpret_cast<FtlDaHandle>(1),
                                             QStringLiteral("May 13 2013"));
    EXPECT_EQ(texts.strTitle, QStringLiteral("Pelmo \nTool for Ostrel Version 1.0"));
    EXPECT_EQ(texts.strBuild, QStringLiteral("Build 0007 on May 13 2013"));
    EXPECT_EQ(texts.strFlashLibrary, QStringLiteral("V2.1.0.4"));
    EXPECT_EQ(texts.strDownloadAgent, QStringLiteral("V3.1224.1.0"));
    EXPECT_TRUE(texts.strMetaLibrary.isEmpty());
    EXPECT_TRUE(texts.strInetLibrary.isEmpty()) << "no file library installed";
    EXPECT_EQ(texts.strSlaLibrary, QStringLiteral("V1.0.1.7"));
    EXPECT_EQ(texts.strDataSpecLibrary, QStringLiteral("V1.0.1.7"));
    EXPECT_TRUE(texts.strSelfUpdate.isEmpty());

    // The About box names the first two fields, the main window's title
    // three, whatever the build's version is.
    EXPECT_EQ(MainTitle(), QStringLiteral("Pelmo for Ostrel 1.0.1 "));
    const uint16_t other[4] = {2, 3, 4, 9};
    std::copy(std::begin(other), std::end(other), env.os.version);
    EXPECT_EQ(MainTitle(), QStringLiteral("Pelmo for Ostrel 2.3.4 "));
    const AboutTexts later = BuildAboutTexts(env.platform, nullptr, QStringLiteral("x"));
    EXPECT_EQ(later.strTitle, QStringLiteral("Pelmo \nTool for Ostrel Version 2.3"));
    EXPECT_EQ(later.strBuild, QStringLiteral("Build 0009 on x"));
    EXPECT_EQ(later.strSlaLibrary, QStringLiteral("V2.3.4.9"));
    const uint16_t build[4] = {1, 0, 1, 7};
    std::copy(std::begin(build), std::end(build), env.os.version);

    // No DA handle, and an unreadable tool version: those texts stay empty.
    env.os.haveVersion = false;
    const AboutTexts bare = BuildAboutTexts(env.platform, nullptr, QStringLiteral("x"));
    EXPECT_TRUE(bare.strTitle.isEmpty());
    EXPECT_TRUE(bare.strBuild.isEmpty());
    EXPECT_TRUE(bare.strDownloadAgent.isEmpty());
    EXPECT_TRUE(bare.strSlaLibrary.isEmpty());

    env.os.haveVersion = true;
    CAboutDlg dlg(BuildAboutTexts(env.platform, reinterpret_cast<FtlDaHandle>(1), ToolBuildDate()));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("About Pelmo"));
    EXPECT_TRUE(
        dlg.findChild<QLabel*>(QStringLiteral("build"))->text().startsWith("Build 0007 on "));
    QStringList labels;
    for (QLabel* label : dlg.findChildren<QLabel*>()) {
        if (label->text().endsWith(QLatin1Char(':'))) labels << label->text();
    }
    EXPECT_EQ(labels, QStringList({"Brom library:", "Download agent:", "Meta library:",
                                   "Inet library:", "SLA library:", "DataSpec library:"}));
    dlg.show();
    test::SaveScreenshot(&dlg, QStringLiteral("about"));
}

// From an 11 pixel base of normal weight, the title font must come out at 15 pixels and weight
// 550. family() returns the requested name and not the matched font, so Verdana need not be
// installed.
TEST(AboutDialog, TitleFontRule) {
    QFont base(QStringLiteral("DejaVu Sans"));
    base.setPixelSize(11);
    base.setWeight(QFont::Normal);
    const QFont title = AboutTitleFont(base);
    EXPECT_EQ(title.pixelSize(), 15);
    EXPECT_EQ(title.weight(), 550);
    EXPECT_EQ(title.family(), QStringLiteral("Verdana"));
}

// Sessions on disk as the FOTA client lists them; deletions succeed.
class FakeFotaSessions : public FotaClient {
  public:
    // The two references differ because FotaDeleteSession finds its record by strCuRef.
    FakeFotaSessions() {
        Add("QX71EU0100001", "7Q1-2-04");
        Add("QX71FR0100003", "7Q1-2-05");
    }
    // References in the order of the delete calls, recorded even when no session matches.
    std::vector<std::string> deleted;

    // From here to FotaReadFileNextByteAtEdge the answers are fixed and touch no state. The
    // listing and the deletion below do the real work of this fake.
    int32_t FotaInitialize(const FotaCallbacks*, int32_t, int32_t, int32_t) override {
        return FOTA_DONE;
    }
    int32_t FotaStart() override { return FOTA_DONE; }
    FotaQueryHandle FotaCreateQuery(const char*, const char*, const char*, const char*, int32_t,
                                    int32_t) override {
        return 0;
    }
    int32_t FotaSubmitQuery(FotaQueryHandle) override { return 1001; }
    int32_t FotaGetState() override { return FOTA_DONE; }
    int32_t FotaGetQueryResult(FotaResult**) override { return 1001; }
    int32_t FotaCheckVersion(FotaResult*) override { return 1001; }
    int32_t FotaPrepareDownload(FotaResult*) override { return 1001; }
    int32_t FotaDownloadPackage(FotaResult*) override { return 1001; }
    int32_t FotaGetProgress() override { return 0; }
    int32_t FotaReadFileFirstByte(int32_t) override { return -1; }
    int32_t FotaReadFileNextByteAtEdge() override { return -1; }
    // The caller gets pointers into this object's own vectors. They hold until the next listing
    // rebuilds m_listing or a deletion shifts the records.
    int32_t FotaListSessions(int32_t* count, FotaResult** sessions) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listing.clear();
        for (size_t i = 0; i < m_handsets.size(); ++i) {
            m_listing.push_back(FotaResult{&m_handsets[i], &m_packages[i]});
        }
        *count = static_cast<int32_t>(m_listing.size());
        *sessions = m_listing.data();
        return FOTA_DONE;
    }
    // The session may point into m_handsets itself, so its reference is copied into `deleted`
    // before anything is erased. The answer is FOTA_DONE even when nothing matched.
    int32_t FotaDeleteSession(FotaResult* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        deleted.push_back(session->pHandset->strCuRef);
        for (size_t i = 0; i < m_handsets.size(); ++i) {
            if (std::strcmp(m_handsets[i].strCuRef, session->pHandset->strCuRef) == 0) {
                // The same index goes from both vectors, since a handset and its package are
                // paired by position alone.
                m_handsets.erase(m_handsets.begin() + static_cast<long>(i));
                m_packages.erase(m_packages.begin() + static_cast<long>(i));
                // After the erase, the session's pHandset may refer to the record that moved into
                // the gap, so comparing further could remove a second session.
                break;
            }
        }
        return FOTA_DONE;
    }

  private:
    // Pushes to both vectors together to keep them the same length. snprintf cuts an overlong text
    // to the field and still ends it with a null.
    void Add(const char* cuRef, const char* version) {
        FotaHandsetRecord handset;
        std::snprintf(handset.strCuRef, sizeof handset.strCuRef, "%s", cuRef);
        FotaPackage package;
        std::snprintf(package.strVersionName, sizeof package.strVersionName, "%s", version);
        m_handsets.push_back(handset);
        m_packages.push_back(package);
    }
    std::mutex m_mutex;
    std::vector<FotaHandsetRecord> m_handsets;
    std::vector<FotaPackage> m_packages;
    std::vector<FotaResult> m_listing;
};

TEST(SessionDeleteDialog, ListsAndDeletesTheCheckedSessions) {
    GuiEnvironment env;
    FakeFotaSessions fota;
    env.platform.fota = &fota;
    // The constructor of env installed the platform before fota was set, so it is installed again
    // with the fake in place.
    InstallPlatform(env.platform);

    CSessionDeleteDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Session Delete"));
    dlg.show();
    // The rows arrive while the event loop runs. The test must stop if they don't, because item(1,
    // 0) would be null below.
    ASSERT_TRUE(test::WaitFor([&] { return dlg.List()->rowCount() == 2; }));
    EXPECT_EQ(dlg.StatusText()->text(), QStringLiteral("Ready!"));
    EXPECT_EQ(dlg.List()->horizontalHeaderItem(0)->text(), QStringLiteral("Comm Ref"));
    EXPECT_EQ(dlg.List()->horizontalHeaderItem(1)->text(), QStringLiteral("Version"));
    EXPECT_EQ(dlg.List()->item(1, 0)->text(), QStringLiteral("QX71FR0100003"));
    EXPECT_EQ(dlg.List()->item(1, 1)->text(), QStringLiteral("7Q1-2-05"));
    EXPECT_EQ(dlg.List()->item(0, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(dlg.DeleteButton()->text(), QStringLiteral("Delete"));
    test::SaveScreenshot(&dlg, QStringLiteral("session_delete"));

    dlg.List()->item(1, 0)->setCheckState(Qt::Checked);
    // The checks that follow do not wait, so the whole deletion has to be finished when click()
    // returns.
    dlg.DeleteButton()->click();
    EXPECT_EQ(fota.deleted, std::vector<std::string>({"QX71FR0100003"}));
    EXPECT_EQ(dlg.List()->rowCount(), 1);
    // The space matters: after the listing the text was "Ready!", so this one shows that the
    // deletion set its own status.
    EXPECT_EQ(dlg.StatusText()->text(), QStringLiteral("Ready !"));
    EXPECT_TRUE(dlg.DeleteButton()->isEnabled());
    EXPECT_TRUE(dlg.List()->isEnabled());
    EXPECT_TRUE(env.prompt.Messages().empty());
}

// SetDeleting(true) stands in for a running deletion. reject() is the path of the Escape key and
// close() that of the window's close button, and both must leave the dialog open until
// SetDeleting(false).
TEST(SessionDeleteDialog, CannotBeClosedWhileDeleting) {
    GuiEnvironment env;
    CSessionDeleteDlg dlg;
    dlg.show();
    dlg.SetDeleting(true);
    EXPECT_FALSE(dlg.DeleteButton()->isEnabled());
    dlg.reject();
    dlg.close();
    EXPECT_TRUE(dlg.isVisible());
    dlg.SetDeleting(false);
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
}

// Escape, pressed as a user does while the application's Escape rule is
// in force, closes each dialog as its Cancel or Close would, without its
// action; Session Delete's Close button does the same.
TEST(EscapeRule, ClosesEveryDialogWithoutItsAction) {
    GuiEnvironment env;
    InstallProductTable();
    FakeFotaSessions fota;
    env.platform.fota = &fota;
    InstallPlatform(env.platform);
    CTavrinApp app([](std::function<void()>) { return PageServices{}; }, nullptr);
    TheSettings().bEmergencyDownload = 0;

    struct Case {
        const char* name;
        std::function<QDialog*()> make;
        // Something the dialog's own action would take up.
        std::function<void(QDialog*)> change;
        // How the user leaves: Escape, or a button found by its text.
        const char* button;
    };
    const Case cases[] = {
        {"Options", [] { return new COptionsDlg; },
         [](QDialog* d) { static_cast<COptionsDlg*>(d)->EmergencyBox()->setChecked(true); },
         nullptr},
        {"About", [] { return new CAboutDlg(AboutTexts{}); }, nullptr, nullptr},
        {"History", [] { return new CHistoryDlg; }, nullptr, nullptr},
        {"Session Delete by Escape", [] { return new CSessionDeleteDlg; },
         [](QDialog* d) {
             static_cast<CSessionDeleteDlg*>(d)->List()->item(0, 0)->setCheckState(Qt::Checked);
         },
         nullptr},
        {"Session Delete by Close", [] { return new CSessionDeleteDlg; },
         [](QDialog* d) {
             static_cast<CSessionDeleteDlg*>(d)->List()->item(1, 0)->setCheckState(Qt::Checked);
         },
         "Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QDialog> dlg(c.make());
        EXPECT_TRUE(EscapeCloses(dlg.get()));
        bool left = false;
        // A timer, not a posted call: the dialog's own posted work must be
        // able to run while this waits.
        QTimer::singleShot(10, dlg.get(), [&] {
            const bool ready = test::WaitFor([&] {
                auto* sessions = qobject_cast<CSessionDeleteDlg*>(dlg.get());
                return sessions == nullptr || sessions->List()->rowCount() == 2;
            });
            EXPECT_TRUE(ready);
            if (ready && c.change) c.change(dlg.get());
            if (c.button == nullptr) {
                test::PressKey(dlg.get(), Qt::Key_Escape);
            } else {
                for (QPushButton* b : dlg->findChildren<QPushButton*>())
                    if (b->text() == QString::fromLatin1(c.button)) b->click();
            }
            left = !dlg->isVisible();
            if (!left) dlg->done(QDialog::Accepted);  // so that the test goes on
        });
        EXPECT_EQ(dlg->exec(), QDialog::Rejected);
        EXPECT_TRUE(left);
    }
    EXPECT_EQ(TheSettings().bEmergencyDownload.load(), 0) << "Options took nothing";
    EXPECT_TRUE(fota.deleted.empty()) << "Session Delete deleted nothing";
}

// The first half checks the texts on a dialog shown without a modal loop. The second half runs
// LiveUpdatesDialogView::Ask three times and answers each modal dialog from a timer.
TEST(LiveUpdatesDialog, TextsAnswersAndTheCheckBox) {
    const QString prompt = QStringLiteral(
        "The latest version Pelmo MTK_SP 1.0.2 has released, do you want to download and "
        "upgrade now?");
    CLiveUpdatesDlg dlg(prompt);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("LiveUpdates"));
    EXPECT_EQ(dlg.PromptField()->text(), prompt);
    EXPECT_EQ(dlg.DontAskBox()->text(),
              QStringLiteral("Don't ask me again, I will upgrade manually later."));
    EXPECT_EQ(dlg.findChild<QLabel*>(QStringLiteral("note"))->text(),
              QStringLiteral("Note: if you select 'Yes', Renuvo will close and then upgrade! "));
    dlg.show();
    test::SaveScreenshot(&dlg, QStringLiteral("live_updates"));
    dlg.hide();

    struct Case {
        const char* button;  // object name: 1 = Yes, 2 = No; empty = Escape
        // The state given to the check box, and also what Ask must hand back through dontAsk.
        bool check;
        bool yes;
    };
    // The second case answers No with the box checked and the first Yes with it clear, so the two
    // results cannot be mixed up. The third must give the same results as a plain No.
    const Case cases[] = {{"1", false, true}, {"2", true, false}, {"", false, false}};
    GuiEnvironment env;
    CTavrinApp app([&env](std::function<void()>) { return env.Services(); }, nullptr);
    for (const Case& c : cases) {
        // Queued before Ask, which blocks until the dialog is answered, so this runs inside its
        // modal loop.
        QTimer::singleShot(0, [c] {
            auto* shown = qobject_cast<CLiveUpdatesDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(shown, nullptr);
            // The box is set before the button is clicked, because the click ends the dialog.
            shown->DontAskBox()->setChecked(c.check);
            if (*c.button != '\0') {
                shown->findChild<CSkinButton*>(QString::fromLatin1(c.button))->click();
            } else {
                // Escape answers No here, despite the application's Escape rule.
                test::PressKey(shown, Qt::Key_Escape);
                // If Escape left the dialog open, Ask would not return and the test would hang.
                // The failure is recorded first, then a click on Yes closes the dialog.
                if (shown->isVisible()) {
                    ADD_FAILURE() << "Escape did not answer the dialog";
                    shown->findChild<CSkinButton*>(QStringLiteral("1"))->click();
                }
            }
        });
        LiveUpdatesDialogView view(nullptr);
        // Starts as the opposite of the expected value, so the check below fails unless Ask writes
        // to it.
        bool dontAsk = !c.check;
        EXPECT_EQ(view.Ask(prompt.toStdString(), &dontAsk), c.yes) << c.button;
        EXPECT_EQ(dontAsk, c.check);
    }
    app.ExitInstance();
}

}  // namespace
}  // namespace pelmo::gui
