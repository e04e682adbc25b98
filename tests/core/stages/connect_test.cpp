#include "core/stages/connect.h"

#include <gtest/gtest.h>

#include "core/lane/slot_table.h"
#include "core/settings/settings.h"
#include "tests/core/ports/scripted_eboot_library.h"
#include "tests/core/stages/scripted_flash_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"

namespace pelmo {
namespace {

class Connect : public ::testing::Test {
  protected:
    Connect() : m_guard(MakePlatform()) {
        m_savedProduct = g_ProductTable[0];
        g_ProductTable[0] = ProductRecord{};
        g_ProductTable[0].strPlatform = "Test";
        g_ProductTable[0].nStorageKind = 1;
        g_ProductTable[0].strAuthFile = "/auth_sv5.auth";
        for (auto& slot : TheSlots()) {
            slot.nProductModel = 0;
            slot.strStatus.Clear();
        }
        m_savedSettings = g_strSettingsFile;
        g_strSettingsFile = "/opt/pelmo/tool/pelmo.ini";
    }
    ~Connect() override {
        g_ProductTable[0] = m_savedProduct;
        g_strSettingsFile = m_savedSettings;
    }
    Platform MakePlatform() {
        Platform p;
        p.flash = &m_flash;
        p.eboot = &m_eboot;
        p.clock = &m_clock;
        p.prompt = &m_prompt;
        return p;
    }
    int Run(int n = 0) {
        ConnectArg arg;
        ConnectResult result;
        return ConnectToBootRom(7, &arg, &result, &LaneAt(n).nStopSignal, &LaneAt(n).hConnection,
                                n);
    }

    test::ScriptedFlashLibrary m_flash;
    test::ScriptedEbootLibrary m_eboot;
    test::FakeClock m_clock;
    test::ScriptedPrompt m_prompt;
    test::PlatformGuard m_guard;
    ProductRecord m_savedProduct{};
    std::string m_savedSettings;
};

TEST_F(Connect, RefusedTwiceThenAccepted) {
    m_flash.connectResults = {2004, 2004, 0};
    const int64_t start = m_clock.NowMs();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(m_flash.connectCalls.size(), 3u);
    EXPECT_EQ(m_eboot.lines,
              (std::vector<std::string>{"The 2 times to connect", "The 3 times to connect"}));
    EXPECT_EQ(m_clock.NowMs() - start, 200);
    EXPECT_NE(LaneAt(0).hConnection, nullptr);
    EXPECT_EQ(m_flash.connectCalls[0].comPort, 7);
    EXPECT_EQ(m_flash.connectCalls[0].stopFlag, &LaneAt(0).nStopSignal);
    LaneAt(0).hConnection = nullptr;
}

TEST_F(Connect, NeverAnsweredGivesFiveAttemptsAndTheLastStatus) {
    m_flash.connectResults = {2004, 2004, 2004, 2004};
    m_flash.connectDefault = 2042;
    EXPECT_EQ(Run(), 2042);
    EXPECT_EQ(m_flash.connectCalls.size(), 5u);
    ASSERT_EQ(m_eboot.lines.size(), 5u);
    EXPECT_EQ(m_eboot.lines.front(), "The 2 times to connect");
    EXPECT_EQ(m_eboot.lines.back(), "The 6 times to connect");
    EXPECT_EQ(m_clock.Sleeps(), 5);
}

TEST_F(Connect, StorageCodeFollowsKindAndPlatform) {
    struct Case {
        const char* platform;
        int storageKind;
        int code;
    };
    const Case cases[] = {
        {"Test", 1, 0},        {"Test", 2, 2},    {"Tindle", 1, 2},  {"Quenlit", 1, 2},
        {"QuenlitEdge", 1, 2}, {"quenlit", 1, 0}, {"Tindle2", 1, 0}, {"Test", 0, 2},
    };
    for (const Case& c : cases) {
        g_ProductTable[0].strPlatform = c.platform;
        g_ProductTable[0].nStorageKind = c.storageKind;
        EXPECT_EQ(ConnectStorageCode(g_ProductTable[0]), c.code) << c.platform;
        m_flash.connectCalls.clear();
        m_flash.connectResults = {0};
        Run(3);
        ASSERT_EQ(m_flash.connectCalls.size(), 1u);
        EXPECT_EQ(m_flash.connectCalls[0].storageCode, c.code) << c.platform;
    }
    LaneAt(3).hConnection = nullptr;
}

TEST_F(Connect, LoadAuthFile) {
    struct Case {
        int status;
        bool loaded;
        const char* message;  // null: no box
        const char* slotStatus;
    };
    const Case cases[] = {
        {0, true, nullptr, "Ready."},
        {5005, false, nullptr, "before"},
        {5001, false, "Load Authentication file \"/opt/pelmo/tool/auth_sv5.auth\" fail!", "before"},
    };
    for (const Case& c : cases) {
        test::ScriptedPrompt prompt;
        Platform p = ThePlatform();
        p.prompt = &prompt;
        test::PlatformGuard guard(p);
        m_flash.loadAuthResult = c.status;
        LaneAt(2).strStatus.Set("before");
        EXPECT_EQ(LoadAuthFile(2), c.loaded) << c.status;
        EXPECT_EQ(m_flash.loadedPaths.back(), "/opt/pelmo/tool/auth_sv5.auth");
        EXPECT_EQ(prompt.Messages().size(), c.message ? 1u : 0u) << c.status;
        if (c.message) {
            EXPECT_EQ(prompt.Messages()[0], c.message);
        }
        EXPECT_EQ(LaneAt(2).strStatus.Get(), c.slotStatus);
    }
    EXPECT_FALSE(LoadAuthFile(TheSlots().Size()));
}

TEST_F(Connect, LoadDaFile) {
    struct Case {
        int status;
        bool loaded;
        const char* message;
    };
    const Case cases[] = {
        {0, true, nullptr},
        {5002, false, "\"/opt/pelmo/tool/MTK_AllInOne_DA.bin\" is not a valid DA format!"},
        {5005, false, nullptr},
        {5000, false, "Load DA file \"/opt/pelmo/tool/MTK_AllInOne_DA.bin\" fail!"},
    };
    for (const Case& c : cases) {
        test::ScriptedPrompt prompt;
        Platform p = ThePlatform();
        p.prompt = &prompt;
        test::PlatformGuard guard(p);
        m_flash.loadDaResult = c.status;
        EXPECT_EQ(LoadDaFile(g_hDA, "/opt/pelmo/tool/MTK_AllInOne_DA.bin", false, false), c.loaded);
        EXPECT_EQ(m_flash.daFlags.back(), std::make_pair(1, 0));
        ASSERT_EQ(prompt.Messages().size(), c.message ? 1u : 0u) << c.status;
        if (c.message) {
            EXPECT_EQ(prompt.Messages()[0], c.message);
        }
    }
    LoadDaFile(g_hDA, "x", true, true);
    EXPECT_EQ(m_flash.daFlags.back(), std::make_pair(0, 1));
}

}  // namespace
}  // namespace pelmo
