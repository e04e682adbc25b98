/*
 * Runs CheckLiveUpdates against an HTTPS server on the loopback address and judges it by its
 * outcome, the prompts shown, the files left in the temp folder and the programs handed to the
 * fake OS. Each test first puts files into the served folder, mostly through Publish, then calls
 * Run. The installed tool counts as build 17, so a list naming 18 leads to an offer and one naming
 * 17 does not. Later tests break one link at a time: list, signed statement, installer bytes or
 * file name. Two tests at the end call the statement parser and the file name check directly,
 * without a server.
 */
#include "core/network/live_updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "platform/inet/curl_file_library.h"
#include "sim/server/installer_signer.h"
#include "tests/sim/server/sim_server_harness.h"
#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

// The blanks in the name are deliberate test load: the same name has to survive the list, the
// download address and the local path.
constexpr const char* kInstaller = "Pelmo Setup 1.0.1.18.run";

// The dialog's answer and check box, and what it was asked.
class ScriptedLiveUpdatesView : public LiveUpdatesView {
  public:
    // The prompt is stored before the answer is given, so an empty `prompts` proves that no dialog
    // was opened.
    bool Ask(const std::string& prompt, bool* dontAskAgain) override {
        prompts.push_back(prompt);
        *dontAskAgain = checkBox;
        return answer;
    }
    bool answer = true;
    bool checkBox = false;
    std::vector<std::string> prompts;
};

// Entries 17 and 18 are fixed; the arguments change just the advertised build and the file name of
// 18. VersionList("16", ...) therefore advertises a build that has no entry of its own.
std::string VersionList(const std::string& latest, const std::string& fileName) {
    return "[LATEST VERSION]\r\nBuildNum=" + latest +
           "\r\n[VERSION LIST]\r\nVerName17=1.0.1.17\r\nFileName17=old.run\r\n"
           "VerName18=1.0.1.18\r\nFileName18=" +
           fileName + "\r\n";
}

class LiveUpdatesTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The folder has to be in the configuration before Start, and Start has to come before the
        // settings below, because the host address contains the port the server got.
        server.config().folders.push_back(
            {kLiveUpdatesFolderPath, server.dir().File("live"), true});
        ASSERT_TRUE(server.Start());
        test::SetUpInstalledTool(os);
        os.tempFolder = temp.Path() + "/";
        InstallationSettings settings;
        settings.strLiveUpdateHost = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
        // This public key belongs to the key Publish signs with by default. A test that signs with
        // another key must install the matching public key, or expect a refusal.
        settings.strInstallerPublicKey = test::SimPki::Get().Pki("installer-signing.pub");
        InstallInstallation(settings);
        TheSettings().strServerUser.Set(test::kAccount);
        TheSettings().strServerPassword.Set(test::kAccountPassword);
        TheSettings().bLiveUpdatesOn.store(1);
    }
    void TearDown() override {
        // The server's threads end before the folders they served go away.
        server.Stop();
        // The installation is process-wide, so the default one is put back; otherwise the next
        // test would inherit this server's address and key.
        InstallInstallation(InstallationSettings{});
    }

    std::string LiveFile(const std::string& name) { return server.dir().File("live/" + name); }

    // Publishes the list and an installer with its signed release statement
    // for build `latest`.
    void Publish(const std::string& latest, const std::string& fileName = kInstaller,
                 const std::string& key = "installer-signing.key") {
        // The installer is written before its statement, because the statement is made from the
        // file's content. Changing the installer afterwards leaves a valid statement about other
        // bytes, which the tampering test relies on.
        test::WriteFile(LiveFile(kLiveUpdatesListName), VersionList(latest, fileName));
        test::WriteFile(LiveFile(kInstaller), "#!/bin/sh\necho installing\n");
        std::string error;
        // A fatal assertion in a helper leaves just the helper, not the calling test, which would
        // go on with a half-published folder.
        ASSERT_TRUE(sim::WriteReleaseStatement(test::SimPki::Get().Pki(key), LiveFile(kInstaller),
                                               static_cast<uint32_t>(std::stoul(latest)), &error))
            << error;
    }

    // Only the close counter starts afresh here. Prompts and started programs pile up over several
    // runs in one test, so a loop that needs an empty prompt list has to clear it.
    LiveUpdateOutcome Run() {
        closeRequests = 0;
        return CheckLiveUpdates(view, [this] { ++closeRequests; });
    }

    bool InTemp(const std::string& name) { return std::filesystem::exists(temp.File(name)); }

    test::SimServerHarness server;
    test::TempFolder temp;
    test::FakeOsServices os;
    // The test CA file lets the client verify the server's certificate; without it the HTTPS
    // connection would fail before any list is read.
    inet::CurlFileLibrary inet{[] {
        inet::InetConfig config;
        config.limits.strCaFile = test::SimPki::Get().Pki("ca.crt");
        config.limits.nStallMs = 5000;
        return config;
    }()};
    // The guard holds a platform that points at `inet` and `os`, so it is declared after both.
    // Members are destroyed in reverse order, which ends the guard while they still exist.
    test::PlatformGuard guard{[this] {
        Platform p;
        p.inet = &inet;
        p.os = &os;
        return p;
    }()};
    ScriptedLiveUpdatesView view;
    int closeRequests = 0;
};

TEST_F(LiveUpdatesTest, NewerBuildIsOfferedDownloadedCheckedAndStarted) {
    Publish("18");
    ASSERT_EQ(Run(), LiveUpdateOutcome::kStarted);
    ASSERT_EQ(view.prompts.size(), 1u);
    // The version in the prompt is VerName18 from the list, looked up through BuildNum=18.
    EXPECT_EQ(view.prompts[0],
              "The latest version Pelmo MTK_SP 1.0.1.18 has released, do you want to download "
              "and upgrade now?");
    // The host setting ends in a slash, yet the expected address has the folder path straight
    // after the port: the join must not double the slash.
    EXPECT_EQ(TheSettings().strLiveUpdateServer.Get(),
              "https://127.0.0.1:" + std::to_string(server.Port()) + kLiveUpdatesFolderPath);
    EXPECT_TRUE(InTemp(kLiveUpdatesLocalListName));
    EXPECT_EQ(closeRequests, 1);
    ASSERT_EQ(os.started.size(), 1u);
    EXPECT_EQ(os.started[0].program, temp.File(kInstaller));
    EXPECT_TRUE(os.started[0].args.empty());
    // Comparing the contents shows that the whole installer arrived, not merely that a file of
    // that name exists.
    EXPECT_EQ(test::ReadFile(temp.File(kInstaller)), test::ReadFile(LiveFile(kInstaller)));
    EXPECT_EQ(TheSettings().bLiveUpdatesOn.load(), 1);
}

TEST_F(LiveUpdatesTest, RsaPssSignatureIsAcceptedToo) {
    // The statement is signed with the RSA key, so the matching public key replaces the default
    // one. The rest of the installation is copied from the current one, which keeps the server
    // address.
    Publish("18", kInstaller, "installer-signing-rsa.key");
    InstallationSettings settings = TheInstallation();
    settings.strInstallerPublicKey = test::SimPki::Get().Pki("installer-signing-rsa.pub");
    InstallInstallation(settings);
    EXPECT_EQ(Run(), LiveUpdateOutcome::kStarted);
}

struct NoOfferCase {
    const char* name;
    std::string list;
    LiveUpdateOutcome outcome;
};

class LiveUpdatesNoOfferTest : public LiveUpdatesTest,
                               public ::testing::WithParamInterface<NoOfferCase> {};

// Just the list is written, with no installer or statement beside it. The outcome must therefore
// be decided from the list alone.
TEST_P(LiveUpdatesNoOfferTest, NoDialogAndNothingDownloaded) {
    test::WriteFile(LiveFile(kLiveUpdatesListName), GetParam().list);
    EXPECT_EQ(Run(), GetParam().outcome);
    EXPECT_TRUE(view.prompts.empty());
    EXPECT_TRUE(os.started.empty());
    EXPECT_FALSE(InTemp(kInstaller));
}

// Against installed build 17, both 17 and 16 are up to date, while 0 or a missing section counts
// as no build at all. The last two lists end their lines with a bare line feed, so both line
// endings are covered.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveUpdatesNoOfferTest,
    ::testing::Values(
        NoOfferCase{"SameBuild", VersionList("17", kInstaller), LiveUpdateOutcome::kUpToDate},
        NoOfferCase{"OlderBuild", VersionList("16", kInstaller), LiveUpdateOutcome::kUpToDate},
        NoOfferCase{"BuildZero", VersionList("0", kInstaller), LiveUpdateOutcome::kNoBuild},
        NoOfferCase{"NoLatestSection", "[VERSION LIST]\nVerName18=x\nFileName18=y\n",
                    LiveUpdateOutcome::kNoBuild},
        NoOfferCase{"SectionNamesIgnoreCase", "[latest version]\nbuildnum=17\n",
                    LiveUpdateOutcome::kUpToDate}),
    [](const auto& info) { return std::string(info.param.name); });

// The server is running but nothing was published, so the request itself works and the list is
// simply not there.
TEST_F(LiveUpdatesTest, MissingVersionListStopsSilently) {
    EXPECT_EQ(Run(), LiveUpdateOutcome::kListUnavailable);
    EXPECT_TRUE(view.prompts.empty());
}

// The missing local list shows the order: the tool's own version is read first, and without it
// nothing is requested.
TEST_F(LiveUpdatesTest, UnreadableToolVersionStopsBeforeAnyDownload) {
    Publish("18");
    os.versionKnown = false;
    EXPECT_EQ(Run(), LiveUpdateOutcome::kNotChecked);
    EXPECT_FALSE(InTemp(kLiveUpdatesLocalListName));
}

// The prompt was shown and the installer is still absent, so the download waits for a yes.
TEST_F(LiveUpdatesTest, NoDownloadsNothing) {
    Publish("18");
    view.answer = false;
    EXPECT_EQ(Run(), LiveUpdateOutcome::kDeclined);
    EXPECT_EQ(view.prompts.size(), 1u);
    EXPECT_FALSE(InTemp(kInstaller));
    EXPECT_TRUE(os.started.empty());
    EXPECT_EQ(closeRequests, 0);
}

// The box counts even when the answer is no. Clearing it afterwards through
// OnLiveUpdatesDontAskClicked sets the switch back to 1.
TEST_F(LiveUpdatesTest, CheckedBoxSwitchesTheCheckOffForThisRun) {
    Publish("18");
    view.answer = false;
    view.checkBox = true;
    Run();
    EXPECT_EQ(TheSettings().bLiveUpdatesOn.load(), 0);
    OnLiveUpdatesDontAskClicked(false);
    EXPECT_EQ(TheSettings().bLiveUpdatesOn.load(), 1);
}

TEST_F(LiveUpdatesTest, InstallerOtherThanTheSignedOneIsDeletedAndNotStarted) {
    Publish("18");
    // The statement still passes its own checks, so the dialog is shown and the download runs. The
    // mismatch is found on the finished file, hence kBadSignature rather than kBadRelease, and the
    // local statement has to go along with the installer.
    test::WriteFile(LiveFile(kInstaller), "#!/bin/sh\necho tampered\n");
    EXPECT_EQ(Run(), LiveUpdateOutcome::kBadSignature);
    EXPECT_FALSE(InTemp(kInstaller));
    EXPECT_FALSE(InTemp(std::string(kInstaller) + ".release"));
    EXPECT_TRUE(os.started.empty());
    EXPECT_EQ(closeRequests, 0);
}

// A genuinely signed old installer advertised as a newer build: the list
// alone is not signed, so nothing the list says is offered unchecked.
TEST_F(LiveUpdatesTest, OldInstallerAdvertisedAsNewerIsNeverOffered) {
    test::WriteFile(LiveFile("old.run"), "#!/bin/sh\necho build 16\n");
    std::string error;
    ASSERT_TRUE(sim::WriteReleaseStatement(test::SimPki::Get().Pki("installer-signing.key"),
                                           LiveFile("old.run"), 16, &error))
        << error;
    struct Case {
        const char* what;
        std::string list;
    };
    // Build 99 is above 17 but the statement says 16, so list and statement disagree. Build 16
    // agrees with the statement but is older than the installed 17. Neither way may lead to a
    // prompt.
    const Case cases[] = {
        {"list names a higher build",
         "[LATEST VERSION]\nBuildNum=99\n[VERSION LIST]\nVerName99=9.9\nFileName99=old.run\n"},
        {"list names the signed build",
         "[LATEST VERSION]\nBuildNum=16\n[VERSION LIST]\nVerName16=1.6\nFileName16=old.run\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(LiveFile(kLiveUpdatesListName), c.list);
        LiveUpdateOutcome outcome = Run();
        EXPECT_TRUE(outcome == LiveUpdateOutcome::kBadRelease ||
                    outcome == LiveUpdateOutcome::kUpToDate);
        EXPECT_TRUE(view.prompts.empty());
        EXPECT_FALSE(InTemp("old.run"));
        EXPECT_TRUE(os.started.empty());
    }
}

TEST_F(LiveUpdatesTest, StatementThatDoesNotBindThisInstallerIsNeverOffered) {
    struct Case {
        const char* what;
        // The change gets the fixture so that it can use LiveFile and Publish; the lambdas can
        // reach these because the fixture's helpers are public.
        std::function<void(LiveUpdatesTest&)> change;
    };
    const Case cases[] = {
        {"no statement",
         [](LiveUpdatesTest& t) {
             std::filesystem::remove(t.LiveFile(std::string(kInstaller) + ".release"));
         }},
        {"no signature",
         [](LiveUpdatesTest& t) {
             std::filesystem::remove(t.LiveFile(std::string(kInstaller) + ".release.sig"));
         }},
        {"statement edited after signing",
         [](LiveUpdatesTest& t) {
             std::string path = t.LiveFile(std::string(kInstaller) + ".release");
             std::string text = test::ReadFile(path);
             // The search text is 11 characters long and so is its replacement. If it were not
             // found, replace would throw, so the case cannot pass on an unedited statement.
             text.replace(text.find("BuildNum=18"), 11, "BuildNum=19");
             test::WriteFile(path, text);
         }},
        {"signed with another key",
         [](LiveUpdatesTest& t) { t.Publish("18", kInstaller, "installer-signing-rsa.key"); }},
        {"statement of another build",
         [](LiveUpdatesTest& t) {
             std::string error;
             // This statement carries a valid signature, but for build 17 while the list
             // advertises 18.
             ASSERT_TRUE(
                 sim::WriteReleaseStatement(test::SimPki::Get().Pki("installer-signing.key"),
                                            t.LiveFile(kInstaller), 17, &error));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Publishing again in each round restores list, installer, statement and signature, so
        // that exactly one change is under test.
        Publish("18");
        c.change(*this);
        view.prompts.clear();
        EXPECT_EQ(Run(), LiveUpdateOutcome::kBadRelease);
        EXPECT_TRUE(view.prompts.empty());
        EXPECT_FALSE(InTemp(kInstaller));
        EXPECT_TRUE(os.started.empty());
    }
}

TEST(ReleaseStatementTest, EveryFieldMustBeThereAndWellFormed) {
    // A SHA-256 digest is 64 hexadecimal digits; the bad list below uses 63 through substr(1).
    const std::string sha(64, 'a');
    ReleaseStatement s;
    ASSERT_TRUE(ParseReleaseStatement(
        "[RELEASE]\nBuildNum=18\nFileName=a.run\nSize=12\nSHA256=" + sha + "\n", &s));
    EXPECT_EQ(s.nBuildNum, 18u);
    EXPECT_EQ(s.strFileName, "a.run");
    EXPECT_EQ(s.nSize, 12u);
    // Each text has one defect: no build, trailing letter, build 4294967296 (one more than 32 bits
    // hold), negative size, short digest, wrong section name.
    for (const std::string& bad :
         {std::string("[RELEASE]\nFileName=a.run\nSize=12\nSHA256=") + sha,
          "[RELEASE]\nBuildNum=18x\nFileName=a.run\nSize=12\nSHA256=" + sha,
          "[RELEASE]\nBuildNum=4294967296\nFileName=a.run\nSize=12\nSHA256=" + sha,
          "[RELEASE]\nBuildNum=18\nFileName=a.run\nSize=-1\nSHA256=" + sha,
          "[RELEASE]\nBuildNum=18\nFileName=a.run\nSize=12\nSHA256=" + sha.substr(1),
          "[OTHER]\nBuildNum=18\nFileName=a.run\nSize=12\nSHA256=" + sha}) {
        EXPECT_FALSE(ParseReleaseStatement(bad, &s)) << bad;
    }
}

TEST_F(LiveUpdatesTest, UnsafeInstallerNameIsRefusedBeforeDownload) {
    for (const char* name : {"../evil.run", "sub/evil.run", ".hidden", ".."}) {
        SCOPED_TRACE(name);
        // The bad name goes into the list alone; the files keep their usual name. A check made
        // after fetching the statement would report kBadRelease, so kBadFileName shows that the
        // name is judged first.
        Publish("18", name);
        EXPECT_EQ(Run(), LiveUpdateOutcome::kBadFileName);
        EXPECT_TRUE(os.started.empty());
    }
    Publish("18", "");
    EXPECT_EQ(Run(), LiveUpdateOutcome::kBadFileName);
}

TEST(PlainFileNameTest, OnlyNamesThatStayInTheirFolder) {
    EXPECT_TRUE(IsPlainFileName("Pelmo_Setup-1.0.run"));
    // Two dots inside a name are harmless; it is the whole name ".." that leads out of the folder.
    EXPECT_TRUE(IsPlainFileName("a..b"));
    EXPECT_TRUE(IsPlainFileName(std::string(255, 'a')));
    EXPECT_FALSE(IsPlainFileName(std::string(256, 'a')));
    // The explicit length 3 keeps the zero byte in the string. Without it the text would end after
    // "a", which is a valid name.
    EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
    EXPECT_FALSE(IsPlainFileName("/abs"));
}

}  // namespace
}  // namespace pelmo
