#include "core/lane/flash_callbacks.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/lane/lane_context.h"
#include "core/lane/slot_table.h"
#include "tests/core/lane/scripted_sla_library.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

constexpr const char* kUntouched = "untouched";
constexpr int32_t kUntouchedProgress = 77;

// Every slot starts from a known state so that a test sees which slot a
// callback wrote and which it left alone.
class FlashCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < TheSlots().Size(); ++i) {
            LaneAt(i).strStatus.Set(kUntouched);
            LaneAt(i).nProgress.store(kUntouchedProgress);
            LaneAt(i).nStep.store(0);
            LaneAt(i).bStepDirty.store(0);
            LaneAt(i).nMode.store(MODE_UPGRADE);
            LaneAt(i).nHsPort.store(0);
        }
    }

    // The context lane n's records carry.
    void* Ctx(int n) {
        m_lanes[n].n = n;
        return &m_lanes[n];
    }

    static void ExpectOthersUntouched(int lane) {
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (i == lane) continue;
            EXPECT_EQ(LaneAt(i).strStatus.Get(), kUntouched) << "slot " << i;
            EXPECT_EQ(LaneAt(i).nProgress.load(), kUntouchedProgress) << "slot " << i;
            EXPECT_EQ(LaneAt(i).nStep.load(), 0) << "slot " << i;
            EXPECT_EQ(LaneAt(i).bStepDirty.load(), 0) << "slot " << i;
        }
    }

    LaneContext m_lanes[kMaxSlots];
};

TEST(FormatByteSize, RendersEveryUnitAndBoundary) {
    struct Case {
        uint32_t nCount;
        const char* strText;
    };
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1kB"},
        {1025, "1.00kB"},
        {1536, "1.50kB"},
        {1048575, "1024.00kB"},  // 1023.999 rounds up in the two-decimal form
        {1048576, "1MB"},
        {1048577, "1.00MB"},
        {1572864, "1.50MB"},
        {1073741824, "1GB"},
        {1073741825, "1.00GB"},  // single precision cannot hold the extra byte
        {3221225472u, "3GB"},
        {4294967295u, "4.00GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.nCount), c.strText) << c.nCount;
}

TEST_F(FlashCallbacks, FixedTextsAndProgressGoToTheNamedLane) {
    struct Case {
        const char* strName;
        int nLane;
        std::function<int()> call;
        const char* strStatus;  // null: unchanged
        int32_t nProgress;      // kUntouchedProgress: unchanged
    };
    const Case cases[] = {
        {"OnDaDownloadInit", 1, [this] { return OnDaDownloadInit(Ctx(1)); },
         "Download DA initializing!", 1},
        {"OnBromStage", 2, [this] { return OnBromStage(Ctx(2), 11, 12); }, "Flash in brom stage!",
         kUntouchedProgress},
        {"OnPreProcess", 3, [this] { return OnPreProcess(Ctx(3)); },
         "Proceed 1st time download pre-process ... it takes about 15 seconds!",
         kUntouchedProgress},
        {"OnReadbackInit", 4, [this] { return OnReadbackInit(Ctx(4), 1, 2, 3, 4, 5); }, nullptr, 0},
        {"OnReadbackProgress", 5, [this] { return OnReadbackProgress(Ctx(5), 42, 7, 9); }, nullptr,
         42},
        {"OnFormatInit", 6, [this] { return OnFormatInit(Ctx(6), 1, 2, 3, 4, 5); },
         "Format initializing...", 65},
        {"OnFormatProgress", 7, [this] { return OnFormatProgress(Ctx(7), 30); },
         "Formatting now...finished 30%.", 30},
        {"OnFlashDownloadInit", 0, [this] { return OnFlashDownloadInit(Ctx(0)); },
         "Download flash initializing!", 5},
        {"OnBootloaderDownloadInit", 1, [this] { return OnBootloaderDownloadInit(Ctx(1)); },
         "Download bloader initializing!", 5},
        {"OnChecksumInit", 2, [this] { return OnChecksumInit(Ctx(2), "ANDROID"); },
         "ANDROID checksum is executing ...", kUntouchedProgress},
        {"OnChecksumProgress", 3, [this] { return OnChecksumProgress(Ctx(3), 50, 1536, 1048576); },
         "making checksum...1.50kB / 1MB.", kUntouchedProgress},
        {"OnPostProcess", 4, [this] { return OnPostProcess(Ctx(4)); },
         "Proceed 1st time download post-process ... it takes about 15 seconds!",
         kUntouchedProgress},
        {"OnDaDownloadProgress", 5,
         [this] { return OnDaDownloadProgress(Ctx(5), 50, 1536, 3145728); },
         "Download DA now...1.50kB / 3MB.", 3},
        {"OnBootloaderDownloadProgress", 6,
         [this] { return OnBootloaderDownloadProgress(Ctx(6), 50, 0, 1023); },
         "Download bloader now...0B / 1023B.", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        SetUp();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(LaneAt(c.nLane).strStatus.Get(), c.strStatus ? c.strStatus : kUntouched);
        EXPECT_EQ(LaneAt(c.nLane).nProgress.load(), c.nProgress);
        ExpectOthersUntouched(c.nLane);
    }
}

TEST_F(FlashCallbacks, LaneOutsideTheTableTouchesNothing) {
    test::ScriptedSlaLibrary sla;
    Platform platform;
    platform.sla = &sla;
    test::PlatformGuard guard(platform);
    LaneContext outside;
    for (int n : {TheSlots().Size(), 255, -1}) {
        SCOPED_TRACE(n);
        outside.n = n;
        void* lanes[] = {&outside, nullptr};
        for (void* lane : lanes) {
            const std::function<int()> calls[] = {
                [=] { return OnDaDownloadInit(lane); },
                [=] { return OnDaDownloadProgress(lane, 10, 1, 2); },
                [=] { return OnBromStage(lane, 0, 0); },
                [=] { return OnPreProcess(lane); },
                [=] { return OnReadbackInit(lane, 0, 0, 0, 0, 0); },
                [=] { return OnReadbackProgress(lane, 10, 0, 0); },
                [=] { return OnFormatInit(lane, 0, 0, 0, 0, 0); },
                [=] { return OnFormatProgress(lane, 10); },
                [=] { return OnFlashDownloadInit(lane); },
                [=] { return OnFlashDownloadProgress(lane, 10, 1, 2); },
                [=] { return OnBootloaderDownloadInit(lane); },
                [=] { return OnBootloaderDownloadProgress(lane, 10, 1, 2); },
                [=] { return OnChecksumInit(lane, "UBOOT"); },
                [=] { return OnChecksumProgress(lane, 10, 1, 2); },
                [=] { return OnPostProcess(lane); },
                [=] { return OnSlaChallenge(lane, nullptr, 0, nullptr, nullptr); },
                [=] { return SlaChallengeEnd(lane, nullptr); },
            };
            for (const auto& call : calls) EXPECT_EQ(call(), kCallbackRefused);
        }
    }
    EXPECT_TRUE(sla.entry1Calls.empty());
    EXPECT_TRUE(sla.entry2Calls.empty());
    ExpectOthersUntouched(-1);
}

TEST_F(FlashCallbacks, DaDownloadProgressFillsOnlyTheFirstPercentsInAnUpgrade) {
    struct Case {
        int32_t nMode;
        uint8_t nPercent;
        int32_t nProgress;
    };
    const Case cases[] = {
        {MODE_UPGRADE, 0, 1},         {MODE_UPGRADE, 24, 1},        {MODE_UPGRADE, 25, 2},
        {MODE_UPGRADE, 49, 2},        {MODE_UPGRADE, 50, 3},        {MODE_UPGRADE, 74, 3},
        {MODE_UPGRADE, 75, 4},        {MODE_UPGRADE, 99, 4},        {MODE_UPGRADE, 100, 5},
        {MODE_UPGRADE, 200, 9},       {MODE_GET_VERSION, 0, 0},     {MODE_GET_VERSION, 24, 24},
        {MODE_GET_VERSION, 100, 100}, {MODE_GET_VERSION, 200, 200},
    };
    for (const Case& c : cases) {
        LaneAt(2).nMode.store(c.nMode);
        EXPECT_EQ(OnDaDownloadProgress(Ctx(2), c.nPercent, 0, 0), 0);
        EXPECT_EQ(LaneAt(2).nProgress.load(), c.nProgress)
            << "mode " << c.nMode << " percent " << int(c.nPercent);
    }
}

TEST_F(FlashCallbacks, FlashDownloadProgressMapsOntoSixToHundred) {
    struct Case {
        uint8_t nPercent;
        int32_t nProgress;
    };
    const Case cases[] = {{0, 6}, {1, 6}, {50, 53}, {99, 99}, {100, 100}, {200, 194}, {255, 245}};
    for (const Case& c : cases) {
        EXPECT_EQ(OnFlashDownloadProgress(Ctx(4), c.nPercent, 0, 0), 0);
        EXPECT_EQ(LaneAt(4).nProgress.load(), c.nProgress) << int(c.nPercent);
    }
}

TEST_F(FlashCallbacks, FlashDownloadTextNamesTheHighSpeedPortOnceThereIsOne) {
    EXPECT_EQ(OnFlashDownloadProgress(Ctx(5), 10, 1048576, 2097152), 0);
    EXPECT_EQ(LaneAt(5).strStatus.Get(), "Download flash now...1MB / 2MB.");

    LaneAt(5).nHsPort.store(17);
    EXPECT_EQ(OnFlashDownloadProgress(Ctx(5), 10, 1572864, 3221225472u), 0);
    EXPECT_EQ(LaneAt(5).strStatus.Get(), "at high speed com 17 Download flash now...1.50MB / 3GB.");
    ExpectOthersUntouched(5);
}

TEST_F(FlashCallbacks, BootloaderProgressStaysAtSix) {
    for (int percent : {0, 50, 99, 100, 255}) {
        LaneAt(1).nProgress.store(kUntouchedProgress);
        OnBootloaderDownloadProgress(Ctx(1), static_cast<uint8_t>(percent), 0, 0);
        EXPECT_EQ(LaneAt(1).nProgress.load(), 6) << percent;
    }
}

TEST_F(FlashCallbacks, PercentAboveHundredIsShownUnchanged) {
    EXPECT_EQ(OnFormatProgress(Ctx(3), 150), 0);
    EXPECT_EQ(LaneAt(3).strStatus.Get(), "Formatting now...finished 150%.");
    EXPECT_EQ(LaneAt(3).nProgress.load(), 150);
    EXPECT_EQ(OnReadbackProgress(Ctx(3), 255, 0, 0), 0);
    EXPECT_EQ(LaneAt(3).nProgress.load(), 255);
}

TEST_F(FlashCallbacks, ChecksumInitWithoutRegionNameStillWritesItsText) {
    EXPECT_EQ(OnChecksumInit(Ctx(0), nullptr), 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), " checksum is executing ...");
}

TEST_F(FlashCallbacks, SlaChallengeUpdatesTheLaneAndPassesItsCustomerCodeOn) {
    test::ScriptedSlaLibrary sla;
    sla.nEntry1Result = 6001;
    Platform platform;
    platform.sla = &sla;
    test::PlatformGuard guard(platform);

    void* lane = Ctx(3);
    m_lanes[3].nSlaCustomer = 0x00010004u;
    const uint8_t challenge[4] = {1, 2, 3, 4};
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;

    EXPECT_EQ(OnSlaChallenge(lane, challenge, sizeof challenge, &answer, &answerLen), 6001);
    ASSERT_EQ(sla.entry1Calls.size(), 1u);
    EXPECT_EQ(sla.entry1Calls[0].nArg, 0x00010004u);
    EXPECT_EQ(sla.entry1Calls[0].pChallenge, challenge);
    EXPECT_EQ(sla.entry1Calls[0].nChallengeLen, sizeof challenge);
    EXPECT_EQ(sla.entry1Calls[0].ppAnswer, &answer);
    EXPECT_EQ(sla.entry1Calls[0].pAnswerLen, &answerLen);
    EXPECT_EQ(LaneAt(3).strStatus.Get(), "Start connecting...");
    EXPECT_EQ(LaneAt(3).nProgress.load(), 1);
    EXPECT_EQ(LaneAt(3).nStep.load(), 4);
    EXPECT_EQ(LaneAt(3).bStepDirty.load(), 1);
    ExpectOthersUntouched(3);
}

TEST_F(FlashCallbacks, SlaChallengeEndHandsTheAnswerBack) {
    test::ScriptedSlaLibrary sla;
    sla.nEntry2Result = 6002;
    Platform platform;
    platform.sla = &sla;
    test::PlatformGuard guard(platform);
    uint8_t answer[8] = {};
    m_lanes[1].nSlaCustomer = 0x00010004u;

    EXPECT_EQ(SlaChallengeEnd(Ctx(1), answer), 6002);
    ASSERT_EQ(sla.entry2Calls.size(), 1u);
    EXPECT_EQ(sla.entry2Calls[0].nArg, 0x00010004u);
    EXPECT_EQ(sla.entry2Calls[0].pAnswer, answer);
}

TEST_F(FlashCallbacks, SlaCallbacksWithoutAnSlaLibraryFail) {
    test::PlatformGuard guard(Platform{});
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;
    EXPECT_EQ(OnSlaChallenge(Ctx(3), nullptr, 0, &answer, &answerLen), kCallbackRefused);
    EXPECT_EQ(SlaChallengeEnd(Ctx(3), nullptr), kCallbackRefused);
}

}  // namespace
}  // namespace pelmo
