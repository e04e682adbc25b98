// Checksums a region as it lands in flash, on a thread of its own.
//
// The receiver reports each range once it has been written; the hasher reads
// that range back from the backing file (never from the receiver's buffer)
// and feeds the running CRC-32 and SHA-256, so that the checksum is ready
// about when the last chunk lands instead of after a second pass over the
// whole region, and the receive loop never waits for the hashing. Runs of
// fill the host did not send are written here too, in their turn, so the
// receive loop does not wait for them either; they are read back like the
// rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "link/digest.h"
#include "sim/handset/flash_store.h"

namespace pelmo::sim {

class ReadbackHasher {
  public:
    // Hashes [address, address + length) of `flash` as it is reported
    // written. `flash` must outlive the hasher.
    ReadbackHasher(FlashStore& flash, uint64_t address, uint64_t length);
    // Stops and joins the thread; what was not hashed is dropped.
    ~ReadbackHasher();
    ReadbackHasher(const ReadbackHasher&) = delete;
    ReadbackHasher& operator=(const ReadbackHasher&) = delete;

    // The region's bytes up to `end` (from its start) are in flash.
    void Written(uint64_t end);
    // `length` bytes of `value` at `offset` (from the region's start) are to
    // be written before they are read back; offsets come in order.
    void Fill(uint64_t offset, uint64_t length, uint8_t value);
    // Waits at most `timeoutMs` for every byte of the region to be hashed;
    // `hashed` tells how far it got. True when done or failed.
    bool Wait(int timeoutMs, uint64_t& hashed);
    // After Wait returned true (joins the thread): false when a read from
    // flash (or the writing of a fill: writeFailed) failed.
    bool Result(link::Digest& out);
    bool writeFailed() const { return writeFailed_; }

  private:
    void Run();

    struct PendingFill {
        uint64_t offset;
        uint64_t length;
        uint8_t value;
    };

    FlashStore& flash_;
    const uint64_t address_;
    const uint64_t length_;
    link::DigestBuilder digest_;  // the thread's alone until it has ended
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t written_ = 0;
    uint64_t hashed_ = 0;
    std::deque<PendingFill> fills_;
    bool failed_ = false;
    bool writeFailed_ = false;
    bool ended_ = false;
    bool cancel_ = false;
    std::thread thread_;
};

}  // namespace pelmo::sim
