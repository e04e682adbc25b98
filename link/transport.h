// Frames over a file descriptor (a serial device or a pseudo-terminal).
//
// Every wait is bounded by a timeout and polls the stop flag at least every
// kStopPollMs; nothing here blocks longer than the timeout it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <sys/types.h>

#include "link/frame.h"
#include "link/link_status.h"

namespace pelmo::link {

constexpr int kStopPollMs = 20;
// A partial frame that gets no further byte for this long is taken as cut
// short (its sender gave up or bytes were lost) and dropped, so that the
// frames after it are found without waiting for bytes that never come.
constexpr int kStallMs = 250;

class Transport {
  public:
    // Does not own `fd` (the caller opens, locks and closes it); puts it into
    // non-blocking mode. `stopFlag` may be null; it must outlive the
    // transport or be replaced first.
    explicit Transport(int fd, const std::atomic<int32_t>* stopFlag = nullptr);
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    void SetStopFlag(const std::atomic<int32_t>* stopFlag) { stopFlag_ = stopFlag; }
    bool StopRequested() const;
    int fd() const { return fd_; }

    // Sends one frame; blocks at most `timeoutMs` while the device is full.
    LinkError Send(uint8_t type, uint16_t seq, std::span<const uint8_t> payload,
                   int timeoutMs = 5000);
    // Same, with the payload given in two pieces (a prefix and the bulk data),
    // written without copying the data.
    LinkError SendGathered(uint8_t type, uint16_t seq, std::span<const uint8_t> prefix,
                           std::span<const uint8_t> data, int timeoutMs = 5000);
    // Same, with the CRC-32 of `data` already known (computed where the data
    // was read), so that the writer does not read the bytes again.
    LinkError SendGatheredCrc(uint8_t type, uint16_t seq, std::span<const uint8_t> prefix,
                              std::span<const uint8_t> data, uint32_t dataCrc,
                              int timeoutMs = 5000);
    template <class M>
    LinkError SendMessage(const M& message, uint16_t seq, int timeoutMs = 5000) {
        scratch_.clear();
        message.Encode(scratch_);
        return Send(static_cast<uint8_t>(M::kType), seq, scratch_, timeoutMs);
    }

    // Waits at most `timeoutMs` for the next frame; garbage between frames is
    // skipped. kOk: `out` holds a frame with a valid CRC. kCorrupt: a frame
    // whose header was intact failed its payload CRC; `out.header` tells
    // which. kTimeout, kStopped, kClosed, kIo otherwise.
    LinkError Receive(Frame& out, int timeoutMs);
    // Same without copying the payload: `out.payload` points into the
    // transport's buffer until its next Receive, ReceiveView or FlushInput.
    LinkError ReceiveView(FrameView& out, int timeoutMs);

    // Drops what is buffered and everything that arrives until the line has
    // been quiet for `quietMs` (bounded by 10 * quietMs in all).
    void FlushInput(int quietMs = 30);

    uint64_t bytesSent() const { return bytesSent_; }
    uint64_t bytesReceived() const { return bytesReceived_; }
    uint64_t garbageSkipped() const { return garbageSkipped_; }

  protected:
    // The device itself; overridden by fault-injecting transports. Same
    // contract as write(2)/read(2) on a non-blocking descriptor.
    virtual ssize_t RawWrite(const uint8_t* data, size_t length);
    virtual ssize_t RawRead(uint8_t* data, size_t length);

  private:
    // Writes the pieces one after the other.
    LinkError WriteAll(std::initializer_list<std::span<const uint8_t>> pieces, int timeoutMs);
    LinkError WaitReadable(int timeoutMs);

    int fd_;
    const std::atomic<int32_t>* stopFlag_;
    FrameParser parser_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> scratchHead_;
    uint64_t bytesSent_ = 0;
    uint64_t bytesReceived_ = 0;
    uint64_t garbageSkipped_ = 0;
    // When the last byte arrived: a partial frame's stall is counted from
    // here, across calls, so that callers polling with short timeouts drop
    // it too.
    std::chrono::steady_clock::time_point lastInput_ = std::chrono::steady_clock::now();
};

}  // namespace pelmo::link
