/*
 * Reads a region back behind the thread that fills it and hashes it in one pass. Written and Fill
 * move the mark written_ on under the mutex; Run sleeps until that mark passes what it has hashed,
 * then writes the fills that are due and reads up to the mark with the mutex free. Result joins
 * the thread before it touches the digest, so Wait should have returned true first: otherwise the
 * join can last until the whole region has been reported.
 */
#include "sim/handset/readback_hasher.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace pelmo::sim {
namespace {

constexpr uint64_t kMaxRead = 1u << 20;

}  // namespace

ReadbackHasher::ReadbackHasher(FlashStore& flash, uint64_t address, uint64_t length)
    : flash_(flash), address_(address), length_(length) {
    thread_ = std::thread([this] { Run(); });
}

ReadbackHasher::~ReadbackHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancel_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadbackHasher::Written(uint64_t end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark never moves back and never passes the region: with length_ 1000 and the mark at
        // 800, an end of 600 leaves 800 and one of 1200 gives 1000.
        written_ = std::max(written_, std::min(end, length_));
    }
    changed_.notify_all();
}

void ReadbackHasher::Fill(uint64_t offset, uint64_t length, uint8_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fills_.push_back({offset, length, value});
        written_ = std::max(written_, std::min(offset + length, length_));
    }
    changed_.notify_all();
}

bool ReadbackHasher::Wait(int timeoutMs, uint64_t& hashed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
    hashed = hashed_;
    return ended_;
}

bool ReadbackHasher::Result(link::Digest& out) {
    if (thread_.joinable()) thread_.join();  // the digest is the thread's until then
    if (failed_ || !ended_) return false;
    out = digest_.Finish();
    return true;
}

void ReadbackHasher::Run() {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kMaxRead, length_)));
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < length_) {
        uint64_t ready = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return cancel_ || written_ > done; });
            // Only the destructor sets cancel_, so nobody is left in Wait to need ended_.
            if (cancel_) return;
            ready = written_;
        }
        while (ok && done < ready) {
            // A fill that starts here is written first; reading stops short
            // of one that starts further on.
            uint64_t stop = ready;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!fills_.empty() && fills_.front().offset <= done) {
                    PendingFill fill = fills_.front();
                    fills_.pop_front();
                    // Released during the write, so that Written and Fill on the other thread do
                    // not wait for flash.
                    lock.unlock();
                    ok = flash_.Fill(address_ + fill.offset, fill.length, fill.value);
                    lock.lock();
                    if (!ok) {
                        writeFailed_ = true;
                        break;
                    }
                }
                if (!fills_.empty()) stop = std::min(stop, fills_.front().offset);
            }
            // Another fill may start at done as well; it is written on the next round.
            if (stop <= done) continue;
            size_t n = static_cast<size_t>(std::min(kMaxRead, stop - done));
            ok = flash_.Read(address_ + done, {buffer.data(), n});
            if (!ok) break;
            digest_.Update({buffer.data(), n});
            done += n;
            std::lock_guard<std::mutex> lock(mutex_);
            hashed_ = done;
            if (cancel_) return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = !ok;
        ended_ = true;
    }
    changed_.notify_all();
}

}  // namespace pelmo::sim
