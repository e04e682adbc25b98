#include "core/network/disk_guard.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/core/network/scripted_fota_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"

namespace pelmo {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct DiskCase {
    const char* name;
    uint64_t freeBytes;
    bool asks;
    int shownGiB;
};

class CheckDiskSpaceTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    test::FakeOsServices os;
    test::ScriptedPrompt prompt;
    test::PlatformGuard guard{[this] {
        Platform p;
        p.os = &os;
        p.prompt = &prompt;
        return p;
    }()};
    int dialogs = 0;
};

TEST_P(CheckDiskSpaceTest, AsksBelowSixGiBOnly) {
    const DiskCase& c = GetParam();
    test::SetUpInstalledTool(os);
    os.freeSpace = c.freeBytes;
    prompt.QueueAnswer(true);
    CheckDiskSpace([this] { ++dialogs; });
    ASSERT_EQ(os.freeSpaceQueries, std::vector<std::string>{os.exePath});
    if (!c.asks) {
        EXPECT_TRUE(prompt.Questions().empty());
        EXPECT_EQ(dialogs, 0);
        return;
    }
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0], DiskSpaceQuestion(c.shownGiB));
    EXPECT_EQ(dialogs, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckDiskSpaceTest,
                         ::testing::Values(DiskCase{"Nothing", 0, true, 0},
                                           DiskCase{"FiveGiB", 5 * kGiB, true, 5},
                                           DiskCase{"JustBelowSix", 6 * kGiB - 1, true, 5},
                                           DiskCase{"SixGiB", 6 * kGiB, false, 0},
                                           DiskCase{"Plenty", 500 * kGiB, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiskSpaceQuestionTest, IsTheGuardsOneLineText) {
    const std::string blanks(72, ' ');
    EXPECT_EQ(DiskSpaceQuestion(5),
              "you available disk space is 5G less than 5GB." + blanks +
                  "Do you want to delete the SW you downloaded from FOTA server before?" + blanks +
                  "It will take serval seconds to delete all the files, after the delete action "
                  "is finished, you can get into the application");
}

TEST(CheckDiskSpaceGuardTest, CancelOrFailedQueryOpensNoDialog) {
    test::FakeOsServices os;
    test::ScriptedPrompt prompt;
    test::PlatformGuard guard{[&] {
        Platform p;
        p.os = &os;
        p.prompt = &prompt;
        return p;
    }()};
    int dialogs = 0;
    test::SetUpInstalledTool(os);
    os.freeSpace = kGiB;
    prompt.QueueAnswer(false);
    CheckDiskSpace([&] { ++dialogs; });
    EXPECT_EQ(prompt.Questions().size(), 1u);
    os.freeSpaceKnown = false;
    CheckDiskSpace([&] { ++dialogs; });
    EXPECT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(dialogs, 0);
}

// The Session Delete dialog as the controller sees it.
class ScriptedSessionDeleteView : public SessionDeleteView {
  public:
    explicit ScriptedSessionDeleteView(test::EventLog& log) : m_log(log) {}

    void SetRows(const std::vector<SessionRow>& newRows) override {
        rows = newRows;
        checked.clear();
        m_log.Add("rows " + std::to_string(rows.size()));
    }
    int RowCount() override { return static_cast<int>(rows.size()); }
    bool IsRowChecked(int row) override { return checked.count(row) > 0; }
    void SetStatusText(const std::string& text) override {
        status = text;
        m_log.Add("status " + text);
    }
    void SetDeleting(bool on) override {
        deleting = on;
        m_log.Add(on ? "busy" : "idle");
    }
    void PumpMessages() override { ++pumps; }

    std::vector<SessionRow> rows;
    std::set<int> checked;
    std::string status;
    bool deleting = false;
    int pumps = 0;

  private:
    test::EventLog& m_log;
};

class SessionDeleteTest : public ::testing::Test {
  protected:
    void SetUp() override { fota.SetSessions({{"CU-A", "V1"}, {"CU-B", "V2"}, {"CU-C", "V3"}}); }

    std::vector<std::string> DeletedRefs() {
        std::vector<std::string> refs;
        for (const std::string& e : log.Events())
            if (e.rfind("delete ", 0) == 0) refs.push_back(e.substr(7));
        return refs;
    }

    test::EventLog log;
    test::ScriptedFotaClient fota{log};
    test::ScriptedPrompt prompt;
    test::FakeClock clock;
    test::PlatformGuard guard{[this] {
        Platform p;
        p.fota = &fota;
        p.prompt = &prompt;
        p.clock = &clock;
        return p;
    }()};
    ScriptedSessionDeleteView view{log};
    SessionDeleteController controller{view};
};

TEST_F(SessionDeleteTest, OpeningListsEverySession) {
    controller.OnOpen();
    EXPECT_EQ(view.status, kSessionStatusOpened);
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[1].strCuRef, "CU-B");
    EXPECT_EQ(view.rows[1].strVersion, "V2");
}

TEST_F(SessionDeleteTest, EmptyListOpensWithNoRows) {
    fota.SetSessions({});
    controller.OnOpen();
    EXPECT_TRUE(view.rows.empty());
    EXPECT_TRUE(prompt.Messages().empty());
}

TEST_F(SessionDeleteTest, FailedListingKeepsTheRowsAndSaysSo) {
    controller.OnOpen();
    fota.listResult = 1005;
    controller.FillSessionList();
    EXPECT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(prompt.Messages(), std::vector<std::string>{"Get session list failed !"});
}

TEST_F(SessionDeleteTest, CheckedRowsAreDeletedOneAfterTheOtherEachAnnouncedFirst) {
    controller.OnOpen();
    view.checked = {0, 2};
    fota.states = {3, 500, FOTA_DONE};
    controller.OnDelete();
    EXPECT_EQ(DeletedRefs(), (std::vector<std::string>{"CU-A", "CU-C"}));
    const std::vector<std::string> events = log.Events();
    auto at = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(at("busy"), at("status Deleting CU = CU-A, Version = V1, It will cost several "
                             "minutes. Be patient ..."));
    EXPECT_LT(at("status Deleting CU = CU-A, Version = V1, It will cost several minutes. Be "
                 "patient ..."),
              at("delete CU-A"));
    EXPECT_LT(at("delete CU-A"), at("status Deleting CU = CU-C, Version = V3, It will cost "
                                    "several minutes. Be patient ..."));
    EXPECT_EQ(events.back(), "status Ready !");
    EXPECT_FALSE(view.deleting);
    EXPECT_GT(view.pumps, 0);
    EXPECT_TRUE(prompt.Messages().empty());
    // The listing is taken again after the deletions.
    EXPECT_EQ(std::count(events.begin(), events.end(), "list"), 2);
}

TEST_F(SessionDeleteTest, NothingCheckedDeletesNothing) {
    controller.OnOpen();
    controller.OnDelete();
    EXPECT_TRUE(DeletedRefs().empty());
    EXPECT_EQ(view.status, kSessionStatusDone);
}

TEST_F(SessionDeleteTest, RefusedDeletionShowsItsResultAndGoesOn) {
    controller.OnOpen();
    view.checked = {0, 1};
    fota.deleteResult = 1042;
    controller.OnDelete();
    EXPECT_EQ(DeletedRefs(), (std::vector<std::string>{"CU-A", "CU-B"}));
    EXPECT_EQ(prompt.Messages(),
              (std::vector<std::string>{"delete CU = CU-A, Version = V1 Failed res = 1042 !",
                                        "delete CU = CU-B, Version = V2 Failed res = 1042 !"}));
}

TEST_F(SessionDeleteTest, FailedOrEndlessWaitShowsTheTimeBox) {
    controller.OnOpen();
    view.checked = {1};
    fota.states = {1, 1007};
    controller.OnDelete();
    view.checked = {2};
    fota.states = {5};  // never ends: the wait gives up after 1000 s of the clock
    controller.OnDelete();
    EXPECT_EQ(prompt.Messages(), (std::vector<std::string>{
                                     "[TIME] delete CU = CU-B, Version = V2 Failed res = 1007 !",
                                     "[TIME] delete CU = CU-C, Version = V3 Failed res = 1001 !"}));
    EXPECT_LE(fota.StateCalls(), 2 + 2001);
}

TEST_F(SessionDeleteTest, DeletionThreadIgnoresAnIndexOutsideTheArray) {
    controller.OnOpen();
    for (int index : {-1, 3, 1000}) DeleteSessionThread(&index);
    DeleteSessionThread(nullptr);
    EXPECT_TRUE(DeletedRefs().empty());
}

}  // namespace
}  // namespace pelmo
