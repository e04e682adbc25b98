#include "link/transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>

namespace pelmo::link {
namespace {

using Clock = std::chrono::steady_clock;

// Room asked for per read; a pseudo-terminal hands over a few KiB at a time.
constexpr size_t kReadSize = 64 * 1024;

// Rounds down to whole milliseconds, so 0.9 ms left gives 0; a deadline already past gives 0 too,
// since poll would take a negative timeout as endless.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Frames at least this long are written with the device in blocking mode.
// A pseudo-terminal (and a USB serial device) takes a few KiB at a time and
// wakes its writer whenever the reader has made room: a blocking write takes
// those wake-ups inside one system call, where a non-blocking writer spends
// a write and a poll on each of them.
constexpr size_t kBlockingWriteMin = 64 * 1024;

// The signal of the write timers. Its handler does nothing; it is installed
// without SA_RESTART, so that the signal ends a blocking write, which then
// returns what it wrote (or EINTR when it wrote nothing).
int TimerSignal() {
    return SIGRTMAX - 2;
}

extern "C" void OnWriteTimer(int) {}

bool TimerSignalInstalled() {
    static bool installed = [] {
        struct sigaction old {};
        if (::sigaction(TimerSignal(), nullptr, &old) != 0) return false;
        // Another part of the process uses the signal: keep out of its way.
        if (old.sa_handler != SIG_DFL && old.sa_handler != OnWriteTimer) return false;
        struct sigaction action {};
        action.sa_handler = OnWriteTimer;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        return ::sigaction(TimerSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

// A one-shot timer that signals the thread that made it; one per thread,
// made on first use.
class ThreadWriteTimer {
  public:
    ThreadWriteTimer() {
        if (!TimerSignalInstalled()) return;
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = TimerSignal();
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        made_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    }
    ~ThreadWriteTimer() {
        if (made_) ::timer_delete(timer_);
    }
    ThreadWriteTimer(const ThreadWriteTimer&) = delete;
    ThreadWriteTimer& operator=(const ThreadWriteTimer&) = delete;

    bool made() const { return made_; }
    // Arms the timer for `ms`; 0 disarms it.
    bool Set(int ms) {
        struct itimerspec due {};
        due.it_value.tv_sec = ms / 1000;
        due.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        return ::timer_settime(timer_, 0, &due, nullptr) == 0;
    }
    void Clear() { Set(0); }
    // True once the time set has run out.
    bool Expired() {
        struct itimerspec left {};
        return ::timer_gettime(timer_, &left) != 0 ||
               (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0);
    }

  private:
    timer_t timer_{};
    bool made_ = false;
};

// While it lives, the device is in blocking mode and the thread's timer
// runs for the write's timeout; both are undone by End() or the destructor.
class BlockingWrite {
  public:
    BlockingWrite(int fd, int timeoutMs) : fd_(fd) {
        thread_local ThreadWriteTimer timer;
        if (!timer.made() || timeoutMs <= 0) return;
        flags_ = ::fcntl(fd_, F_GETFL);
        if (flags_ < 0 || ::fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK) != 0) return;
        timer_ = &timer;
        if (!timer_->Set(timeoutMs)) End();
    }
    ~BlockingWrite() { End(); }
    BlockingWrite(const BlockingWrite&) = delete;
    BlockingWrite& operator=(const BlockingWrite&) = delete;

    bool active() const { return timer_ != nullptr; }
    bool Expired() { return timer_ != nullptr && timer_->Expired(); }
    void End() {
        if (timer_ == nullptr) return;
        timer_->Clear();
        ::fcntl(fd_, F_SETFL, flags_);
        timer_ = nullptr;
    }

  private:
    const int fd_;
    int flags_ = -1;
    ThreadWriteTimer* timer_ = nullptr;
};

}  // namespace

Transport::Transport(int fd, const std::atomic<int32_t>* stopFlag) : fd_(fd), stopFlag_(stopFlag) {
    int flags = ::fcntl(fd_, F_GETFL);
    // The other flags are kept. Without O_NONBLOCK the read that ReceiveView makes before polling
    // could hang past its timeout and the stop flag.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool Transport::StopRequested() const {
    // Only kStopSignal stops; another nonzero value does not. Relaxed order is enough, as the
    // flag's value alone is used.
    return stopFlag_ != nullptr && stopFlag_->load(std::memory_order_relaxed) == kStopSignal;
}

ssize_t Transport::RawWrite(const uint8_t* data, size_t length) {
    return ::write(fd_, data, length);
}

ssize_t Transport::RawRead(uint8_t* data, size_t length) {
    return ::read(fd_, data, length);
}

LinkError Transport::WriteAll(std::initializer_list<std::span<const uint8_t>> pieces,
                              int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t total = 0;
    for (std::span<const uint8_t> piece : pieces) total += piece.size();
    // A stop flag is watched between writes: only without one may a write
    // block, for at most the timeout.
    std::optional<BlockingWrite> blocking;
    if (stopFlag_ == nullptr && total >= kBlockingWriteMin) blocking.emplace(fd_, timeoutMs);
    for (std::span<const uint8_t> piece : pieces) {
        while (!piece.empty()) {
            if (StopRequested()) return LinkError::kStopped;
            // Past the deadline a write could block for good: the rest goes
            // the non-blocking way, which gives up when it makes no progress.
            if (blocking && blocking->active() && blocking->Expired()) blocking->End();
            ssize_t n = RawWrite(piece.data(), piece.size());
            if (n > 0) {
                const bool filled = static_cast<size_t>(n) < piece.size();
                piece = piece.subspan(static_cast<size_t>(n));
                bytesSent_ += static_cast<uint64_t>(n);
                if (blocking && blocking->active()) continue;
                // A short write means the device is full: wait for room rather
                // than spend a system call on the EAGAIN that would follow.
                if (!filled || piece.empty()) continue;
            } else if (n < 0 && errno == EINTR) {
                if (blocking && blocking->Expired()) return LinkError::kTimeout;
                continue;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return (errno == EIO || errno == EPIPE || errno == EBADF) ? LinkError::kClosed
                                                                          : LinkError::kIo;
            }
            // The deadline bounds a write that makes no progress at all.
            int left = n > 0 ? kStopPollMs : MsLeft(deadline);
            if (left == 0) return LinkError::kTimeout;
            pollfd p{fd_, POLLOUT, 0};
            int rc = ::poll(&p, 1, std::min(left, kStopPollMs));
            if (rc < 0 && errno != EINTR) return LinkError::kIo;
            if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
                return LinkError::kClosed;
        }
    }
    return LinkError::kOk;
}

LinkError Transport::Send(uint8_t type, uint16_t seq, std::span<const uint8_t> payload,
                          int timeoutMs) {
    return SendGathered(type, seq, payload, {}, timeoutMs);
}

LinkError Transport::SendGathered(uint8_t type, uint16_t seq, std::span<const uint8_t> prefix,
                                  std::span<const uint8_t> data, int timeoutMs) {
    return SendGatheredCrc(type, seq, prefix, data, Crc32(data), timeoutMs);
}

LinkError Transport::SendGatheredCrc(uint8_t type, uint16_t seq, std::span<const uint8_t> prefix,
                                     std::span<const uint8_t> data, uint32_t dataCrc,
                                     int timeoutMs) {
    size_t length = prefix.size() + data.size();
    if (length > kMaxPayload) return LinkError::kProtocol;
    // Header and prefix go out in one buffer, then the data, then the trailer.
    std::vector<uint8_t>& head = scratchHead_;
    head.resize(kHeaderSize + prefix.size());
    EncodeHeader({type, 0, seq, static_cast<uint32_t>(length)}, head.data());
    if (!prefix.empty()) std::memcpy(head.data() + kHeaderSize, prefix.data(), prefix.size());
    const uint32_t crc = Crc32Combine(Crc32(prefix), dataCrc, data.size());
    uint8_t trailer[kTrailerSize];
    for (size_t i = 0; i < kTrailerSize; ++i) trailer[i] = static_cast<uint8_t>(crc >> (8 * i));
    if (data.empty()) {
        head.insert(head.end(), trailer, trailer + kTrailerSize);
        return WriteAll({head}, timeoutMs);
    }
    return WriteAll({head, data, {trailer, kTrailerSize}}, timeoutMs);
}

LinkError Transport::WaitReadable(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (StopRequested()) return LinkError::kStopped;
        int left = MsLeft(deadline);
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, std::min(left, kStopPollMs));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return LinkError::kIo;
        }
        if (rc > 0) {
            // Tested before the error bits, so input still pending after a hang-up is read first.
            if (p.revents & POLLIN) return LinkError::kOk;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return LinkError::kClosed;
        }
        // Tested after the poll, so a timeout of 0 still looks once.
        if (left == 0) return LinkError::kTimeout;
    }
}

LinkError Transport::Receive(Frame& out, int timeoutMs) {
    FrameView view;
    LinkError e = ReceiveView(view, timeoutMs);
    // A corrupt frame fills the header only; `out.payload` keeps its old content.
    if (e == LinkError::kOk || e == LinkError::kCorrupt) out.header = view.header;
    if (e == LinkError::kOk) out.payload.assign(view.payload.begin(), view.payload.end());
    return e;
}

LinkError Transport::ReceiveView(FrameView& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (;;) {
            ParseResult r = parser_.Next(out);
            if (r == ParseResult::kFrame) return LinkError::kOk;
            if (r == ParseResult::kBadPayload) return LinkError::kCorrupt;
            if (r == ParseResult::kNeedMore) break;
            ++garbageSkipped_;
        }
        const int left = MsLeft(deadline);
        const bool partial = parser_.Buffered() > 0;
        const int stallLeft =
            partial ? MsLeft(lastInput_ + std::chrono::milliseconds(kStallMs)) : left;
        if (partial && stallLeft == 0) {
            // Dropping one byte lets the parser look for a frame inside the rest. `lastInput_`
            // stays as it was, so a remainder that is still partial loses its next byte at once,
            // without another 250 ms.
            parser_.SkipByte();
            ++garbageSkipped_;
            continue;
        }
        // While bytes stream in, read before polling: a poll per read would
        // double the system calls of a bulk transfer. With VMIN 0 a terminal
        // with nothing to read answers 0, which only after a poll means closed.
        // The bytes land in the parser's buffer, where the frame is parsed.
        if (StopRequested()) return LinkError::kStopped;
        std::span<uint8_t> space = parser_.Space(kReadSize);
        ssize_t n = RawRead(space.data(), space.size());
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            LinkError e = WaitReadable(std::min(left, stallLeft));
            // The shorter of the two waits ran out. With 1000 ms allowed and a partial frame, this
            // comes after about 250 ms and goes back to drop a byte.
            if (e == LinkError::kTimeout && partial && MsLeft(deadline) > 0) continue;
            if (e != LinkError::kOk) return e;
            n = RawRead(space.data(), space.size());
        }
        if (n > 0) {
            bytesReceived_ += static_cast<uint64_t>(n);
            lastInput_ = Clock::now();
            parser_.Commit(static_cast<size_t>(n));
        } else if (n == 0) {
            return LinkError::kClosed;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // EAGAIN and EINTR fall through to another round; a Linux pseudo-terminal reports EIO
            // once its other side is closed.
            return (errno == EIO || errno == EBADF) ? LinkError::kClosed : LinkError::kIo;
        }
    }
}

void Transport::FlushInput(int quietMs) {
    parser_.Clear();
    ::tcflush(fd_, TCIFLUSH);  // fails harmlessly on a non-terminal
    // A line that keeps talking ends the flush after 300 ms with the default of 30.
    auto limit = Clock::now() + std::chrono::milliseconds(10 * quietMs);
    while (!StopRequested() && MsLeft(limit) > 0) {
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, std::min(quietMs, MsLeft(limit)));
        if (rc <= 0 || !(p.revents & POLLIN)) return;
        std::span<uint8_t> space = parser_.Space(kReadSize);
        ssize_t n = RawRead(space.data(), space.size());
        if (n <= 0) return;
        bytesReceived_ += static_cast<uint64_t>(n);
        parser_.Clear();
    }
}

}  // namespace pelmo::link
