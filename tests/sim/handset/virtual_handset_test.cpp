// Virtual handsets driven directly through link/, as the flash library does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handset_fixture.h"
#include "link/link_status.h"
#include "sim/handset/handset_server.h"

namespace pelmo::sim::testing {
namespace {

namespace status = link::status;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 9));
    return v;
}

int Download(link::HostChannel& ch, const std::string& name, uint64_t address,
             const std::vector<uint8_t>& image) {
    return ch.DownloadRegion(name, address, image.size(),
                             [&](uint64_t off, std::span<uint8_t> out) {
                                 std::memcpy(out.data(), image.data() + off, out.size());
                                 return 0;
                             },
                             {});
}

std::vector<uint8_t> FlashBytes(const VirtualHandset& h, uint64_t address, size_t length) {
    std::vector<uint8_t> out(length);
    EXPECT_TRUE(h.flash().Read(address, out));
    return out;
}

using VirtualHandsetTest = HandsetTest;

TEST_F(VirtualHandsetTest, PlugRegistersAndUnplugRemoves) {
    VirtualHandset& h = Plug(Profile());
    auto entries = Registry();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].hardwareId, kHardwareIdBrom);
    EXPECT_EQ(entries[0].devicePath, h.State().devicePath);
    EXPECT_NE(entries[0].comNumber, 0);
    const std::string suffix = "(COM" + std::to_string(entries[0].comNumber) + ")";
    EXPECT_TRUE(entries[0].friendlyName.ends_with(suffix)) << entries[0].friendlyName;

    VirtualHandset& e = Plug(Profile(R"({"emergency": true, "com_number": 42})"));
    entries = Registry();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].comNumber, 42);
    EXPECT_EQ(entries[1].hardwareId, kHardwareIdEmergency);

    h.Unplug();
    e.Unplug();
    EXPECT_TRUE(Registry().empty());
    EXPECT_TRUE(h.WaitGone(0));
}

TEST_F(VirtualHandsetTest, ConnectRefusedTwiceThenAccepted) {
    VirtualHandset& h = Plug(Profile(R"({"faults": {"refuse_connects": 2}})"));
    HostEnd host;
    EXPECT_EQ(Connect(host, h, 2), status::kBromRefused);
    EXPECT_EQ(Connect(host, h, 1), 0);
    EXPECT_EQ(h.State().connectAttempts, 3u);
    link::ConnectInfoRsp info;
    ASSERT_EQ(host.channel().Call(link::ConnectInfoCmd{}, info), 0);
    EXPECT_EQ(info.chipName, "MT6589");
    EXPECT_EQ(info.daVersionMajor, 3u);
    EXPECT_EQ(info.daVersionMinor, 3001u);
    EXPECT_EQ(info.emmcUserSize, 0x10000000u);
    EXPECT_EQ(info.emmcPartSize[0], 4u << 20);
    link::DaInfoRsp da;
    ASSERT_EQ(host.channel().Call(link::DaInfoCmd{}, da), 0);
    EXPECT_EQ(da.version, "3.3001.2013.0");
}

TEST_F(VirtualHandsetTest, SecurityFailures) {
    VirtualHandset& h = Plug(Profile());
    TestKey other;
    HostEnd host;
    EXPECT_EQ(Connect(host, h, 1, &other), status::kSlaFailed);
    EXPECT_EQ(Connect(host, h, 1, nullptr, other.KeyId()), status::kAuthMismatch);
    // Commands of the DA are refused before it runs.
    link::BatteryRsp battery;
    EXPECT_EQ(host.channel().Call(link::BatteryCmd{}, battery), status::kDaNotReady);
}

TEST_F(VirtualHandsetTest, DamagedDaFilesAreRefused) {
    VirtualHandset& h = Plug(Profile());
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"magic", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
        {"format_version", [](std::vector<uint8_t>& f) { f[8] = 2; }},
        {"payload_crc", [](std::vector<uint8_t>& f) { f[100] ^= 1; }},
        {"length_field", [](std::vector<uint8_t>& f) { f[44] ^= 1; }},
        {"version_text", [](std::vector<uint8_t>& f) { f[12] = 'v'; }},
        {"truncated", [](std::vector<uint8_t>& f) { f.resize(40); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> da = MakeDaFile("3.3001.2013.0", 3000);
        c.damage(da);
        HostEnd host;
        EXPECT_EQ(Connect(host, h, 1, nullptr, {}, da), status::kDaDownloadFailed) << c.name;
    }
}

class ConnectedTest : public HandsetTest {
  protected:
    void Start(const std::string& extra = "{}") {
        handset_ = &Plug(Profile(extra));
        ASSERT_EQ(Connect(host_, *handset_), 0);
    }
    link::HostChannel& ch() { return host_.channel(); }
    VirtualHandset* handset_ = nullptr;
    HostEnd host_;
};

TEST_F(ConnectedTest, ReadsIdentityInformationBlockAndBattery) {
    Start();
    link::BatteryRsp battery;
    ASSERT_EQ(ch().Call(link::BatteryCmd{}, battery), 0);
    EXPECT_EQ(battery.millivolts, 3900u);

    std::vector<uint8_t> block(4096), second(512);
    ASSERT_EQ(ch().Readback(0x100000, 4096, block, {}), 0);
    EXPECT_EQ(block, BuildInfoBlock(handset_->profile()));
    ASSERT_EQ(ch().Readback(0x100000 + 0x200000, 512, second, {}), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second.data())), "ROOTING-MARKER!!");

    for (uint32_t position : {0xFFFF0200u, 0xFFFF0158u}) {
        ASSERT_EQ(ch().Call(link::SetReadPositionCmd{position}), 0);
        link::IdBlockRsp id;
        ASSERT_EQ(ch().Call(link::ReadIdBlockCmd{16}, id), 0);
        EXPECT_EQ(id.bytes, PackImei("351234567890123"));
    }
    ASSERT_EQ(ch().Call(link::SetReadPositionCmd{0x1234}), 0);
    link::IdBlockRsp id;
    EXPECT_EQ(ch().Call(link::ReadIdBlockCmd{16}, id), status::kBadRange);
}

TEST_F(ConnectedTest, WriteFormatAndDownloadLandInFlash) {
    Start();
    // A region that spans several chunks and ends off a chunk boundary.
    const std::vector<uint8_t> image = Pattern(5 * 1024 * 1024 + 77, 1);
    link::ChecksumRsp sum;
    ASSERT_EQ(ch().DownloadRegion(
                  "ANDROID", 0x800000, image.size(),
                  [&](uint64_t off, std::span<uint8_t> out) {
                      std::memcpy(out.data(), image.data() + off, out.size());
                      return 0;
                  },
                  {}, &sum),
              0);
    EXPECT_EQ(sum.length, image.size());
    EXPECT_EQ(FlashBytes(*handset_, 0x800000, image.size()), image);

    const std::vector<uint8_t> info = Pattern(4096, 9);
    ASSERT_EQ(ch().WriteMemory(0x100000, info), 0);
    EXPECT_EQ(FlashBytes(*handset_, 0x100000, 4096), info);

    uint64_t lastDone = 0;
    link::FormatRsp formatted;
    ASSERT_EQ(ch().Format({0x800000, 200ull << 20}, formatted,
                          [&](const link::FormatProgressRsp& p) { lastDone = p.done; }),
              0);
    EXPECT_EQ(formatted.formattedBytes, 200ull << 20);
    EXPECT_GT(lastDone, 0u);
    EXPECT_EQ(FlashBytes(*handset_, 0x800000, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(FlashBytes(*handset_, 0x100000, 4096), info);  // outside the range
}

// Runs of fill the host does not send are written by the handset over what
// was there before, and the read-back checksum covers them.
TEST_F(ConnectedTest, FillRunsAreWrittenByTheHandset) {
    Start();
    ASSERT_EQ(Download(ch(), "ANDROID", 0x800000, Pattern(3 << 20, 10)), 0);
    std::vector<uint8_t> image = Pattern(3 << 20, 11);
    std::memset(image.data() + 1000, 0xFF, 1 << 20);
    std::memset(image.data() + (2 << 20) + 3, 0x00, 200 * 1024);
    ASSERT_EQ(Download(ch(), "ANDROID", 0x800000, image), 0);
    EXPECT_EQ(FlashBytes(*handset_, 0x800000, image.size()), image);
}

// The block digests are those of what the flash holds, whether a block was
// written whole, in part (its first half a hole), never, or erased again by a
// format; the last block of the range is short.
TEST_F(ConnectedTest, BlockDigestsAreThoseOfTheFlash) {
    Start();
    constexpr uint64_t kBlock = link::kDigestBlockSize;
    constexpr uint64_t kAt = 0x800000;
    ASSERT_EQ(Download(ch(), "ANDROID", kAt + kBlock, Pattern(kBlock, 3)), 0);
    ASSERT_EQ(Download(ch(), "ANDROID", kAt + 2 * kBlock + kBlock / 2, Pattern(kBlock / 2, 4)), 0);
    ASSERT_EQ(Download(ch(), "ANDROID", kAt + 4 * kBlock, Pattern(kBlock, 5)), 0);
    link::FormatRsp formatted;
    ASSERT_EQ(ch().Format({kAt + 4 * kBlock, kBlock}, formatted, {}), 0);
    const uint64_t length = 5 * kBlock + 777;
    std::vector<link::BlockDigest> held;
    ASSERT_EQ(ch().BlockDigests(kAt, length, held), 0);
    ASSERT_EQ(held.size(), 6u);
    for (size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const uint64_t n = std::min(kBlock, length - i * kBlock);
        const link::Digest flash = link::DigestOf(FlashBytes(*handset_, kAt + i * kBlock, n));
        EXPECT_EQ(held[i].crc32, flash.crc32);
        EXPECT_EQ(held[i].sha256, flash.sha256);
    }
}

TEST_F(ConnectedTest, RangesOutsideTheUserAreaAreRefused) {
    Start();
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(ch().Readback(0x10000000 - 100, 4096, buffer, {}), status::kBadRange);
    EXPECT_EQ(ch().WriteMemory(~0ull - 10, buffer), status::kBadRange);
    link::FormatRsp formatted;
    EXPECT_EQ(ch().Format({0, 0x10000001}, formatted, {}), status::kBadRange);
    EXPECT_EQ(Download(ch(), "BIG", 0x10000000, buffer), status::kBadRange);
    // The connection is still good afterwards.
    link::BatteryRsp battery;
    EXPECT_EQ(ch().Call(link::BatteryCmd{}, battery), 0);
}

TEST_F(ConnectedTest, FailedWritesAreReported) {
    Start(R"({"faults": {"fail_write_region": "SYSTEM", "fail_write_address": "0x3000000"}})");
    EXPECT_EQ(Download(ch(), "SYSTEM", 0x800000, Pattern(300000, 2)), status::kFlashWriteFailed);
    EXPECT_EQ(ch().WriteMemory(0x3000000 - 100, Pattern(4096, 3)), status::kFlashWriteFailed);
    EXPECT_EQ(Download(ch(), "BOOT", 0x3000000 - 100, std::vector<uint8_t>(1 << 20, 0xFF)),
              status::kFlashWriteFailed);
    EXPECT_EQ(Download(ch(), "BOOT", 0x800000, Pattern(300000, 4)), 0);
}

TEST_F(ConnectedTest, FlippedBytesInEitherDirectionAreRetried) {
    Start(R"({"faults": {"flip_byte_at": 400000}})");
    const std::vector<uint8_t> image = Pattern(1 << 20, 5);
    ASSERT_EQ(Download(ch(), "ANDROID", 0, image), 0);
    EXPECT_EQ(FlashBytes(*handset_, 0, image.size()), image);
}

TEST_F(ConnectedTest, FlippedByteTowardsTheHostIsRetried) {
    Start(R"({"faults": {"flip_byte_at": 300000, "flip_direction": "to_host"}})");
    const std::vector<uint8_t> image = Pattern(1 << 20, 6);
    ASSERT_EQ(Download(ch(), "ANDROID", 0, image), 0);
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(ch().Readback(0, image.size(), back, {}), 0);
    EXPECT_EQ(back, image);
}

TEST_F(ConnectedTest, HighSpeedSwitchReEnumerates) {
    Start();
    const auto before = Registry();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(ch().Call(link::HighSpeedCmd{1}), 0);
    ASSERT_TRUE(handset_->WaitForPort(kHardwareIdHighSpeed, 5000));
    const auto after = Registry();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].hardwareId, kHardwareIdHighSpeed);
    EXPECT_NE(after[0].devicePath, before[0].devicePath);
    EXPECT_EQ(after[0].comNumber, handset_->State().comNumber);

    // The DA session goes on over the new port.
    HostEnd fast;
    ASSERT_TRUE(fast.Open(after[0].devicePath));
    fast.channel().SetStage(link::Stage::kDa);
    ASSERT_EQ(fast.channel().Handshake(), 0);
    link::BatteryRsp battery;
    EXPECT_EQ(fast.channel().Call(link::BatteryCmd{}, battery), 0);
    EXPECT_EQ(Download(fast.channel(), "ANDROID", 0, Pattern(100000, 7)), 0);
}

TEST_F(ConnectedTest, HighSpeedPortThatNeverComesUp) {
    Start(R"({"faults": {"no_high_speed": true}})");
    ASSERT_EQ(ch().Call(link::HighSpeedCmd{1}), 0);
    EXPECT_FALSE(handset_->WaitForPort(kHardwareIdHighSpeed, 1000));
    EXPECT_TRUE(handset_->WaitGone(1000));
    EXPECT_TRUE(Registry().empty());
}

TEST_F(ConnectedTest, RebootUnplugs) {
    Start();
    ASSERT_EQ(ch().Call(link::RebootCmd{50}), 0);
    ASSERT_TRUE(handset_->WaitGone(5000));
    EXPECT_EQ(handset_->State().endReason, "rebooted");
    EXPECT_TRUE(Registry().empty());
    // The flash stays readable for comparison.
    EXPECT_EQ(FlashBytes(*handset_, 0x100000, 4096), BuildInfoBlock(handset_->profile()));
}

TEST_F(ConnectedTest, DisconnectEndsTheSessionButNotThePort) {
    Start();
    ASSERT_EQ(ch().Call(link::DisconnectCmd{}), 0);
    link::BatteryRsp battery;
    EXPECT_EQ(ch().Call(link::BatteryCmd{}, battery), status::kDaNotReady);
    EXPECT_EQ(Registry().size(), 1u);
    HostEnd again;
    EXPECT_EQ(Connect(again, *handset_), 0);
}

TEST_F(ConnectedTest, UnplugInTheMiddleOfADownload) {
    Start(R"({"faults": {"unplug_after_bytes": 1000000}})");
    EXPECT_EQ(Download(ch(), "ANDROID", 0, Pattern(4 << 20, 8)), status::kDaLinkLost);
    EXPECT_TRUE(handset_->WaitGone(2000));
    EXPECT_TRUE(Registry().empty());
}

TEST_F(ConnectedTest, UnplugFromOutsideDuringAReadback) {
    Start(R"({"link_rate": 2000000})");
    std::vector<uint8_t> buffer(8 << 20);
    int rc = 0;
    std::thread reader([&] { rc = ch().Readback(0, buffer.size(), buffer, {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handset_->Unplug();
    reader.join();
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(Registry().empty());
}

TEST_F(ConnectedTest, StoppedDownloadDoesNotBlockTheNextHandshake) {
    Start(R"({"link_rate": 4000000})");
    const std::vector<uint8_t> image = Pattern(8 << 20, 10);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        host_.stop() = link::kStopSignal;
    });
    EXPECT_EQ(Download(ch(), "ANDROID", 0, image), status::kTimeout);
    stopper.join();
    // The handset is still inside the transfer; a new handshake ends it.
    host_.stop() = 0;
    EXPECT_EQ(ch().Handshake(), 0);
    link::BatteryRsp battery;
    EXPECT_EQ(ch().Call(link::BatteryCmd{}, battery), 0);
}

TEST_F(VirtualHandsetTest, StopFlagEndsAWaitForASlowHandset) {
    VirtualHandset& h = Plug(Profile(R"({"faults": {"response_delay_ms": 20000}})"));
    HostEnd host;
    ASSERT_TRUE(host.Open(h.State().devicePath));
    host.channel().params().replyTimeoutMs = 60000;
    ASSERT_EQ(host.channel().Handshake(), 0);  // answered without the delay
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        host.stop() = link::kStopSignal;
    });
    link::BromStartRsp brom;
    EXPECT_EQ(host.channel().BromStart(1, brom), status::kTimeout);
    stopper.join();
}

TEST_F(VirtualHandsetTest, SlowAnswersStillConnect) {
    VirtualHandset& h = Plug(Profile(R"({"faults": {"response_delay_ms": 150}})"));
    HostEnd host;
    EXPECT_EQ(Connect(host, h), 0);
}

TEST_F(VirtualHandsetTest, GarbageBeforeTheHandshake) {
    VirtualHandset& h = Plug(Profile());
    HostEnd host;
    ASSERT_TRUE(host.Open(h.State().devicePath));
    const char junk[] = "\xfe\xfe\xfePLNK garbage \x00\x01PL";
    ASSERT_EQ(::write(host.fd(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    EXPECT_EQ(Connect(host, h), 0);
}

TEST_F(VirtualHandsetTest, ServerCommands) {
    const std::string profilePath = dir_ + "/p.json";
    {
        std::ofstream(profilePath) << R"({"sla_public_key": "sla_public.pem", "name": "one",
                                          "emmc": {"user": 67108864}})";
    }
    std::string com;
    {
        HandsetServer server({registry_, work_});
        std::string answer = server.Handle("plug " + profilePath);
        ASSERT_EQ(answer.rfind("ok COM", 0), 0u) << answer;
        com = answer.substr(3, answer.size() - 4);
        EXPECT_NE(server.Handle("list").find(com + " " + kHardwareIdBrom), std::string::npos);
        EXPECT_EQ(server.Handle("backing " + com).rfind("ok " + work_, 0), 0u);
        EXPECT_EQ(server.Handle("plug /missing.json").rfind("error", 0), 0u);
        EXPECT_EQ(server.Handle("unplug COMx").rfind("error", 0), 0u);
        EXPECT_EQ(server.Handle("fly").rfind("error", 0), 0u);
        EXPECT_EQ(Registry().size(), 1u);
        EXPECT_EQ(server.Handle("unplug " + com), "ok\n");
        EXPECT_TRUE(Registry().empty());
        EXPECT_EQ(server.Handle("unplug " + com).rfind("error", 0), 0u);
        EXPECT_EQ(server.Handle("plug " + profilePath).rfind("ok COM", 0), 0u);
    }
    // Ending the server removes what it registered and its temporary files.
    EXPECT_TRUE(Registry().empty());
    EXPECT_TRUE(std::filesystem::is_empty(work_));
}

TEST(ControlSocketPeer, OnlyTheServersOwnUserMayCommand) {
    EXPECT_TRUE(PeerMayCommand(1000, 1000));
    EXPECT_FALSE(PeerMayCommand(1001, 1000));
    EXPECT_FALSE(PeerMayCommand(0, 1000));  // not even root
    EXPECT_FALSE(PeerMayCommand(1000, 0));
}

// A client of another uid, even with the socket's mode loosened, is refused
// by the peer check. Becoming another user needs root; elsewhere the check
// is covered by PeerMayCommand above.
TEST_F(VirtualHandsetTest, ControlSocketRefusesAPeerOfAnotherUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    const std::string socketPath = dir_ + "/control.sock";
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    HandsetServer server({registry_, work_});
    std::atomic<bool> stop{false};
    std::string serveError;
    std::thread serving([&] { server.Serve(socketPath, stop, serveError); });
    for (int i = 0; i < 500 && !std::filesystem::exists(socketPath); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(socketPath));
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only: no allocation after fork in a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(4);
        // The server may refuse and close before the command is sent: the
        // answer is still there to read, and no SIGPIPE ends the child.
        static const char kLine[] = "shutdown\n";
        if (::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE) ::_exit(5);
        char answer[128] = {};
        ssize_t got = ::read(fd, answer, sizeof answer - 1);
        ::_exit(got > 6 && std::strncmp(answer, "error ", 6) == 0 ? 0 : 6);
    }
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "3/4/5: set-up, 6: the command was taken";

    // The server still runs and takes its own user's commands.
    std::string answer, error;
    ASSERT_TRUE(SendCommand(socketPath, "list", answer, error)) << error;
    EXPECT_EQ(answer, "ok\n");
    stop = true;
    serving.join();
}

}  // namespace
}  // namespace pelmo::sim::testing
