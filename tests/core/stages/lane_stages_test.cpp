// Tables of the lane's decoding rules, the package walk, the free-handle
// search, the NCK names and the upload listing.
#include <gtest/gtest.h>

#include <thread>

#include "core/lane/lane_context.h"
#include "core/lane/slot_rules.h"
#include "core/network/url_segment.h"
#include "core/platform_api/file_library.h"
#include "core/stages/image_set.h"
#include "tests/core/stages/lane_fixture.h"
#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

using test::LaneTest;

std::vector<uint8_t> Field(const std::string& text) {
    std::vector<uint8_t> f(20, 0);
    std::memcpy(f.data(), text.data(), text.size());
    return f;
}

TEST(DecodeVersions, NameFieldTable) {
    struct Case {
        const char* android;  // null: empty field
        const char* custpack;
        const char* secRo;
        const char* current;
        const char* key;
    } cases[] = {
        {"xx123yyy", "zzzz5678", nullptr, "1235678", "1235678"},
        {"xxabcdef", nullptr, "zzzzwxyz", "ABCWXYZ", "ABCDEFF"},
        {nullptr, "zzzz5678", nullptr, "", ""},
        {nullptr, nullptr, "zzzzwxyz", "", ""},
        {"xx1", "zzzz5678", nullptr, "1", "1"},  // a short name ends at its zero byte
    };
    for (const Case& c : cases) {
        auto a = c.android ? Field(c.android) : std::vector<uint8_t>();
        auto p = c.custpack ? Field(c.custpack) : std::vector<uint8_t>();
        auto s = c.secRo ? Field(c.secRo) : std::vector<uint8_t>();
        HandsetVersions v =
            DecodeVersions(c.android ? a.data() : nullptr, c.custpack ? p.data() : nullptr,
                           c.secRo ? s.data() : nullptr);
        EXPECT_EQ(v.strCurrent, c.current) << (c.android ? c.android : "-");
        EXPECT_EQ(v.strKey, c.key) << (c.android ? c.android : "-");
    }
}

TEST(DecodeImei, IdentityTable) {
    std::vector<uint8_t> info(1054, 0);
    const uint8_t spare[8] = {0x98, 0x76, 0x54, 0x32, 0x10, 0x98, 0x76, 0x05};
    std::memcpy(info.data() + kSpareIdentityOffset, spare, 8);
    struct Case {
        uint8_t id[8];
        const char* imei;
    } cases[] = {
        {{0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43, 0x05}, "123456789012345"},
        {{0x21, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9F}, "12;:0000000000?"},
        {{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x58}, "896745230189675"},
        {{0xFF, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43, 0x05}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeImei(c.id, info.data()), c.imei);
}

TEST(DecodeDateCode, LetterTable) {
    EXPECT_EQ(DecodeDateCode('A', 'G', 'M'), "20030310");
    EXPECT_EQ(DecodeDateCode('1', 'E', 'K'), "20010101");
    EXPECT_EQ(DecodeDateCode('V', 'P', 'Z'), "20161231");
    EXPECT_EQ(DecodeDateCode('1', 'E', 0), "20170101");
    EXPECT_EQ(DecodeDateCode('1', 'a', '!'), "1");  // unknown letters give 0
    EXPECT_EQ(DecodeDateCode(0, 'G', 'M'), "");
    EXPECT_EQ(DecodeDateCode(0xFF, 'G', 'M'), "");
}

TEST(PercentEncodeSegment, KeepsTheReferenceOneSegment) {
    EXPECT_EQ(PercentEncodeSegment("QX71EU0100001"), "QX71EU0100001");
    EXPECT_EQ(PercentEncodeSegment("QX71/../a b?"), "QX71%2F..%2Fa%20b%3F");
}

TEST(MatchCuRefPattern, PatternTable) {
    struct Case {
        const char* pattern;
        const char* cuRef;
        bool match;
    } cases[] = {
        {"6[x=01]3-ABC", "603-ABC", true},
        {"6[x=01]3-ABC", "613-ABC", true},
        {"6[x=01]3-ABC", "623-ABC", false},
        {"603", "603-ABC", false},
        {"603-ABC;FIELDS", "603-ABC", true},
        {"603-abc", "603-ABC", false},
        {"6[x=]3", "603", false},
        {"6[x01]3", "603", false},
        {"6[x=01", "603", false},
        {"anything", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchCuRefPattern(c.pattern, c.cuRef), c.match) << c.pattern << " " << c.cuRef;
    }
}

TEST(WalkCommercialDb, FindsRecordPackageAndFiles) {
    std::string db = test::PackageDb("QX71EU[v=01]100001", {"PKG001.sca;x", "cust1234.mbn"});
    PackageListing l = WalkCommercialDb(db, "QX71EU1100001");
    EXPECT_TRUE(l.bRecordFound);
    EXPECT_EQ(l.strDbRecord, "QX71EU[v=01]100001;EU;fields");
    EXPECT_EQ(l.strPackageToken, "PKG001");
    EXPECT_EQ(l.fileLines, (std::vector<std::string>{"PKG001.sca;x", "cust1234.mbn"}));
}

TEST(WalkCommercialDb, LineEndRules) {
    std::string db = test::PackageDb("QX71EU0100001", {"PKG001.sca", "cust1234.mbn"});
    // "\r\n" lines: an empty line still holds "\r" and the walk goes on.
    std::string crlf;
    for (char c : "* x\n\n" + db) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    PackageListing l = WalkCommercialDb(crlf, "QX71EU0100001");
    ASSERT_EQ(l.fileLines.size(), 2u);
    EXPECT_EQ(FileListName(l.fileLines[1]), "cust1234.mbn");
    // "\n" only: the empty line ends the walk before the record.
    EXPECT_FALSE(WalkCommercialDb("* x\n\n" + db, "QX71EU0100001").bRecordFound);
    // A last line without "\n" is not read.
    std::string cut = db.substr(0, db.size() - 1);
    EXPECT_EQ(WalkCommercialDb(cut, "QX71EU0100001").fileLines.size(), 1u);
}

TEST(WalkCommercialDb, CountOutsideOneToThirtyKeepsSearching) {
    for (const char* count : {"0", "31"}) {
        std::string db =
            test::PackageDb("QX71EU0100001", {"PKG001", "2", "PKG001.sca", "c.mbn"}, count);
        PackageListing l = WalkCommercialDb(db, "QX71EU0100001");
        EXPECT_EQ(l.fileLines, (std::vector<std::string>{"PKG001.sca", "c.mbn"})) << count;
    }
}

class FindFreeHandleTest : public LaneTest {};

TEST_F(FindFreeHandleTest, OnePortAlwaysGetsEntryZero) {
    LaneAt(0).strStatus.Set("before");
    EXPECT_EQ(FindFreeHandle(0), 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "before");
}

TEST_F(FindFreeHandleTest, LowestEntryNotHeldAndOwnOldEntriesEmptied) {
    TheSlots().nPortCount = 3;
    LaneAt(0).bBusy = 1;
    LaneAt(0).nHandleIndex = 0;
    ThePool()[2].nDlHandle = 2;
    test::PutPoolEntry(2, PoolState::kLoaded);
    ThePool()[2].strCuRef.Set("OLD");
    EXPECT_EQ(FindFreeHandle(2), 1);
    EXPECT_EQ(LaneAt(2).strStatus.Get(), "Waiting and finding free handle.");
    EXPECT_EQ(ThePool().State(2), PoolState::kFree);
    EXPECT_TRUE(ThePool()[2].strCuRef.Empty());
}

TEST_F(FindFreeHandleTest, NoOtherLaneRunningGivesTheOwnIndex) {
    TheSlots().nPortCount = 3;
    ThePool()[0].nDlHandle = 1;
    test::PutPoolEntry(0, PoolState::kLoaded);
    EXPECT_EQ(FindFreeHandle(1), 1);
    EXPECT_EQ(ThePool().State(0), PoolState::kFree);
}

TEST_F(FindFreeHandleTest, WaitsWhileAnotherLaneUsesTheOwnHandle) {
    TheSlots().nPortCount = 2;
    LaneAt(0).bBusy = 1;
    LaneAt(0).nHandleIndex = 1;
    ThePool()[1].nDlHandle = 1;
    test::PutPoolEntry(1, PoolState::kLoaded);
    ThePool()[1].strCuRef.Set("SHARED");
    std::thread other([this] {
        while (m_clock.Sleeps() < 2) std::this_thread::yield();
        LaneAt(0).bBusy = 0;  // the other lane has ended
    });
    EXPECT_EQ(FindFreeHandle(1), 1);
    other.join();
    EXPECT_TRUE(ThePool()[1].strCuRef.Empty());
    EXPECT_GE(m_clock.NowMs() - 1700000000000LL, 2 * 15000);
}

// Answers the authorization file from a text and counts the fetches.
class FakeAuthServer : public FileLibrary {
  public:
    std::string text = "111111111111111\n123456789012345\n";
    int lengthStatus = 0;
    int readStatus = 0;
    int fetches = 0;
    std::string lastUrl;
    int InetGetFileLength(const char* url, uint32_t* length, const char*, const char*) override {
        lastUrl = url;
        *length = static_cast<uint32_t>(text.size());
        return lengthStatus;
    }
    int InetReadFile(const char*, uint32_t* length, uint32_t* read, uint8_t* buffer, const char*,
                     const char*) override {
        ++fetches;
        if (readStatus != 0) return readStatus;
        std::memcpy(buffer, text.data(), std::min<size_t>(*length, text.size()));
        *read = static_cast<uint32_t>(text.size());
        return 0;
    }
    int InetDownload(const char*, const char*, const char*, const char*) override { return 1; }
    void InetGetDllVer(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {}
};

class ServerAuthorizationTest : public LaneTest {
  protected:
    void SetUp() override {
        LaneTest::SetUp();
        m_platform.inet = &m_server;
        m_guard.emplace(m_platform);
        TheSettings().bUpdateFromFota = 1;
        TheSettings().bChangeCuRef = 1;
        TheSettings().strUpgradeUrl.Set("https://upgrade.test/SOFTWAREUPGRADE/SW_LIV/HDT/");
        m_lane.n = 0;
        m_lane.nMode = MODE_UPGRADE;
    }
    FakeAuthServer m_server;
    LaneContext m_lane;
};

TEST_F(ServerAuthorizationTest, FetchedOnceAndTheNewReferenceStaysOneSegment) {
    g_strNewCuRef.Set("QX71EU/../x");
    m_lane.strImei = test::kHandsetImei;
    EXPECT_EQ(AuthorizeImei(m_lane), 0);
    EXPECT_EQ(m_server.lastUrl,
              "https://upgrade.test/SOFTWAREUPGRADE/SW_LIV/HDT/QX-QX71/configuration/"
              "QX71EU%2F..%2Fx.txt");
    m_server.text = "changed on the server";
    EXPECT_EQ(AuthorizeImei(m_lane), 0);
    m_lane.strImei = "999999999999999";
    EXPECT_EQ(AuthorizeImei(m_lane), 10006);
    EXPECT_EQ(m_server.fetches, 1);
}

TEST_F(ServerAuthorizationTest, LengthNotObtainedIs10014AndAnUnreadFileIs10015) {
    m_lane.strImei = test::kHandsetImei;
    m_server.lengthStatus = 3;
    EXPECT_EQ(AuthorizeImei(m_lane), 10014);
    EXPECT_FALSE(g_bImeiAuthFetched);
    // The code says "not found" whatever failed; the log names the cause.
    bool causeLogged = false;
    for (const std::string& line : m_devices.Lines()) {
        causeLogged |=
            line.find("IMEI authorization file https://upgrade.test/") != std::string::npos &&
            line.find("file library status 3") != std::string::npos;
    }
    EXPECT_TRUE(causeLogged) << ::testing::PrintToString(m_devices.Lines());
    m_server.lengthStatus = 0;
    m_server.readStatus = 1;
    EXPECT_EQ(AuthorizeImei(m_lane), 10015);
    EXPECT_FALSE(g_bImeiAuthFetched);
    // Nothing was kept: the next check fetches again.
    m_server.readStatus = 0;
    EXPECT_EQ(AuthorizeImei(m_lane), 0);
    EXPECT_EQ(m_server.fetches, 2);
}

class NckTest : public LaneTest {};

TEST_F(NckTest, RecordDateMovesToTomorrowAfterFourPm) {
    const int64_t day = 1700006400000LL;  // 2023-11-15 00:00:00 UTC
    EXPECT_EQ(NckRecordDate(day + 16 * 3600000LL - 1), "2023-11-15");
    EXPECT_EQ(NckRecordDate(day + 16 * 3600000LL), "2023-11-15");
    EXPECT_EQ(NckRecordDate(day + 16 * 3600000LL + 1), "2023-11-16");
    EXPECT_EQ(NckRecordDate(day + 16 * 3600000LL + 1000), "2023-11-16");
}

TEST_F(NckTest, UserNamesNeverLeaveTheOutputFolder) {
    struct Case {
        std::string name;
        std::string safe;
        bool changed;
    } cases[] = {
        {"tech_one", "tech_one", false},  {"a/b", "a_b", true},
        {"../../etc", "______etc", true}, {std::string("a\0b", 3), "a_b", true},
        {"a\nb\x7f", "a_b_", true},       {"j.doe", "j.doe", false},
    };
    for (const Case& c : cases) {
        bool changed = false;
        EXPECT_EQ(SafeFileNamePart(c.name, &changed), c.safe) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
    TheSettings().strUserName.Set("../../evil");
    LaneContext lane;
    lane.strImei = test::kHandsetImei;
    ASSERT_TRUE(WriteNckRecord(lane));
    EXPECT_EQ(NckFiles(), std::vector<std::string>{"00-1A-2B-3C-4D-5E_______evil_2023-11-15.nck"});
}

TEST_F(NckTest, TwoRecordsAreTwoStreamsInOneFile) {
    LaneContext lane;
    lane.strImei = test::kHandsetImei;
    LaneAt(0).strCuRef.Set("QX71EU0100001");
    ASSERT_TRUE(WriteNckRecord(lane));
    ASSERT_TRUE(WriteNckRecord(lane));
    auto files = NckFiles();
    ASSERT_EQ(files.size(), 1u);
    NckContent nck = ReadNckFile(m_root + "output/" + files[0]);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk);
    EXPECT_EQ(nck.records.size(), 2u);
}

TEST_F(NckTest, UnwritableRecordIsReported) {
    WritePlain("output", "a file where the folder should be");
    LaneContext lane;
    EXPECT_FALSE(WriteNckRecord(lane));
    EXPECT_EQ(m_prompt.Messages(), std::vector<std::string>{"create NCK file failed"});
    bool causeLogged = false;
    for (const std::string& line : m_devices.Lines()) {
        causeLogged |= line.find("NCK record not written") != std::string::npos;
    }
    EXPECT_TRUE(causeLogged);
}

TEST_F(NckTest, UploadAtStartTakesEarlierDaysOnly) {
    // The clock reads 2023-11-14.
    m_os.listing = {"M_u_2023-11-14.nck", "M_a_b_2023-11-13.nck", "M_u_2022-12-31.nck",
                    "M_u_nodate.nck"};
    EXPECT_TRUE(UploadNckFiles());
    EXPECT_EQ(m_os.started,
              (std::vector<std::vector<std::string>>{{"qrncom", "M_a_b_2023-11-13.nck"},
                                                     {"qrncom", "M_u_2022-12-31.nck"}}));
    EXPECT_EQ(m_os.programs.at(0), m_root + "tool/UpLoad");
}

TEST_F(NckTest, UploadFromTimerTakesTheFirstFileOfTodayThenEarlierDays) {
    m_os.listing = {"M_u_2023-11-13.nck", "M_u_2023-11-14.nck", "M_v_2023-11-14.nck",
                    "M_u_2023-11-12.nck"};
    g_bNckUploadFromTimer = true;
    EXPECT_TRUE(UploadNckFiles());
    EXPECT_FALSE(g_bNckUploadFromTimer);
    EXPECT_EQ(m_os.started,
              (std::vector<std::vector<std::string>>{{"qrncom", "M_u_2023-11-14.nck"},
                                                     {"qrncom", "M_u_2023-11-12.nck"}}));
}

TEST_F(NckTest, UploadStopsAtTheFirstProgramThatDoesNotStart) {
    m_os.listing = {"M_u_2023-11-12.nck", "M_u_2023-11-13.nck"};
    m_os.startWorks = false;
    EXPECT_FALSE(UploadNckFiles());
    EXPECT_EQ(m_os.started.size(), 1u);
}

TEST_F(NckTest, DailyUploadRunsOncePerRun) {
    g_bNckDailyDone = false;
    m_os.startWorks = false;
    std::tm t{};
    t.tm_hour = 15;
    t.tm_min = 59;
    t.tm_sec = 59;
    EXPECT_FALSE(CheckDailyNckUpload(t));
    t.tm_hour = 16;
    t.tm_min = 0;
    t.tm_sec = 0;
    m_os.listing = {"M_u_2023-11-14.nck"};
    EXPECT_TRUE(CheckDailyNckUpload(t));
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{"Upload NCK failed,please check your net work"});
    EXPECT_FALSE(CheckDailyNckUpload(t));
    EXPECT_EQ(m_os.started.size(), 1u);
    g_bNckDailyDone = false;
}

}  // namespace
}  // namespace pelmo
