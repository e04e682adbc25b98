#include "sim/handset/virtual_handset.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "link/device_channel.h"
#include "link/host_channel.h"
#include "link/link_status.h"
#include "sim/handset/readback_hasher.h"

namespace pelmo::sim {
namespace {

using link::Frame;
using link::LinkError;
using link::MsgType;
namespace status = link::status;

constexpr uint32_t kMaxDaSize = 16u << 20;
constexpr size_t kDaHeaderSize = 52;
constexpr uint64_t kInfoBlockSize = 4096;
constexpr uint64_t kSecondBlockOffset = 0x200000;
constexpr int kPollMs = 200;
constexpr uint64_t kProgressStep = 64ull << 20;
constexpr size_t kDigestThreads = 4;

// COM numbers are picked and registered under one lock per process, so two
// handsets of one server never race for the same number.
std::mutex g_registerLock;
// The handset each COM number handed out in this process belongs to, while
// that handset lives. Under g_registerLock.
std::map<uint16_t, const VirtualHandset*> g_comOwners;

// Little-endian: bytes 34 00 00 00 give 52. Each byte is widened before its shift, as shifting a
// promoted int by 24 could run into the sign bit.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Raw mode turns off echo, line buffering and the translation of control characters, any of which
// would alter or hold back binary frames.
bool MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// "3.3001.2013.0" -> 3, 3001; false unless four dotted numbers.
bool ParseDaVersion(const std::string& text, uint32_t& major, uint32_t& minor) {
    // The caller's major and minor are set only once the whole text has passed, so a false return
    // leaves them as they were.
    uint32_t parts[4] = {};
    size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        uint64_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
            // Checked after every digit, so v is at most ten times UINT32_MAX plus 9 and cannot
            // overflow its 64 bits, however long the number is.
            if (v > UINT32_MAX) return false;
        }
        parts[k] = static_cast<uint32_t>(v);
        // The increment consumes the dot. "1.2.3." passes here three times and then fails for want
        // of a fourth number; "1.2.3.4.5" fails at the length check below.
        if (k < 3 && (i >= text.size() || text[i++] != '.')) return false;
    }
    if (i != text.size()) return false;
    major = parts[0];
    minor = parts[1];
    return true;
}

link::BlockDigest BlockDigestOf(std::span<const uint8_t> block) {
    const link::Digest d = link::DigestOf(block);
    return link::BlockDigest{d.crc32, d.sha256};
}

// The digest of `length` bytes of 0x00, what a block never written holds.
link::BlockDigest ZeroBlockDigest(size_t length) {
    static const link::BlockDigest whole =
        BlockDigestOf(std::vector<uint8_t>(static_cast<size_t>(link::kDigestBlockSize), 0));
    if (length == link::kDigestBlockSize) return whole;
    return BlockDigestOf(std::vector<uint8_t>(length, 0));
}

// The digests of the blocks of a download as the host sends them, for a
// handset that answers from them instead of from its flash. Bytes come in
// order, from the download's start.
class SentBlocks {
  public:
    SentBlocks(std::map<uint64_t, link::BlockDigest>& digests, uint64_t address, uint64_t length)
        : digests_(digests), address_(address), length_(length) {}

    void Add(uint64_t offset, std::span<const uint8_t> data) {
        while (!data.empty()) {
            const uint64_t blockEnd =
                std::min(length_, (offset / link::kDigestBlockSize + 1) * link::kDigestBlockSize);
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(data.size(), blockEnd - offset));
            block_.insert(block_.end(), data.begin(), data.begin() + static_cast<long>(n));
            offset += n;
            data = data.subspan(n);
            if (offset == blockEnd) {
                digests_[address_ + blockEnd - block_.size()] = BlockDigestOf(block_);
                block_.clear();
            }
        }
    }
    void AddFill(uint64_t offset, uint64_t length, uint8_t value) {
        std::vector<uint8_t> run(
            static_cast<size_t>(std::min<uint64_t>(length, link::kDigestBlockSize)), value);
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(run.size(), length - done));
            Add(offset + done, {run.data(), n});
            done += n;
        }
    }

  private:
    std::map<uint64_t, link::BlockDigest>& digests_;
    const uint64_t address_;
    const uint64_t length_;
    std::vector<uint8_t> block_;
};

// OpenPort appends the COM number to this text. An id that is neither of the two tested here gets
// the preloader name.
const char* FriendlyPrefix(const std::string& hardwareId) {
    if (hardwareId == kHardwareIdHighSpeed) return "MediaTek DA USB VCOM (Android)";
    if (hardwareId == kHardwareIdEmergency) return "MediaTek USB Port";
    return "MediaTek PreLoader USB VCOM";
}

}  // namespace

// The handset's side of the line, with the profile's faults and rate limit.
class VirtualHandset::FaultTransport : public link::Transport {
  public:
    // The base class is given the handset's stop flag, which Unplug sets.
    FaultTransport(VirtualHandset& h, int fd) : Transport(fd, &h.stop_), h_(h) {
        paceStart_ = std::chrono::steady_clock::now();
    }
    bool lost() const { return lost_; }

  protected:
    ssize_t RawWrite(const uint8_t* data, size_t length) override {
        const FaultProfile& f = h_.profile_.faults;
        // Admit may shorten length, so the range tested for the flip below is what this call will
        // really send at most.
        if (!Admit(length)) return Fail();
        if (!f.flipIncoming && f.flipByteAt != 0 && !h_.flipped_ && f.flipByteAt > h_.bytesOut_ &&
            f.flipByteAt <= h_.bytesOut_ + length) {
            // flipByteAt counts outgoing bytes from 1. With flipByteAt 10, bytesOut_ 6 and length
            // 8, at is 3: this call sends just the three good bytes in front, and the next one
            // finds bytesOut_ at 9 and at equal to 0.
            size_t at = static_cast<size_t>(f.flipByteAt - 1 - h_.bytesOut_);
            if (at == 0) {
                // The damaged byte goes out alone from a local copy, which leaves the caller's
                // buffer intact for a repeat. flipped_ is set only when the byte is out, so a
                // failed write does not use up the fault; it belongs to the handset, so a new port
                // does not bring the fault back.
                uint8_t b = static_cast<uint8_t>(data[0] ^ 0xFF);
                ssize_t n = Transport::RawWrite(&b, 1);
                if (n == 1) {
                    h_.flipped_ = true;
                    Count(1, h_.bytesOut_);
                }
                return n;
            }
            length = at;
        }
        ssize_t n = Transport::RawWrite(data, length);
        // Only bytes the line accepted are counted; a short or failed write must not shift the
        // positions at which faults strike.
        if (n > 0) Count(static_cast<size_t>(n), h_.bytesOut_);
        return n;
    }

    ssize_t RawRead(uint8_t* data, size_t length) override {
        const FaultProfile& f = h_.profile_.faults;
        if (!Admit(length)) return Fail();
        ssize_t n = Transport::RawRead(data, length);
        if (n <= 0) return n;
        // Count moves bytesIn_ on, so the stream position of data[0] is kept first; the fault
        // tests below need it.
        const uint64_t before = h_.bytesIn_;
        Count(static_cast<size_t>(n), h_.bytesIn_);
        h_.bytesFromHost_.store(h_.bytesIn_);
        if (f.flipIncoming && f.flipByteAt != 0 && !h_.flipped_ && f.flipByteAt > before &&
            f.flipByteAt <= before + static_cast<uint64_t>(n)) {
            // With flipByteAt 105, 100 bytes before this read and 20 in it, index 4 is inverted,
            // which is the 105th byte from the host.
            data[f.flipByteAt - 1 - before] ^= 0xFF;
            h_.flipped_ = true;
        }
        // A line that stays bad: every later chunk from the host arrives damaged.
        if (f.corruptFromHostAfter != 0 &&
            before + static_cast<uint64_t>(n) > f.corruptFromHostAfter)
            data[n - 1] ^= 0x5A;
        return n;
    }

  private:
    // Applies the unplug limit and the rate limit to a transfer of up to
    // `length` bytes (shortened in place).
    bool Admit(size_t& length) {
        const FaultProfile& f = h_.profile_.faults;
        if (lost_) return false;
        if (f.unplugAfterBytes != 0) {
            // Both directions count towards the limit. With a limit of 1000 and 990 bytes moved, a
            // request for 64 is cut to 10; the next call finds the limit reached and the line
            // stays lost for this transport.
            if (h_.bytesMoved_ >= f.unplugAfterBytes) {
                lost_ = true;
                return false;
            }
            length = static_cast<size_t>(
                std::min<uint64_t>(length, f.unplugAfterBytes - h_.bytesMoved_));
        }
        if (h_.profile_.linkRate != 0) {
            // At most 10 ms worth of bytes per call, and no faster than the rate.
            uint64_t slice = std::max<uint64_t>(1, h_.profile_.linkRate / 100);
            length = static_cast<size_t>(std::min<uint64_t>(length, slice));
            // The moment by which the bytes already moved should have taken their time: 500000
            // bytes at 1000000 a second are due half a second after paceStart_.
            auto due =
                paceStart_ + std::chrono::microseconds(paced_ * 1000000 / h_.profile_.linkRate);
            auto now = std::chrono::steady_clock::now();
            if (due > now) std::this_thread::sleep_for(due - now);
        }
        return true;
    }
    // `direction` is the handset's bytesOut_ or bytesIn_. The unplug limit uses the sum of both,
    // which outlives a port, while paced_ starts at zero with each transport.
    void Count(size_t n, uint64_t& direction) {
        direction += n;
        h_.bytesMoved_ += n;
        paced_ += n;
    }
    // Reports the loss as a failed system call would, with -1 and errno set.
    ssize_t Fail() {
        errno = EIO;
        return -1;
    }

    VirtualHandset& h_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point paceStart_;
    uint64_t paced_ = 0;
};

// What the host has achieved so far. It lives on Run's stack and so outlasts a single port: after
// the switch to high speed the DA is still running. A new start or a disconnect replaces it whole.
struct VirtualHandset::Session {
    // The handlers test for one exact stage, apart from those that only refuse kIdle, so a later
    // stage does not include the rights of an earlier one: once in kDa, a new DA download is
    // refused until the host has gone through the handshake again.
    enum class Stage { kIdle, kStarted, kChallenged, kSlaPassed, kAuthorised, kDa };
    Stage stage = Stage::kIdle;
    std::vector<uint8_t> nonce;
    std::vector<uint8_t> da;
    // False while an image is on its way or after it broke off, so that kDaStartCmd does not start
    // a partial one.
    bool daReceived = false;
    std::string daVersion;
    uint32_t daMajor = 0;
    uint32_t daMinor = 0;
    uint32_t readPosition = 0;
    // The region being downloaded; `ready` once its bytes all arrived.
    bool downloadReady = false;
    uint64_t downloadLength = 0;
    // Checksums the region from flash while it arrives.
    std::unique_ptr<ReadbackHasher> hasher;
    uint32_t rebootDelayMs = 0;
};

VirtualHandset::VirtualHandset(HandsetProfile profile, HandsetOptions options)
    : profile_(std::move(profile)), options_(std::move(options)) {
    if (options_.registryFolder.empty())
        options_.registryFolder = registry::DefaultRegistryFolder();
    if (options_.workFolder.empty()) options_.workFolder = "/tmp";
    // Numbers the handsets of this process that have no location of their own; with the pid in
    // front, those of two processes differ as well.
    static std::atomic<uint32_t> located{0};
    state_.location = profile_.usbLocation
                          ? *profile_.usbLocation
                          : "sim-" + std::to_string(::getpid()) + "." + std::to_string(located++);
    state_.chipId = ChipIdOf(profile_);
}

VirtualHandset::~VirtualHandset() {
    // Joins the thread first. The session and its hasher are gone with it, so nothing uses flash_
    // or the key when they are released below.
    Unplug();
    {
        std::lock_guard<std::mutex> lock(g_registerLock);
        // From here on other handsets may take the numbers this one held.
        std::erase_if(g_comOwners, [this](const auto& owner) { return owner.second == this; });
    }
    flash_.Close();
    if (temporaryBacking_ && !state_.backingPath.empty()) {
        ::unlink(state_.backingPath.c_str());
        ::unlink((state_.backingPath + ".regions").c_str());
    }
    EVP_PKEY_free(static_cast<EVP_PKEY*>(publicKey_));
}

bool VirtualHandset::Plug(std::string& error) {
    if (thread_.joinable() || gone_) {
        error = "handset already plugged once";
        return false;
    }
    // The public key that checks the challenge answers, and its key id.
    FILE* pem = std::fopen(profile_.slaPublicKeyPath.c_str(), "rb");
    if (!pem) {
        error = "cannot read SLA public key " + profile_.slaPublicKeyPath;
        return false;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        error = profile_.slaPublicKeyPath + " is not an Ed25519 public key (PEM)";
        return false;
    }
    publicKey_ = key;
    unsigned char* der = nullptr;
    int derLength = i2d_PUBKEY(key, &der);
    if (derLength <= 0) {
        error = "cannot encode the SLA public key";
        return false;
    }
    link::Digest digest = link::DigestOf({der, static_cast<size_t>(derLength)});
    OPENSSL_free(der);
    static const char* hex = "0123456789abcdef";
    for (uint8_t b : digest.sha256) {
        keyId_ += hex[b >> 4];
        keyId_ += hex[b & 15];
    }

    // Flash with the information block and the second block in place.
    std::string path = profile_.backingFile;
    temporaryBacking_ = path.empty();
    if (temporaryBacking_) {
        static std::atomic<uint32_t> counter{0};
        path = options_.workFolder + "/pelmo-handset-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++) + ".flash";
    }
    // A kept backing file of this layout is the flash of a handset that
    // comes back: it still holds what was written to it.
    std::string ignored;
    const bool kept = !temporaryBacking_ && flash_.Open(path, true, ignored) &&
                      flash_.partSize() == profile_.emmc.partSize &&
                      flash_.userSize() == profile_.emmc.userSize;
    if (!kept && !flash_.Create(path, profile_.emmc.partSize, profile_.emmc.userSize, error))
        return false;
    state_.backingPath = path;
    std::vector<uint8_t> block = BuildInfoBlock(profile_);
    std::vector<uint8_t> second(512, 0);
    std::memcpy(second.data(), profile_.infoBlock.secondBlockText.data(),
                profile_.infoBlock.secondBlockText.size());
    if (!flash_.Write(profile_.infoBlock.address, block) ||
        !flash_.Write(profile_.infoBlock.address + kSecondBlockOffset, second)) {
        error = "cannot write the information block into " + path;
        return false;
    }

    const char* id = profile_.emergency ? kHardwareIdEmergency : kHardwareIdBrom;
    if (!OpenPort(id, profile_.comNumber, error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool VirtualHandset::OpenPort(const char* hardwareId, uint16_t fixedCom, std::string& error) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        error = std::string("openpty failed: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[128] = {};
    if (!MakeRaw(slave) || !MakeRaw(master) || ::ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot set up the pseudo-terminal";
        ::close(master);
        ::close(slave);
        return false;
    }

    registry::DeviceEntry entry;
    entry.hardwareId = hardwareId;
    entry.devicePath = name;
    entry.ownerPid = ::getpid();
    // Set once in the constructor; read here without the lock.
    entry.location = hardwareId == kHardwareIdHighSpeed && profile_.usbLocationHighSpeed
                         ? *profile_.usbLocationHighSpeed
                         : state_.location;
    entry.serial = profile_.usbSerial;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(g_registerLock);
        for (int tries = 0; tries < 5 && !ok; ++tries) {
            uint16_t com =
                fixedCom != 0 ? fixedCom : registry::AllocateComNumber(options_.registryFolder);
            // As the system's port arbiter does, a number stays with the handset
            // that had it while that handset lives: another handset's new port
            // never takes it, so a port search can tell the two apart.
            while (fixedCom == 0 && com != 0 && com <= 255 && g_comOwners.count(com) != 0 &&
                   g_comOwners[com] != this) {
                com = registry::AllocateComNumber(options_.registryFolder, com + 1);
            }
            if (com == 0 || com > 255) break;
            entry.friendlyName =
                std::string(FriendlyPrefix(hardwareId)) + " (COM" + std::to_string(com) + ")";
            ok = registry::RegisterDevice(options_.registryFolder, entry);
            if (ok) g_comOwners[com] = this;
            if (fixedCom != 0) break;
        }
    }
    if (!ok) {
        error = "cannot register the handset in " + options_.registryFolder;
        ::close(master);
        ::close(slave);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = master;
    slave_ = slave;
    entry_ = entry;
    registered_ = true;
    state_.plugged = true;
    state_.comNumber = entry.comNumber;
    state_.lastComNumber = entry.comNumber;
    state_.hardwareId = hardwareId;
    state_.devicePath = name;
    changed_.notify_all();
    return true;
}

// May be called again: registered_ and the -1 descriptors turn a repeat into a mere notification,
// which Unplug relies on after Run has closed the port itself. The entry goes before the
// descriptors, so that the registry does not list a port already closed. lastComNumber and the
// hardware id stay readable.
void VirtualHandset::ClosePort() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_) registry::UnregisterDevice(entry_);
    registered_ = false;
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    state_.plugged = false;
    state_.comNumber = 0;
    changed_.notify_all();
}

// Gives the host a moment to read our last reply before the port goes. The
// pty hands written bytes to the other side asynchronously, so an empty
// queue counts only once it has stayed empty for a few looks.
void VirtualHandset::DrainOutput() {
    // Looks are 10 ms apart, so an idle line costs about 40 ms and a host that reads nothing about
    // one second. A byte seen in between starts the count of five again.
    int emptyLooks = 0;
    for (int i = 0; i < 100 && stop_.load() != link::kStopSignal; ++i) {
        int pending = 0;
        if (::ioctl(slave_, TIOCINQ, &pending) != 0) return;
        emptyLooks = pending == 0 ? emptyLooks + 1 : 0;
        if (emptyLooks >= 5) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool VirtualHandset::SleepMs(uint32_t ms) {
    // Sleeps in 5 ms slices so that Unplug, which joins this thread, is not held up by a long
    // delay. False means that the stop signal came, even if the time had run out as well.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stop_.load() == link::kStopSignal) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stop_.load() != link::kStopSignal;
}

void VirtualHandset::SetGone(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    // The first reason stays: Unplug after a reboot still leaves "rebooted".
    if (state_.endReason.empty()) state_.endReason = reason;
    changed_.notify_all();
}

void VirtualHandset::Unplug() {
    // The order matters: the thread uses the descriptors without the lock, so it has to be joined
    // before ClosePort closes them. As it joins, this must not be called from the handset's own
    // thread.
    stop_.store(link::kStopSignal);
    if (thread_.joinable()) thread_.join();
    ClosePort();
    SetGone("unplugged");
}

HandsetState VirtualHandset::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool VirtualHandset::WaitForPort(const std::string& hardwareId, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return gone_ || (state_.plugged && state_.hardwareId == hardwareId); });
    // The wait also ends on gone_ and on the timeout, so the condition is tested once more for the
    // answer.
    return !gone_ && state_.plugged && state_.hardwareId == hardwareId;
}

bool VirtualHandset::WaitGone(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return gone_; });
}

void VirtualHandset::Run() {
    // Declared outside the loop so that it survives the change of port below.
    Session session;
    for (;;) {
        SessionEnd end = Serve(session);
        if (end == SessionEnd::kHighSpeed) {
            // The host may not have read the reply to its command yet, and closing the port would
            // discard it.
            DrainOutput();
            ClosePort();
            if (profile_.faults.noHighSpeed) return SetGone("high-speed port never came up");
            if (!SleepMs(profile_.reenumerateDelayMs)) return SetGone("unplugged");
            std::string error;
            // The handset may get its old number back, since g_comOwners still lists it as the
            // owner; another handset in this process cannot have taken it.
            if (!OpenPort(kHardwareIdHighSpeed, 0, error)) return SetGone(error);
            continue;
        }
        if (end == SessionEnd::kReboot) {
            DrainOutput();
            // The result is not needed: a stop merely cuts the delay short, and the port closes
            // either way.
            SleepMs(session.rebootDelayMs);
            ClosePort();
            return SetGone("rebooted");
        }
        ClosePort();
        return SetGone(end == SessionEnd::kLost ? "link lost" : "unplugged");
    }
}

// One session's conversation: each command type has a handler of its own,
// found in kHandlers; a handler sends its reply and says whether the session
// goes on.
class VirtualHandset::Conversation {
  public:
    // What answering one command came to: how its reply went out, or the end
    // of the session.
    struct Outcome {
        Outcome(LinkError e) : sent(e) {}  // NOLINT: a handler returns its reply's result
        Outcome(SessionEnd e) : end(e) {}  // NOLINT: or the end of the session
        LinkError sent = LinkError::kOk;
        std::optional<SessionEnd> end;
    };
    using Answer = Outcome (Conversation::*)(std::span<const uint8_t> payload);
    struct Handler {
        MsgType type;
        bool needsDa;  // answered kDaNotReady until the DA runs
        Answer answer;
    };

    Conversation(VirtualHandset& h, Session& s)
        : h_(h), s_(s), transport_(h, h.master_), channel_(transport_) {}

    SessionEnd Run();

  private:
    using Stage = Session::Stage;
    static const Handler kHandlers[];

    const Handler* Find(MsgType type) const;
    LinkError Reply(int32_t code) { return channel_.Reply(link::StatusRsp{code}); }
    static SessionEnd Lost(LinkError e) {
        return e == LinkError::kStopped ? SessionEnd::kStop : SessionEnd::kLost;
    }
    // A transfer that failed: the session ends when the line went away,
    // else the next command is taken.
    static Outcome AfterBulk(LinkError e) {
        if (e == LinkError::kClosed || e == LinkError::kIo || e == LinkError::kStopped)
            return Lost(e);
        return LinkError::kOk;
    }
    bool FailsWrite(uint64_t address, uint64_t length) const {
        const auto& a = h_.profile_.faults.failWriteAddress;
        return a && *a >= address && *a - address < length;
    }
    Outcome ChecksumReply(const link::Digest& d) {
        return channel_.Reply(link::ChecksumRsp{d.length, d.crc32, d.sha256});
    }

    Outcome BromStart(std::span<const uint8_t> in);
    Outcome SlaChallenge(std::span<const uint8_t> in);
    Outcome SlaAnswer(std::span<const uint8_t> in);
    Outcome AuthCheck(std::span<const uint8_t> in);
    Outcome DaDownload(std::span<const uint8_t> in);
    Outcome DaStart(std::span<const uint8_t> in);
    Outcome DaInfo(std::span<const uint8_t> in);
    Outcome ConnectInfo(std::span<const uint8_t> in);
    Outcome Battery(std::span<const uint8_t> in);
    Outcome SetReadPosition(std::span<const uint8_t> in);
    Outcome ReadIdBlock(std::span<const uint8_t> in);
    Outcome Readback(std::span<const uint8_t> in);
    Outcome Format(std::span<const uint8_t> in);
    Outcome WriteMemory(std::span<const uint8_t> in);
    Outcome DownloadBegin(std::span<const uint8_t> in);
    Outcome DownloadEnd(std::span<const uint8_t> in);
    Outcome HighSpeed(std::span<const uint8_t> in);
    Outcome Reboot(std::span<const uint8_t> in);
    Outcome ChipId(std::span<const uint8_t> in);
    Outcome Disconnect(std::span<const uint8_t> in);
    Outcome BlockDigests(std::span<const uint8_t> in);

    VirtualHandset& h_;
    Session& s_;
    FaultTransport transport_;
    link::DeviceChannel channel_;
    link::BulkParams bulk_;
};

const VirtualHandset::Conversation::Handler VirtualHandset::Conversation::kHandlers[] = {
    {MsgType::kBromStartCmd, false, &Conversation::BromStart},
    {MsgType::kSlaChallengeCmd, false, &Conversation::SlaChallenge},
    {MsgType::kSlaAnswerCmd, false, &Conversation::SlaAnswer},
    {MsgType::kAuthCheckCmd, false, &Conversation::AuthCheck},
    {MsgType::kDaDownloadCmd, false, &Conversation::DaDownload},
    {MsgType::kDaStartCmd, false, &Conversation::DaStart},
    {MsgType::kDaInfoCmd, true, &Conversation::DaInfo},
    {MsgType::kConnectInfoCmd, true, &Conversation::ConnectInfo},
    {MsgType::kBatteryCmd, true, &Conversation::Battery},
    {MsgType::kSetReadPositionCmd, true, &Conversation::SetReadPosition},
    {MsgType::kReadIdBlockCmd, true, &Conversation::ReadIdBlock},
    {MsgType::kReadbackCmd, true, &Conversation::Readback},
    {MsgType::kFormatCmd, true, &Conversation::Format},
    {MsgType::kWriteMemoryCmd, true, &Conversation::WriteMemory},
    {MsgType::kDownloadBeginCmd, true, &Conversation::DownloadBegin},
    {MsgType::kDownloadEndCmd, true, &Conversation::DownloadEnd},
    {MsgType::kHighSpeedCmd, true, &Conversation::HighSpeed},
    {MsgType::kRebootCmd, true, &Conversation::Reboot},
    {MsgType::kChipIdCmd, false, &Conversation::ChipId},
    {MsgType::kDisconnectCmd, false, &Conversation::Disconnect},
    {MsgType::kBlockDigestsCmd, true, &Conversation::BlockDigests},
};

const VirtualHandset::Conversation::Handler* VirtualHandset::Conversation::Find(
    MsgType type) const {
    for (const Handler& handler : kHandlers)
        if (handler.type == type) return &handler;
    return nullptr;
}

VirtualHandset::SessionEnd VirtualHandset::Conversation::Run() {
    for (;;) {
        Frame frame;
        LinkError e = channel_.NextCommand(frame, kPollMs);
        if (e == LinkError::kTimeout) {
            if (transport_.lost()) return SessionEnd::kLost;
            continue;
        }
        if (e != LinkError::kOk) return Lost(e);
        if (h_.profile_.faults.responseDelayMs != 0 &&
            !h_.SleepMs(h_.profile_.faults.responseDelayMs))
            return SessionEnd::kStop;

        const auto type = static_cast<MsgType>(frame.header.type);
        const bool unknown = type == MsgType::kBlockDigestsCmd && h_.profile_.faults.noBlockDigests;
        const Handler* handler = unknown ? nullptr : Find(type);
        Outcome outcome = LinkError::kOk;
        if (handler == nullptr)
            outcome = Reply(status::kInvalidArgument);
        else if (handler->needsDa && s_.stage != Stage::kDa)
            outcome = Reply(status::kDaNotReady);
        else
            outcome = (this->*handler->answer)(frame.payload);
        if (outcome.end) return *outcome.end;
        if (outcome.sent != LinkError::kOk && outcome.sent != LinkError::kTimeout)
            return Lost(outcome.sent);
    }
}

VirtualHandset::SessionEnd VirtualHandset::Serve(Session& s) {
    Conversation conversation(*this, s);
    return conversation.Run();
}

auto VirtualHandset::Conversation::BromStart(std::span<const uint8_t> in) -> Outcome {
    link::BromStartCmd cmd;
    if (!link::BromStartCmd::Decode(in, cmd)) return Reply(status::kInvalidArgument);
    {
        std::lock_guard<std::mutex> lock(h_.mutex_);
        ++h_.state_.connectAttempts;
    }
    if (h_.refusals_ < h_.profile_.faults.refuseConnects) {
        ++h_.refusals_;
        return Reply(status::kBromRefused);
    }
    s_ = Session{};
    s_.stage = Stage::kStarted;
    const HandsetProfile& p = h_.profile_;
    return channel_.Reply(link::BromStartRsp{p.bromVersion, p.hardwareCode, p.hardwareVersion});
}

auto VirtualHandset::Conversation::SlaChallenge(std::span<const uint8_t> in) -> Outcome {
    link::SlaChallengeCmd cmd;
    if (s_.stage == Stage::kIdle || !link::SlaChallengeCmd::Decode(in, cmd))
        return Reply(status::kDaNotReady);
    s_.nonce.assign(link::kNonceSize, 0);
    if (RAND_bytes(s_.nonce.data(), static_cast<int>(s_.nonce.size())) != 1)
        return Reply(status::kSlaFailed);
    s_.stage = Stage::kChallenged;
    return channel_.Reply(link::SlaChallengeRsp{s_.nonce});
}

auto VirtualHandset::Conversation::SlaAnswer(std::span<const uint8_t> in) -> Outcome {
    link::SlaAnswerCmd cmd;
    if (s_.stage != Stage::kChallenged || !link::SlaAnswerCmd::Decode(in, cmd))
        return Reply(status::kSlaFailed);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool good = ctx &&
                EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr,
                                     static_cast<EVP_PKEY*>(h_.publicKey_)) == 1 &&
                EVP_DigestVerify(ctx, cmd.signature.data(), cmd.signature.size(), s_.nonce.data(),
                                 s_.nonce.size()) == 1;
    EVP_MD_CTX_free(ctx);
    s_.nonce.clear();  // one answer per nonce
    s_.stage = good ? Stage::kSlaPassed : Stage::kStarted;
    return Reply(good ? 0 : status::kSlaFailed);
}

auto VirtualHandset::Conversation::AuthCheck(std::span<const uint8_t> in) -> Outcome {
    link::AuthCheckCmd cmd;
    if (s_.stage != Stage::kSlaPassed || !link::AuthCheckCmd::Decode(in, cmd))
        return Reply(status::kAuthMismatch);
    bool match = cmd.keyId == h_.keyId_;
    if (match) s_.stage = Stage::kAuthorised;
    return Reply(match ? 0 : status::kAuthMismatch);
}

auto VirtualHandset::Conversation::DaDownload(std::span<const uint8_t> in) -> Outcome {
    link::DaDownloadCmd cmd;
    if (s_.stage != Stage::kAuthorised) return Reply(status::kDaNotReady);
    if (!link::DaDownloadCmd::Decode(in, cmd) || cmd.length < kDaHeaderSize ||
        cmd.length > kMaxDaSize)
        return Reply(status::kDaDownloadFailed);
    s_.da.assign(cmd.length, 0);
    s_.daReceived = false;
    if (LinkError sent = Reply(0); sent != LinkError::kOk) return sent;
    int32_t abort = 0;
    LinkError b = channel_.ReceiveBulk(
        cmd.length,
        [&](uint64_t offset, std::span<const uint8_t> data) {
            std::memcpy(s_.da.data() + offset, data.data(), data.size());
            return 0;
        },
        bulk_, &abort);
    if (b != LinkError::kOk) return AfterBulk(b);
    s_.daReceived = true;
    return LinkError::kOk;
}

auto VirtualHandset::Conversation::DaStart(std::span<const uint8_t> in) -> Outcome {
    link::DaStartCmd cmd;
    const std::vector<uint8_t>& da = s_.da;
    bool good = s_.stage == Stage::kAuthorised && s_.daReceived &&
                link::DaStartCmd::Decode(in, cmd) && std::memcmp(da.data(), "PELMO-DA", 8) == 0 &&
                GetU32(da.data() + 8) == 1 && GetU32(da.data() + 44) == da.size() - kDaHeaderSize &&
                GetU32(da.data() + 48) ==
                    link::Crc32({da.data() + kDaHeaderSize, da.size() - kDaHeaderSize});
    if (good) {
        const char* v = reinterpret_cast<const char*>(da.data() + 12);
        s_.daVersion.assign(v, strnlen(v, 32));
        good = s_.daVersion.size() < 32 && ParseDaVersion(s_.daVersion, s_.daMajor, s_.daMinor);
    }
    if (good) s_.stage = Stage::kDa;
    return Reply(good ? 0 : status::kDaDownloadFailed);
}

auto VirtualHandset::Conversation::DaInfo(std::span<const uint8_t>) -> Outcome {
    return channel_.Reply(link::DaInfoRsp{s_.daVersion, static_cast<uint32_t>(s_.da.size())});
}

auto VirtualHandset::Conversation::ConnectInfo(std::span<const uint8_t>) -> Outcome {
    const HandsetProfile& p = h_.profile_;
    link::ConnectInfoRsp info;
    info.bromVersion = p.bromVersion;
    info.hardwareCode = p.hardwareCode;
    info.hardwareVersion = p.hardwareVersion;
    info.daVersionMajor = s_.daMajor;
    info.daVersionMinor = s_.daMinor;
    info.chipName = p.chipName;
    info.emmcPartSize = p.emmc.partSize;
    info.emmcUserSize = p.emmc.userSize;
    return channel_.Reply(info);
}

auto VirtualHandset::Conversation::Battery(std::span<const uint8_t>) -> Outcome {
    return channel_.Reply(link::BatteryRsp{h_.profile_.batteryMillivolts});
}

auto VirtualHandset::Conversation::SetReadPosition(std::span<const uint8_t> in) -> Outcome {
    link::SetReadPositionCmd cmd;
    if (!link::SetReadPositionCmd::Decode(in, cmd)) return Reply(status::kInvalidArgument);
    s_.readPosition = cmd.position;
    return Reply(0);
}

auto VirtualHandset::Conversation::ReadIdBlock(std::span<const uint8_t> in) -> Outcome {
    const HandsetProfile& p = h_.profile_;
    link::ReadIdBlockCmd cmd;
    bool known = false;
    for (uint32_t position : p.identityPositions) known = known || position == s_.readPosition;
    std::vector<uint8_t> id = p.identityBlock ? *p.identityBlock : PackImei(p.imei);
    if (!link::ReadIdBlockCmd::Decode(in, cmd) || !known || cmd.length == 0 ||
        cmd.length > id.size())
        return Reply(status::kBadRange);
    id.resize(cmd.length);
    return channel_.Reply(link::IdBlockRsp{id});
}

auto VirtualHandset::Conversation::Readback(std::span<const uint8_t> in) -> Outcome {
    link::ReadbackCmd cmd;
    if (!link::ReadbackCmd::Decode(in, cmd) || !h_.flash_.InUserArea(cmd.address, cmd.length))
        return Reply(status::kBadRange);
    if (LinkError sent = Reply(0); sent != LinkError::kOk) return sent;
    link::DigestBuilder digest;
    uint64_t hashed = 0;
    int32_t abort = 0;
    LinkError b = channel_.SendBulk(
        cmd.length,
        [&](uint64_t offset, std::span<uint8_t> out) {
            if (!h_.flash_.Read(cmd.address + offset, out)) return status::kFlashReadFailed;
            if (offset == hashed) {
                digest.Update(out);
                hashed += out.size();
            }
            return 0;
        },
        bulk_, &abort);
    if (b != LinkError::kOk) return AfterBulk(b);
    return ChecksumReply(digest.Finish());
}

auto VirtualHandset::Conversation::Format(std::span<const uint8_t> in) -> Outcome {
    link::FormatCmd cmd;
    if (!link::FormatCmd::Decode(in, cmd) || !h_.flash_.InUserArea(cmd.begin, cmd.length))
        return Reply(status::kBadRange);
    if (FailsWrite(cmd.begin, cmd.length)) return Reply(status::kFlashWriteFailed);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < cmd.length) {
        uint64_t n = std::min<uint64_t>(kProgressStep, cmd.length - done);
        ok = h_.flash_.Erase(cmd.begin + done, n);
        done += ok ? n : 0;
        auto pct = static_cast<uint8_t>(done * 100 / cmd.length);
        if (ok && done < cmd.length &&
            channel_.Interim(link::FormatProgressRsp{pct, done, cmd.length}) != LinkError::kOk)
            return SessionEnd::kLost;
    }
    return ok ? channel_.Reply(link::FormatRsp{done}) : Reply(status::kFlashWriteFailed);
}

auto VirtualHandset::Conversation::WriteMemory(std::span<const uint8_t> in) -> Outcome {
    link::WriteMemoryCmd cmd;
    if (!link::WriteMemoryCmd::Decode(in, cmd) ||
        !h_.flash_.InUserArea(cmd.address, cmd.data.size()))
        return Reply(status::kBadRange);
    if (FailsWrite(cmd.address, cmd.data.size()) || !h_.flash_.Write(cmd.address, cmd.data))
        return Reply(status::kFlashWriteFailed);
    std::vector<uint8_t> back(cmd.data.size());
    if (!h_.flash_.Read(cmd.address, back)) return Reply(status::kFlashReadFailed);
    return ChecksumReply(link::DigestOf(back));
}

auto VirtualHandset::Conversation::DownloadBegin(std::span<const uint8_t> in) -> Outcome {
    link::DownloadBeginCmd cmd;
    s_.downloadReady = false;
    s_.hasher.reset();
    if (!link::DownloadBeginCmd::Decode(in, cmd) || !h_.flash_.InUserArea(cmd.address, cmd.length))
        return Reply(status::kBadRange);
    {
        // Remembered so that `dump --region` finds the range later.
        std::ofstream regions(h_.state_.backingPath + ".regions", std::ios::app);
        regions << cmd.regionName << " " << cmd.address << " " << cmd.length << "\n";
    }
    if (LinkError sent = Reply(0); sent != LinkError::kOk) return sent;
    const FaultProfile& faults = h_.profile_.faults;
    const bool failRegion =
        !faults.failWriteRegion.empty() && cmd.regionName == faults.failWriteRegion;
    s_.hasher = std::make_unique<ReadbackHasher>(h_.flash_, cmd.address, cmd.length);
    std::optional<SentBlocks> sent;
    if (faults.staleBlockDigests) sent.emplace(h_.sentDigests_, cmd.address, cmd.length);
    int32_t abort = 0;
    LinkError b = channel_.ReceiveBulk(
        cmd.length,
        [&](uint64_t offset, std::span<const uint8_t> data) {
            if (failRegion || FailsWrite(cmd.address + offset, data.size()))
                return status::kFlashWriteFailed;
            const auto& stuck = faults.stuckByteAddress;
            const uint64_t at = cmd.address + offset;
            bool written = false;
            if (stuck && *stuck >= at && *stuck - at < data.size()) {
                // A bad cell: the write "succeeds", the read-back differs.
                std::vector<uint8_t> landed(data.begin(), data.end());
                landed[*stuck - at] ^= 0xFF;
                written = h_.flash_.Write(at, landed);
            } else {
                written = h_.flash_.Write(at, data);
            }
            if (!written) return status::kFlashWriteFailed;
            if (sent) sent->Add(offset, data);
            s_.hasher->Written(offset + data.size());
            return 0;
        },
        bulk_, &abort,
        [&](uint64_t offset, uint64_t length, uint8_t value) {
            // A run of fill the host did not send: the hasher writes it in
            // its turn and reads it back with the rest of the region.
            if (failRegion || FailsWrite(cmd.address + offset, length))
                return status::kFlashWriteFailed;
            if (sent) sent->AddFill(offset, length, value);
            s_.hasher->Fill(offset, length, value);
            return 0;
        },
        [&](uint64_t offset, uint64_t length) {
            // Blocks the host found unchanged: read back like the rest.
            s_.hasher->Written(offset + length);
            return 0;
        });
    if (b == LinkError::kOk) {
        s_.downloadReady = true;
        s_.downloadLength = cmd.length;
        return LinkError::kOk;
    }
    s_.hasher.reset();
    return AfterBulk(b);
}

auto VirtualHandset::Conversation::DownloadEnd(std::span<const uint8_t> in) -> Outcome {
    link::DownloadEndCmd cmd;
    if (!s_.downloadReady || !link::DownloadEndCmd::Decode(in, cmd))
        return Reply(status::kDaNotReady);
    s_.downloadReady = false;
    // The region as read back from flash: what landed is what counts.
    std::unique_ptr<ReadbackHasher> hasher = std::move(s_.hasher);
    uint64_t hashed = 0;
    while (!hasher->Wait(kPollMs, hashed)) {
        // Still reading back: keep the host waiting.
        if (transport_.StopRequested()) return SessionEnd::kStop;
        auto pct = static_cast<uint8_t>(hashed * 100 / s_.downloadLength);
        if (channel_.Interim(link::FormatProgressRsp{pct, hashed, s_.downloadLength}) !=
            LinkError::kOk)
            return SessionEnd::kLost;
    }
    link::Digest d;
    if (!hasher->Result(d))
        return Reply(hasher->writeFailed() ? status::kFlashWriteFailed : status::kFlashReadFailed);
    return ChecksumReply(d);
}

auto VirtualHandset::Conversation::HighSpeed(std::span<const uint8_t> in) -> Outcome {
    link::HighSpeedCmd cmd;
    if (!link::HighSpeedCmd::Decode(in, cmd)) return Reply(status::kInvalidArgument);
    LinkError sent = Reply(0);
    if (sent == LinkError::kOk && cmd.enable != 0) return SessionEnd::kHighSpeed;
    return sent;
}

auto VirtualHandset::Conversation::Reboot(std::span<const uint8_t> in) -> Outcome {
    link::RebootCmd cmd;
    if (!link::RebootCmd::Decode(in, cmd) || cmd.delayMs > 60000)
        return Reply(status::kInvalidArgument);
    s_.rebootDelayMs = cmd.delayMs;
    LinkError sent = Reply(0);
    if (sent == LinkError::kOk) return SessionEnd::kReboot;
    return sent;
}

auto VirtualHandset::Conversation::ChipId(std::span<const uint8_t> in) -> Outcome {
    link::ChipIdCmd cmd;
    if (s_.stage == Stage::kIdle || !link::ChipIdCmd::Decode(in, cmd))
        return Reply(status::kDaNotReady);
    return channel_.Reply(link::ChipIdRsp{h_.state_.chipId});
}

auto VirtualHandset::Conversation::BlockDigests(std::span<const uint8_t> in) -> Outcome {
    link::BlockDigestsCmd cmd;
    if (!link::BlockDigestsCmd::Decode(in, cmd) || !h_.flash_.InUserArea(cmd.address, cmd.length))
        return Reply(status::kBadRange);
    const size_t count =
        static_cast<size_t>((cmd.length + link::kDigestBlockSize - 1) / link::kDigestBlockSize);
    link::BlockDigestsRsp reply;
    reply.blocks.resize(count);
    // The blocks are hashed on a few threads at once, as an eMMC controller
    // hashes faster than one core: the host waits for the whole answer.
    std::atomic<bool> readFailed{false};
    auto hash = [&](size_t first, size_t step) {
        std::vector<uint8_t> block;
        for (size_t i = first; i < count; i += step) {
            const uint64_t at = cmd.address + i * link::kDigestBlockSize;
            if (h_.profile_.faults.staleBlockDigests) {
                if (auto it = h_.sentDigests_.find(at); it != h_.sentDigests_.end()) {
                    reply.blocks[i] = it->second;
                    continue;
                }
            }
            const size_t n = static_cast<size_t>(
                std::min(link::kDigestBlockSize, cmd.address + cmd.length - at));
            // A block never written is not read: its bytes are zeros.
            if (h_.flash_.IsHole(at, n)) {
                reply.blocks[i] = ZeroBlockDigest(n);
                continue;
            }
            block.resize(n);
            if (!h_.flash_.Read(at, block)) return readFailed.store(true);
            reply.blocks[i] = BlockDigestOf(block);
        }
    };
    const size_t threads = std::min<size_t>(kDigestThreads, count);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(hash, t, threads);
    hash(0, threads);
    for (std::thread& helper : helpers) helper.join();
    if (readFailed) return Reply(status::kFlashReadFailed);
    return channel_.Reply(reply);
}

auto VirtualHandset::Conversation::Disconnect(std::span<const uint8_t>) -> Outcome {
    s_ = Session{};
    return Reply(0);
}

}  // namespace pelmo::sim
