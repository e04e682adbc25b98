#include "sim/handset/readback_hasher.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace pelmo::sim {
namespace {

constexpr uint64_t kMaxRead = 1u << 20;

}  // namespace

ReadbackHasher::ReadbackHasher(const FlashStore& flash, uint64_t address, uint64_t length)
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
        written_ = std::max(written_, std::min(end, length_));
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
            if (cancel_) return;
            ready = written_;
        }
        while (ok && done < ready) {
            size_t n = static_cast<size_t>(std::min(kMaxRead, ready - done));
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
