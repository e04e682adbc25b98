// A transport that damages its own outgoing byte stream on request. The
// faults may be set from another thread than the one that sends.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "link/transport.h"

namespace pelmo::link {

class FaultyTransport : public Transport {
  public:
    using Transport::Transport;

    // Flips the outgoing byte with 0-based stream index `at`, once.
    void FlipAt(uint64_t at) {
        std::lock_guard<std::mutex> lock(mutex_);
        flipAt_ = at;
    }
    // Swallows `count` outgoing bytes from stream index `at` (as if lost).
    void DropAt(uint64_t at, uint64_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropAt_ = at;
        dropCount_ = count;
    }
    // Swallows everything from now on.
    void GoSilent() {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = true;
    }
    uint64_t written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

  protected:
    ssize_t RawWrite(const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) return static_cast<ssize_t>(length);
        if (dropCount_ > 0 && written_ >= dropAt_) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(length, dropCount_));
            dropCount_ -= n;
            written_ += n;
            return static_cast<ssize_t>(n);
        }
        if (dropCount_ > 0 && written_ + length > dropAt_)
            length = static_cast<size_t>(dropAt_ - written_);
        if (flipAt_ != kNever && flipAt_ >= written_ && flipAt_ < written_ + length) {
            if (flipAt_ == written_) {
                uint8_t b = data[0] ^ 0x10;
                ssize_t n = Transport::RawWrite(&b, 1);
                if (n == 1) {
                    flipAt_ = kNever;
                    written_ += 1;
                }
                return n;
            }
            length = static_cast<size_t>(flipAt_ - written_);
        }
        ssize_t n = Transport::RawWrite(data, length);
        if (n > 0) written_ += static_cast<uint64_t>(n);
        return n;
    }

  private:
    static constexpr uint64_t kNever = ~0ull;
    mutable std::mutex mutex_;
    uint64_t flipAt_ = kNever;
    uint64_t dropAt_ = 0;
    uint64_t dropCount_ = 0;
    bool silent_ = false;
    uint64_t written_ = 0;
};

}  // namespace pelmo::link
