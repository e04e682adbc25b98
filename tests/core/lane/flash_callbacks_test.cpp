#include "core/lane/flash_callbacks.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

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

    static void ExpectOthersUntouched(int lane) {
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (i == lane) continue;
            EXPECT_EQ(LaneAt(i).strStatus.Get(), kUntouched) << "slot " << i;
            EXPECT_EQ(LaneAt(i).nProgress.load(), kUntouchedProgress) << "slot " << i;
            EXPECT_EQ(LaneAt(i).nStep.load(), 0) << "slot " << i;
            EXPECT_EQ(LaneAt(i).bStepDirty.load(), 0) << "slot " << i;
        }
    }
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
        {"OnDaDownloadInit", 1, [] { return OnDaDownloadInit(1); }, "Download DA initializing!", 1},
        {"OnBromStage", 2, [] { return OnBromStage(11, 12, 2); }, "Flash in brom stage!",
         kUntouchedProgress},
        {"OnPreProcess", 3, [] { return OnPreProcess(3); },
         "Proceed 1st time download pre-process ... it takes about 15 seconds!",
         kUntouchedProgress},
        {"OnReadbackInit", 4, [] { return OnReadbackInit(1, 2, 3, 4, 5, 4); }, nullptr, 0},
        {"OnReadbackProgress", 5, [] { return OnReadbackProgress(42, 7, 9, 5); }, nullptr, 42},
        {"OnFormatInit", 6, [] { return OnFormatInit(1, 2, 3, 4, 5, 6); }, "Format initializing...",
         65},
        {"OnFormatProgress", 7, [] { return OnFormatProgress(30, 7); },
         "Formatting now...finished 30%.", 30},
        {"OnFlashDownloadInit", 0, [] { return OnFlashDownloadInit(0); },
         "Download flash initializing!", 5},
        {"OnBootloaderDownloadInit", 1, [] { return OnBootloaderDownloadInit(1); },
         "Download bloader initializing!", 5},
        {"OnChecksumInit", 2, [] { return OnChecksumInit(2, "ANDROID"); },
         "ANDROID checksum is executing ...", kUntouchedProgress},
        {"OnChecksumProgress", 3, [] { return OnChecksumProgress(50, 1536, 1048576, 3); },
         "making checksum...1.50kB / 1MB.", kUntouchedProgress},
        {"OnPostProcess", 4, [] { return OnPostProcess(4); },
         "Proceed 1st time download post-process ... it takes about 15 seconds!",
         kUntouchedProgress},
        {"OnDaDownloadProgress", 5, [] { return OnDaDownloadProgress(50, 1536, 3145728, 5); },
         "Download DA now...1.50kB / 3MB.", 3},
        {"OnBootloaderDownloadProgress", 6,
         [] { return OnBootloaderDownloadProgress(50, 0, 1023, 6); },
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
    for (uint32_t lane : {8u, 255u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(lane);
        const std::function<int()> calls[] = {
            [=] { return OnDaDownloadInit(lane); },
            [=] { return OnDaDownloadProgress(10, 1, 2, lane); },
            [=] { return OnBromStage(0, 0, lane); },
            [=] { return OnPreProcess(lane); },
            [=] { return OnReadbackInit(0, 0, 0, 0, 0, lane); },
            [=] { return OnReadbackProgress(10, 0, 0, lane); },
            [=] { return OnFormatInit(0, 0, 0, 0, 0, lane); },
            [=] { return OnFormatProgress(10, lane); },
            [=] { return OnFlashDownloadInit(lane); },
            [=] { return OnFlashDownloadProgress(10, 1, 2, lane); },
            [=] { return OnBootloaderDownloadInit(lane); },
            [=] { return OnBootloaderDownloadProgress(10, 1, 2, lane); },
            [=] { return OnChecksumInit(lane, "UBOOT"); },
            [=] { return OnChecksumProgress(10, 1, 2, lane); },
            [=] { return OnPostProcess(lane); },
        };
        for (const auto& call : calls) EXPECT_EQ(call(), kCallbackRefused);
    }
    // The top byte carries lanes up to 255; 8 and above have no slot.
    EXPECT_EQ(OnSlaChallenge(0x08010004u, nullptr, 0, nullptr, nullptr), kCallbackRefused);
    EXPECT_EQ(OnSlaChallenge(0xFF010004u, nullptr, 0, nullptr, nullptr), kCallbackRefused);
    EXPECT_TRUE(sla.entry1Calls.empty());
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
        EXPECT_EQ(OnDaDownloadProgress(c.nPercent, 0, 0, 2), 0);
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
        EXPECT_EQ(OnFlashDownloadProgress(c.nPercent, 0, 0, 4), 0);
        EXPECT_EQ(LaneAt(4).nProgress.load(), c.nProgress) << int(c.nPercent);
    }
}

TEST_F(FlashCallbacks, FlashDownloadTextNamesTheHighSpeedPortOnceThereIsOne) {
    EXPECT_EQ(OnFlashDownloadProgress(10, 1048576, 2097152, 5), 0);
    EXPECT_EQ(LaneAt(5).strStatus.Get(), "Download flash now...1MB / 2MB.");

    LaneAt(5).nHsPort.store(17);
    EXPECT_EQ(OnFlashDownloadProgress(10, 1572864, 3221225472u, 5), 0);
    EXPECT_EQ(LaneAt(5).strStatus.Get(), "at high speed com 17 Download flash now...1.50MB / 3GB.");
    ExpectOthersUntouched(5);
}

TEST_F(FlashCallbacks, BootloaderProgressStaysAtSix) {
    for (int percent : {0, 50, 99, 100, 255}) {
        LaneAt(1).nProgress.store(kUntouchedProgress);
        OnBootloaderDownloadProgress(static_cast<uint8_t>(percent), 0, 0, 1);
        EXPECT_EQ(LaneAt(1).nProgress.load(), 6) << percent;
    }
}

TEST_F(FlashCallbacks, PercentAboveHundredIsShownUnchanged) {
    EXPECT_EQ(OnFormatProgress(150, 3), 0);
    EXPECT_EQ(LaneAt(3).strStatus.Get(), "Formatting now...finished 150%.");
    EXPECT_EQ(LaneAt(3).nProgress.load(), 150);
    EXPECT_EQ(OnReadbackProgress(255, 0, 0, 3), 0);
    EXPECT_EQ(LaneAt(3).nProgress.load(), 255);
}

TEST_F(FlashCallbacks, ChecksumInitWithoutRegionNameStillWritesItsText) {
    EXPECT_EQ(OnChecksumInit(0, nullptr), 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), " checksum is executing ...");
}

TEST_F(FlashCallbacks, SlaChallengeUpdatesTheLaneAndPassesTheLow24BitsOn) {
    test::ScriptedSlaLibrary sla;
    sla.nEntry1Result = 6001;
    Platform platform;
    platform.sla = &sla;
    test::PlatformGuard guard(platform);

    const uint32_t customerCode = 4;
    const uint32_t userArg = (3u << 24) + customerCode + 0x10000;
    ASSERT_EQ(userArg, 0x03010004u);
    const uint8_t challenge[4] = {1, 2, 3, 4};
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;

    EXPECT_EQ(OnSlaChallenge(userArg, challenge, sizeof challenge, &answer, &answerLen), 6001);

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

    EXPECT_EQ(SlaChallengeEnd(0x00010004u, answer), 6002);
    ASSERT_EQ(sla.entry2Calls.size(), 1u);
    EXPECT_EQ(sla.entry2Calls[0].nArg, 0x00010004u);
    EXPECT_EQ(sla.entry2Calls[0].pAnswer, answer);
}

TEST_F(FlashCallbacks, SlaCallbacksWithoutAnSlaLibraryFail) {
    test::PlatformGuard guard(Platform{});
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;
    EXPECT_EQ(OnSlaChallenge(0x00010004u, nullptr, 0, &answer, &answerLen), kCallbackRefused);
    EXPECT_EQ(SlaChallengeEnd(0x00010004u, nullptr), kCallbackRefused);
}

}  // namespace
}  // namespace pelmo
