// The connect stage against virtual handsets that refuse, stay silent,
// hold other keys, go away or damage the line, and the readback after it.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect_bench.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/stages/connect.h"
#include "core/stages/identification.h"
#include "link/frame.h"
#include "link/link_status.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/status_codes.h"
#include "platform/sla/sla_keys.h"

namespace pelmo::integration {
namespace {

namespace lst = link::status;
namespace fst = flashlib::status;

const std::vector<std::string> kFiveFailedAttempts = {
    "The 2 times to connect", "The 3 times to connect", "The 4 times to connect",
    "The 5 times to connect", "The 6 times to connect"};

class ConnectFaults : public ConnectBench {
  protected:
    std::vector<std::string> AttemptLines() const { return m_eboot->LinesStartingWith("The "); }

    // The lane's readback of the information block, with one large item
    // behind it so that a fault can be placed inside the transfer.
    int ReadWithLargeItem(std::vector<uint8_t>& large, uint64_t address) {
        Lane& slot = LaneAt(0);
        slot.nInfoBlockLen = kInfoBlockLen;
        slot.pInfoBlock = new uint8_t[kInfoBlockLen];
        m_lane->n = 0;
        m_lane->nMode = MODE_UPGRADE;
        EXPECT_EQ(PrepareReadback(*m_lane), 0);
        EXPECT_EQ(m_flash->FTL_AppendReadbackItem(LaneAt(0).hReadback, uint32_t(address),
                                                  uint32_t(address >> 32), uint32_t(large.size()),
                                                  large.data(), uint32_t(large.size())),
                  0);
        return ReadHandset(*m_lane);
    }
};

TEST_F(ConnectFaults, RefusedTwiceThenAccepted) {
    sim::HandsetProfile profile = Profile("refusing");
    profile.faults.refuseConnects = 2;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    EXPECT_NE(LaneAt(0).hConnection, nullptr);
    EXPECT_EQ(AttemptLines(),
              (std::vector<std::string>{"The 2 times to connect", "The 3 times to connect"}));
    EXPECT_EQ(handset->State().connectAttempts, 3u);
    uint32_t millivolts = 0;
    EXPECT_EQ(m_flash->FTL_GetBatteryVoltage(LaneAt(0).hConnection, 0, &millivolts), 0);
    EXPECT_EQ(millivolts, profile.batteryMillivolts);
}

// Keys and files that do not fit the handset: five attempts, the library's
// status of the last, and no connection.
enum class Mismatch { kOtherSlaKey, kAuthFileOfOtherKey };

struct MismatchCase {
    const char* name;
    Mismatch mismatch;
    int status;
};

class KeyMismatch : public ConnectFaults, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(KeyMismatch, FailsEveryAttemptWithTheHandsetsStatus) {
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(m_dir.File("other.key"), m_dir.File("other.pub"), &error));
    OpenSslSlaLibrary otherSla(SlaConfig{m_dir.File("other.key")});
    Platform p = m_platform;
    switch (GetParam().mismatch) {
        case Mismatch::kOtherSlaKey:
            p.sla = &otherSla;
            break;
        case Mismatch::kAuthFileOfOtherKey:
            ASSERT_EQ(flashlib::WriteAuthFile(m_authPath, m_dir.File("other.pub")), 0);
            ASSERT_TRUE(LoadAuthFile(0));
            break;
    }
    test::PlatformGuard guard(p);
    sim::VirtualHandset* handset = Plug(Profile("keyed"));
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), GetParam().status);
    EXPECT_EQ(LaneAt(0).hConnection, nullptr);
    EXPECT_EQ(AttemptLines(), kFiveFailedAttempts);
    EXPECT_EQ(handset->State().connectAttempts, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyMismatch,
    ::testing::Values(MismatchCase{"OtherSlaKey", Mismatch::kOtherSlaKey, lst::kSlaFailed},
                      MismatchCase{"AuthFileOfOtherKey", Mismatch::kAuthFileOfOtherKey,
                                   lst::kAuthMismatch}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(ConnectFaults, FileThatIsNotADaFileIsRefusedAndTheConnectNeverReachesTheHandset) {
    const std::string bogus = m_dir.Write("bogus_DA.bin", std::string(4096, 'D'));
    FtlDaHandle fresh = nullptr;
    ASSERT_EQ(m_flash->FTL_CreateDAHandle(&fresh), 0);
    EXPECT_EQ(m_flash->FTL_LoadDAFile(fresh, bogus.c_str(), 1, 0), fst::kBadDaFile);
    EXPECT_FALSE(LoadDaFile(fresh, bogus, false, false));
    EXPECT_EQ(m_prompt.Messages(),
              (std::vector<std::string>{"\"" + bogus + "\" is not a valid DA format!"}));

    // The product's chip takes the second DA handle: the unloaded one.
    g_hDA6589 = fresh;
    sim::VirtualHandset* handset = Plug(Profile("waiting for a DA"));
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), fst::kDaNotReady);
    EXPECT_EQ(AttemptLines(), kFiveFailedAttempts);
    EXPECT_EQ(handset->State().connectAttempts, 0u);
}

TEST_F(ConnectFaults, UnplugDuringTheDaDownloadEndsWithThePortGone) {
    sim::HandsetProfile profile = Profile("unplugged in DA");
    profile.faults.unplugAfterBytes = m_daFileSize / 2;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), fst::kPortBusy);
    EXPECT_EQ(LaneAt(0).hConnection, nullptr);
    EXPECT_EQ(AttemptLines(), kFiveFailedAttempts);
    EXPECT_EQ(handset->State().connectAttempts, 1u);
    EXPECT_EQ(LaneAt(0).strStatus.Get().rfind("Download DA now...", 0), 0u)
        << LaneAt(0).strStatus.Get();
    ASSERT_TRUE(handset->WaitGone(10000));
    EXPECT_EQ(handset->State().endReason, "link lost");
    EXPECT_TRUE(RegistryFiles().empty());
}

TEST_F(ConnectFaults, UnplugDuringAReadbackFailsTheReadWithTheLinkLost) {
    sim::HandsetProfile profile = Profile("unplugged in readback");
    profile.faults.unplugAfterBytes = m_daFileSize + (1 << 20);
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    std::vector<uint8_t> large(4 << 20);
    EXPECT_EQ(ReadWithLargeItem(large, 0x2000000), lst::kDaLinkLost);
    ASSERT_TRUE(handset->WaitGone(10000));
    EXPECT_EQ(handset->State().endReason, "link lost");
    EXPECT_TRUE(RegistryFiles().empty());
    // The failure end's disconnect returns at once on a handset that is gone.
    EXPECT_EQ(m_flash->FTL_DisconnectTarget(&LaneAt(0).hConnection), 0);
}

// A byte flipped on the line is caught by the frame checks and the frame
// sent again: the connect succeeds at its first attempt and the data read
// is the handset's.
struct FlipCase {
    const char* name;
    bool incoming;  // host to handset (the DA download) or back (the readback)
    bool inReadback;
};

class CorruptedFrame : public ConnectFaults, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(CorruptedFrame, IsResentAndTheDataIsRight) {
    sim::HandsetProfile profile = Profile("flipping");
    profile.faults.flipIncoming = GetParam().incoming;
    profile.faults.flipByteAt = GetParam().inReadback ? 512 * 1024 : m_daFileSize / 2;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    EXPECT_TRUE(AttemptLines().empty());
    std::vector<uint8_t> large(2 << 20);
    ASSERT_EQ(ReadWithLargeItem(large, 0x1000000), 0);
    EXPECT_EQ(large, FlashBytes(*handset, 0x1000000, large.size()));
    EXPECT_EQ(std::vector<uint8_t>(LaneAt(0).pInfoBlock, LaneAt(0).pInfoBlock + kInfoBlockLen),
              sim::BuildInfoBlock(profile));
}

INSTANTIATE_TEST_SUITE_P(Line, CorruptedFrame,
                         ::testing::Values(FlipCase{"InTheDaDownload", true, false},
                                           FlipCase{"InTheReadbackReply", false, true}),
                         [](const ::testing::TestParamInfo<FlipCase>& info) {
                             return std::string(info.param.name);
                         });

// A line that stays bad from the host to the handset once the DA runs: the
// library gives up with 3020, whose text does not blame the DA (the frames
// that broke were the host's).
TEST_F(ConnectFaults, PersistentCorruptionFromTheHostEndsWith3020) {
    // How many bytes a clean connect sends, to start the fault right after it.
    sim::VirtualHandset* clean = Plug(Profile("clean"));
    ASSERT_NE(clean, nullptr);
    ASSERT_EQ(ConnectLane(0, clean->State().comNumber), 0);
    const uint64_t afterConnect = clean->BytesFromHost();
    m_flash->FTL_DisconnectTarget(&LaneAt(0).hConnection);
    UnplugAll();

    sim::HandsetProfile profile = Profile("bad-line");
    profile.faults.corruptFromHostAfter = afterConnect;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    std::vector<uint8_t> large(64 * 1024);
    EXPECT_EQ(ReadWithLargeItem(large, 0x1000000), lst::kDaLinkCorrupt);
    const std::string message = m_flash->FTL_GetStatusText(lst::kDaLinkCorrupt);
    EXPECT_NE(message.find("corrupted"), std::string::npos) << message;
    EXPECT_EQ(message.find("from the DA"), std::string::npos) << message;
    EXPECT_NE(message.find("either direction"), std::string::npos) << message;
}

TEST_F(ConnectFaults, GarbageOnTheLineBeforeTheHandshakeIsSkipped) {
    sim::VirtualHandset* handset = Plug(Profile("noisy"));
    ASSERT_NE(handset, nullptr);
    // Noise, a frame start cut short, and a header that promises a payload
    // that never comes.
    std::vector<uint8_t> garbage;
    for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<uint8_t>(i * 37 + 11));
    garbage.insert(garbage.end(), {'P', 'L', 'N', 'K', 0x01});
    uint8_t header[link::kHeaderSize];
    link::EncodeHeader(link::FrameHeader{0x01, 0, 7, 4096}, header);
    garbage.insert(garbage.end(), header, header + sizeof header);
    garbage.insert(garbage.end(), 100, 0xA5);
    const int fd = ::open(handset->State().devicePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);

    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    EXPECT_TRUE(AttemptLines().empty());
    uint32_t millivolts = 0;
    EXPECT_EQ(m_flash->FTL_GetBatteryVoltage(LaneAt(0).hConnection, 0, &millivolts), 0);
}

// Stop pressed while the lane answers the security challenge.
class StoppingSla : public SlaLibrary {
  public:
    explicit StoppingSla(SlaLibrary& real) : m_real(real) {}
    int SlaEntry1(uint32_t arg, const uint8_t* challenge, uint32_t challengeLen, uint8_t** answer,
                  uint32_t* answerLen) override {
        StopSlot(0);
        return m_real.SlaEntry1(arg, challenge, challengeLen, answer, answerLen);
    }
    int SlaEntry2(uint32_t arg, uint8_t* answer) override { return m_real.SlaEntry2(arg, answer); }

  private:
    SlaLibrary& m_real;
};

TEST_F(ConnectFaults, StopDuringTheConnectEndsItWithoutAConnection) {
    StoppingSla stopping(*m_sla);
    Platform p = m_platform;
    p.sla = &stopping;
    test::PlatformGuard guard(p);
    sim::VirtualHandset* handset = Plug(Profile("stopped"));
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), fst::kTimeout);
    EXPECT_EQ(LaneAt(0).hConnection, nullptr);
    // Later attempts see the stop before they open the port.
    EXPECT_EQ(handset->State().connectAttempts, 1u);
    // The port is free for the next lane.
    LaneAt(0).nStopSignal = 0;
    Platform real = m_platform;
    test::PlatformGuard back(real);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), 0);
}

// A handset that never answers within the library's wait.
class SilentHandset : public ConnectFaults {
  protected:
    void ConfigureLink(flashlib::LinkConfig& link) override {
        link.replyTimeoutMs = 300;
        link.retries = 1;
        link.handshakeAttempts = 2;
    }
};

TEST_F(SilentHandset, NeverAnsweredGivesFiveAttemptsAndTheLibrarysStatus) {
    sim::HandsetProfile profile = Profile("silent");
    profile.faults.responseDelayMs = 60000;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(ConnectLane(0, handset->State().comNumber), fst::kTimeout);
    EXPECT_EQ(LaneAt(0).hConnection, nullptr);
    EXPECT_EQ(AttemptLines(), kFiveFailedAttempts);
}

}  // namespace
}  // namespace pelmo::integration
