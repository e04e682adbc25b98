// Both channel ends over a real pseudo-terminal pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "faulty_transport.h"
#include "link/device_channel.h"
#include "link/host_channel.h"

namespace pelmo::link {
namespace {

// Connects a HostChannel to a scripted device over a raw pseudo-terminal and checks that calls and
// bulk transfers survive a bad line. ScriptedDevice serves commands on its own thread from a
// memory buffer, while the fixture acts as host on the test thread. Both sides send through a
// FaultyTransport, whose faults are placed by stream index, counted from written() just before the
// exchange under test. The last tests drive a bare Transport without a device, to check stopping,
// timeouts, resynchronisation and hangup.
class PtyPair {
  public:
    PtyPair() {
        // device_ receives the master side and host_ the slave side, so closing device_ hangs up
        // the terminal that the host is reading.
        EXPECT_EQ(::openpty(&device_, &host_, nullptr, nullptr, nullptr), 0);
        // Without raw mode the terminal layer would echo input, translate line ends and act on
        // control bytes, which would corrupt binary frames.
        for (int fd : {device_, host_}) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~PtyPair() {
        CloseDevice();
        if (host_ >= 0) ::close(host_);
    }
    // Resetting the descriptor to -1 lets a test close the device early without the destructor
    // closing the same number a second time.
    void CloseDevice() {
        if (device_ >= 0) ::close(device_);
        device_ = -1;
    }
    int device() const { return device_; }
    int host() const { return host_; }

  private:
    int device_ = -1;
    int host_ = -1;
};

// A small device: battery, download into memory, readback from memory.
class ScriptedDevice {
  public:
    // The thread starts in the body, once every member it uses exists. stop_ is declared first
    // because the transport keeps its address.
    explicit ScriptedDevice(int fd) : transport_(fd, &stop_), channel_(transport_) {
        thread_ = std::thread([this] { Run(); });
    }
    // The thread must be joined before the members it uses are destroyed. NextCommand is given 50
    // ms per wait, so the loop looks at the flag again soon even on an idle line.
    ~ScriptedDevice() {
        stop_ = kStopSignal;
        thread_.join();
    }
    FaultyTransport& transport() { return transport_; }
    // Run holds the lock for as long as it serves a command, so this waits for a command in
    // progress and then returns a copy of the finished region.
    std::vector<uint8_t> memory() {
        std::lock_guard<std::mutex> lock(memoryLock_);
        return memory_;
    }
    int batteryCalls() const { return batteryCalls_; }

  private:
    void Run() {
        // Same chunk size and timeout as the host side sets in Params().
        BulkParams bulk;
        bulk.chunk = 64 * 1024;
        bulk.timeoutMs = 300;
        while (stop_ != kStopSignal) {
            Frame f;
            if (channel_.NextCommand(f, 50) != LinkError::kOk) continue;
            // Taken only after a command has arrived, so an idle device does not block memory().
            std::lock_guard<std::mutex> lock(memoryLock_);
            switch (static_cast<MsgType>(f.header.type)) {
                case MsgType::kBatteryCmd:
                    // Counts commands that reach this loop, which lets tests tell a repeated reply
                    // from a command that ran twice.
                    ++batteryCalls_;
                    channel_.Reply(BatteryRsp{3700});
                    break;
                case MsgType::kDownloadBeginCmd: {
                    DownloadBeginCmd cmd;
                    DownloadBeginCmd::Decode(f.payload, cmd);
                    channel_.Reply(StatusRsp{0});
                    // Sized before any data arrives, because both callbacks below write at an
                    // offset without checking it. The first stores literal bytes, the second
                    // expands a fill run.
                    memory_.assign(cmd.length, 0);
                    int32_t abort = 0;
                    channel_.ReceiveBulk(
                        cmd.length,
                        [&](uint64_t off, std::span<const uint8_t> d) {
                            std::memcpy(memory_.data() + off, d.data(), d.size());
                            return 0;
                        },
                        bulk, &abort,
                        [&](uint64_t off, uint64_t length, uint8_t value) {
                            std::memset(memory_.data() + off, value, length);
                            return 0;
                        });
                    break;
                }
                case MsgType::kDownloadEndCmd: {
                    // Taken over the stored memory rather than the incoming stream, so the
                    // checksum describes what really landed.
                    Digest d = DigestOf(memory_);
                    channel_.Reply(ChecksumRsp{d.length, d.crc32, d.sha256});
                    break;
                }
                case MsgType::kReadbackCmd: {
                    ReadbackCmd cmd;
                    ReadbackCmd::Decode(f.payload, cmd);
                    channel_.Reply(StatusRsp{0});
                    int32_t abort = 0;
                    LinkError e = channel_.SendBulk(
                        cmd.length,
                        [&](uint64_t off, std::span<uint8_t> out) {
                            // The address is used as an index into memory_, so a test has to
                            // download at least address + length bytes before it reads back.
                            std::memcpy(out.data(), memory_.data() + cmd.address + off, out.size());
                            return 0;
                        },
                        bulk, &abort);
                    // The checksum follows only a completed transfer; after a failed one the
                    // device sends nothing more for this command.
                    if (e == LinkError::kOk) {
                        Digest d = DigestOf({memory_.data() + cmd.address, cmd.length});
                        channel_.Reply(ChecksumRsp{d.length, d.crc32, d.sha256});
                    }
                    break;
                }
                default:
                    channel_.Reply(StatusRsp{status::kDaNotReady});
            }
        }
    }

    std::atomic<int32_t> stop_{0};
    FaultyTransport transport_;
    DeviceChannel channel_;
    std::mutex memoryLock_;  // held by the device thread while it serves
    std::vector<uint8_t> memory_;
    std::atomic<int> batteryCalls_{0};
    std::thread thread_;
};

class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() : host_(pty_.host(), &stop_), device_(pty_.device()), channel_(host_, Params()) {
        channel_.SetStage(Stage::kDa);
    }
    // Each lost frame costs a wait, so the timeouts are kept at 300 ms to let the fault tests
    // finish quickly.
    static ChannelParams Params() {
        ChannelParams p;
        p.replyTimeoutMs = 300;
        p.retries = 3;
        p.bulk.chunk = 64 * 1024;
        p.bulk.timeoutMs = 300;
        return p;
    }
    // Adjacent bytes always differ, so the pattern itself contains no fill runs. The low part
    // repeats every 256 bytes; the shift adds one every 2048, so neighbouring 64 KiB chunks differ
    // too: the first starts with 0, the second with 65536 >> 11 = 32.
    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
        return v;
    }
    // The source callback copies by offset and keeps no position, so a chunk can be asked for
    // again when it has to be resent.
    int Download(const std::vector<uint8_t>& image) {
        return channel_.DownloadRegion("ANDROID", 0, image.size(),
                                       [&](uint64_t off, std::span<uint8_t> out) {
                                           std::memcpy(out.data(), image.data() + off, out.size());
                                           return 0;
                                       },
                                       {});
    }

    // Declaration order matters: the transports use stop_ and the descriptors of pty_, and
    // channel_ uses host_. Destruction runs backwards, so the device thread is joined before the
    // descriptors close.
    std::atomic<int32_t> stop_{0};
    PtyPair pty_;
    FaultyTransport host_;
    ScriptedDevice device_;
    HostChannel channel_;
};

TEST_F(ChannelTest, HandshakeAndCall) {
    ASSERT_EQ(channel_.Handshake(), 0);
    BatteryRsp battery;
    ASSERT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
    EXPECT_EQ(battery.millivolts, 3700u);
}

TEST_F(ChannelTest, HandshakeSkipsGarbageOnTheLine) {
    const uint8_t junk[] = {'P', 'L', 'N', 'K', 0xFF, 0x00, 0x13, 'x', 'y', 'P', 'L'};
    // Bytes written to one end arrive at the other, so the two writes put garbage in front of both
    // the host and the device.
    ASSERT_EQ(::write(pty_.device(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    ASSERT_EQ(::write(pty_.host(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    ASSERT_EQ(channel_.Handshake(), 0);
    BatteryRsp battery;
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
}

TEST_F(ChannelTest, CorruptedCommandIsNakedAndResent) {
    ASSERT_EQ(channel_.Handshake(), 0);
    // The host is idle, so written() is the index of the first byte of the next frame and the
    // offset counts from that frame's start.
    host_.FlipAt(host_.written() + kHeaderSize - 2);  // inside the header CRC
    BatteryRsp battery;
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
    host_.FlipAt(host_.written() + kHeaderSize + 1);  // inside the payload CRC
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
    // One run per call: the damaged copies were never handed to the device loop.
    EXPECT_EQ(device_.batteryCalls(), 2);
}

TEST_F(ChannelTest, LostCommandIsResent) {
    ASSERT_EQ(channel_.Handshake(), 0);
    // A battery command has no payload, so kFrameOverhead bytes are the whole frame. The device
    // sees nothing it could reject, and only the host's reply timeout can trigger the resend.
    host_.DropAt(host_.written(), kFrameOverhead);
    BatteryRsp battery;
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
    EXPECT_EQ(battery.millivolts, 3700u);
}

TEST_F(ChannelTest, CorruptedReplyIsResentWithoutRunningTheCommandAgain) {
    ASSERT_EQ(channel_.Handshake(), 0);
    // The first byte after the header, which is in the reply's payload. The command itself arrived
    // intact, so the count must stay at 1 although the reply is sent twice.
    device_.transport().FlipAt(device_.transport().written() + kHeaderSize);
    BatteryRsp battery;
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), 0);
    EXPECT_EQ(battery.millivolts, 3700u);
    EXPECT_EQ(device_.batteryCalls(), 1);
}

// With the stop flag (the connect) and without it (after the connect, when
// large frames are written in blocking mode).
TEST_F(ChannelTest, DownloadAndReadbackSurviveDamagedAndLostChunks) {
    for (const bool watchStop : {true, false}) {
        SCOPED_TRACE(watchStop ? "stop flag watched" : "no stop flag");
        host_.SetStopFlag(watchStop ? &stop_ : nullptr);
        ASSERT_EQ(channel_.Handshake(), 0);
        const std::vector<uint8_t> image = Pattern(3 * 1024 * 1024 + 123);
        host_.FlipAt(host_.written() + 500 * 1024);
        host_.DropAt(host_.written() + 1500 * 1024, 70 * 1024);
        ASSERT_EQ(Download(image), 0);
        EXPECT_EQ(device_.memory(), image);

        device_.transport().FlipAt(device_.transport().written() + 200 * 1024);
        device_.transport().DropAt(device_.transport().written() + 2000 * 1024, 1000);
        std::vector<uint8_t> back(image.size());
        ASSERT_EQ(channel_.Readback(0, image.size(), back, {}), 0);
        EXPECT_EQ(back, image);
    }
}

// Long runs of fill travel as fill commands, also when chunks around them
// are damaged or lost, and the region lands byte for byte.
TEST_F(ChannelTest, DownloadSendsLongFillAsCommands) {
    ASSERT_EQ(channel_.Handshake(), 0);
    std::vector<uint8_t> image = Pattern(4 * 1024 * 1024);
    // The odd offset starts this run away from any chunk boundary; the next one starts on a
    // boundary. The third has the minimum length and ends with the image, and the fourth is one
    // byte too short to count as fill.
    std::memset(image.data() + 300 * 1024 + 5, 0xFF, 1024 * 1024);
    std::memset(image.data() + 2 * 1024 * 1024, 0x00, 100 * 1024);
    std::memset(image.data() + image.size() - kMinFillRun, 0xFF, kMinFillRun);
    std::memset(image.data() + 3 * 1024 * 1024, 0xFF, kMinFillRun - 1);  // sent
    const uint64_t fill = 1024 * 1024 + 100 * 1024 + kMinFillRun;
    const uint64_t before = host_.written();
    host_.FlipAt(before + 200 * 1024);
    host_.DropAt(before + 1500 * 1024, 70 * 1024);
    ASSERT_EQ(Download(image), 0);
    EXPECT_EQ(device_.memory(), image);
    // Fill is not on the line (resent chunks are, so only an upper bound).
    EXPECT_LT(host_.written() - before, image.size() - fill + 2 * 1024 * 1024);
    // Everything that is not fill must cross at least once. written() also counts the bytes that
    // DropAt swallowed.
    EXPECT_GE(host_.written() - before, image.size() - fill);
}

TEST_F(ChannelTest, LostFinalAcknowledgementIsRepeated) {
    ASSERT_EQ(channel_.Handshake(), 0);
    const std::vector<uint8_t> image = Pattern(100 * 1024);
    // The device's two acknowledgements are the last bytes before its
    // checksum reply; lose the second one.
    uint64_t ackSize = kFrameOverhead + 8;
    // 100 KiB makes two chunks, 64 and 36 KiB. The device first sends its status reply,
    // kFrameOverhead + 4 bytes, then the first acknowledgement of ackSize; skipping both puts the
    // drop exactly on the second. A change to either payload size moves this index.
    device_.transport().DropAt(device_.transport().written() + kFrameOverhead + 4 + ackSize,
                               ackSize);
    ASSERT_EQ(Download(image), 0);
    EXPECT_EQ(device_.memory(), image);
}

TEST_F(ChannelTest, SilentDeviceGivesTimeoutStatus) {
    ASSERT_EQ(channel_.Handshake(), 0);
    // The device still receives and runs commands; only its outgoing bytes vanish while its writes
    // appear to succeed.
    device_.transport().GoSilent();
    BatteryRsp battery;
    EXPECT_EQ(channel_.Call(BatteryCmd{}, battery), status::kTimeout);
    EXPECT_EQ(channel_.Handshake(2), status::kTimeout);
}

TEST_F(ChannelTest, UnknownCommandIsRefusedByTheDevice) {
    ASSERT_EQ(channel_.Handshake(), 0);
    Frame reply;
    // Run answers a type it has no case for with kDaNotReady, so kInvalidArgument shows that the
    // refusal happens before its switch.
    EXPECT_EQ(channel_.Exchange(0x3E, {}, MsgType::kStatusRsp, reply, {}),
              status::kInvalidArgument);
}

TEST(TransportTest, StopFlagEndsAWait) {
    PtyPair pty;
    std::atomic<int32_t> stop{0};
    Transport t(pty.host(), &stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = kStopSignal;
    });
    Frame f;
    // The limit is ten minutes, so a prompt return can only come from the flag. The 50 ms delay
    // makes it likely that the wait has already begun when the flag is set.
    EXPECT_EQ(t.Receive(f, 600000), LinkError::kStopped);
    stopper.join();
}

TEST(TransportTest, FrameCutShortDoesNotHideTheNextOne) {
    PtyPair pty;
    Transport t(pty.host());
    std::vector<uint8_t> cut, good;
    ASSERT_TRUE(EncodeFrame(0x80, 1, std::vector<uint8_t>(1000, 7), cut));
    // The intact header promises 1000 payload bytes but only 10 follow. A receiver that took the
    // next bytes as the missing payload would swallow the good frame.
    cut.resize(kHeaderSize + 10);  // the sender gave up here
    ASSERT_TRUE(EncodeFrame(0x41, 2, std::vector<uint8_t>{1, 2, 3, 4}, good));
    cut.insert(cut.end(), good.begin(), good.end());
    ASSERT_EQ(::write(pty.device(), cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
    Frame f;
    ASSERT_EQ(t.Receive(f, 5000), LinkError::kOk);
    EXPECT_EQ(f.header.seq, 2);
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(TransportTest, ReceiveTimesOut) {
    PtyPair pty;
    Transport t(pty.host());
    Frame f;
    // Both ends stay open, so silence has to be reported as a timeout and not as a closed line.
    EXPECT_EQ(t.Receive(f, 30), LinkError::kTimeout);
}

// Without a stop flag a large frame is written in blocking mode, still
// bounded by its timeout: a device that stops reading (at once or part-way)
// gives a timeout, one that goes away gives kClosed, and the transport reads
// without blocking afterwards.
TEST(TransportTest, LargeFrameToADeviceThatStopsReadingEnds) {
    struct Case {
        const char* name;
        size_t readFirst;
        bool closeDevice;
        LinkError want;
    };
    const Case cases[] = {
        {"never read", 0, false, LinkError::kTimeout},
        {"read part-way", 100 * 1024, false, LinkError::kTimeout},
        {"gone part-way", 100 * 1024, true, LinkError::kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        Transport t(pty.host());
        std::thread device([&] {
            std::vector<uint8_t> buffer(4096);
            for (size_t got = 0; got < c.readFirst;) {
                ssize_t n =
                    ::read(pty.device(), buffer.data(), std::min(buffer.size(), c.readFirst - got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (c.closeDevice) pty.CloseDevice();
        });
        const std::vector<uint8_t> payload(512 * 1024, 0x5A);
        EXPECT_EQ(t.Send(0x80, 1, payload, 300), c.want);
        device.join();
        EXPECT_NE(::fcntl(pty.host(), F_GETFL) & O_NONBLOCK, 0);
        if (!c.closeDevice) {
            Frame f;
            EXPECT_EQ(t.Receive(f, 30), LinkError::kTimeout);
        }
    }
}

TEST(TransportTest, DeviceGoneIsReportedAsClosed) {
    PtyPair pty;
    std::atomic<int32_t> stop{0};
    Transport t(pty.host(), &stop);
    HostChannel channel(t);
    channel.SetStage(Stage::kDa);
    // The same hangup is checked at two levels: the transport reports kClosed, and Call turns it
    // into the status kDaLinkLost.
    pty.CloseDevice();
    Frame f;
    EXPECT_EQ(t.Receive(f, 1000), LinkError::kClosed);
    BatteryRsp battery;
    EXPECT_EQ(channel.Call(BatteryCmd{}, battery), status::kDaLinkLost);
}

}  // namespace
}  // namespace pelmo::link
