// The pieces of a region download, read, checksummed and classified on a
// thread of its own while the sender writes the pieces before them, so that
// the thread that writes to the line only writes.
//
// Each byte is read from the source once (bytes at the edge of a run of fill
// are read twice; a block compared with what the receiver holds and found
// changed is sent from the copy read to compare it) and checksummed once: the piece's CRC-32 serves
// both its frame and the region's digest. With a shared SHA-256 (several lanes sending the same
// bytes) the region's SHA-256 is taken from it and each piece is offered to
// it; the CRC-32 stays the feed's own. Runs of one fill value (0x00 or 0xFF) of at least
// `minFill` bytes become fill pieces that are not sent. Given the receiver's
// digests of what it holds (`held`), each block whose CRC-32 and SHA-256
// equal those of its bytes becomes a keep piece that is not sent either;
// its bytes are still read and go into the region's digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "link/bulk.h"
#include "link/digest.h"
#include "link/shared_digest.h"

namespace pelmo::link {

class ReadAheadFeed final : public BulkFeed {
  public:
    // The buffers a feed reads into. Handed from one feed to the next (the
    // regions of one download), their pages are not faulted in again for
    // each region. One feed at a time.
    struct Memory {
        std::vector<std::vector<uint8_t>> slots;
        std::vector<uint8_t> scratch;
        std::vector<uint8_t> block;
    };

    struct Options {
        uint32_t chunk = 256 * 1024;  // largest data piece
        uint32_t slots = 10;          // data pieces held at once
        uint64_t minFill = 0;         // 0: every byte is sent
        // The region's SHA-256, computed with other feeds of the same bytes;
        // null: the feed hashes alone. Must outlive the feed.
        SharedSha256* sharedSha = nullptr;
        // Buffers kept beyond the feed; null: the feed's own. Must outlive
        // the feed.
        Memory* memory = nullptr;
    };

    // Reads [0, length) from `source`, which is called from the feed's
    // thread only and must outlive the feed. `held`: the receiver's digests
    // of [0, length), one per kDigestBlockSize block in order (fewer: the
    // rest is sent); must outlive the feed.
    ReadAheadFeed(uint64_t length, const BulkSource& source, const Options& options,
                  std::span<const BlockDigest> held = {});
    // Stops the thread and waits for it.
    ~ReadAheadFeed() override;
    ReadAheadFeed(const ReadAheadFeed&) = delete;
    ReadAheadFeed& operator=(const ReadAheadFeed&) = delete;

    int Piece(uint64_t offset, BulkPiece& out) override;
    void Release(uint64_t offset) override;

    // After every piece was taken: the checksums of [0, length), fill bytes
    // included. False when the source failed (or the shared SHA-256 could
    // not be completed).
    bool Finish(Digest& out);
    // Bytes sent as fill so far.
    uint64_t fillBytes() const;
    // Bytes the receiver was told to keep so far.
    uint64_t keptBytes() const;

  private:
    struct Entry {
        BulkPiece piece;
        int slot = -1;  // buffer of a data piece
    };

    void Run();
    // Feeds the region's digest; each byte once, in order.
    void Hash(uint64_t offset, std::span<const uint8_t> data, uint32_t crc);
    // Appends a piece; waits while the queue is full. False when cancelled.
    bool Emit(const BulkPiece& piece, int slot);
    int TakeSlot();  // -1 when cancelled
    // At the start of a block the receiver holds: true when its bytes
    // equal what the receiver holds. The block stays in block_ either way.
    bool Unchanged(uint64_t offset, size_t length, int& rc);
    // The source's bytes at `offset`, from block_ where it holds them.
    int Read(uint64_t offset, std::span<uint8_t> out);
    // The CRC-32 of a data piece, taken from the block's pieces when it is one.
    uint32_t PieceCrc(uint64_t offset, std::span<const uint8_t> data) const;

    const uint64_t length_;
    const BulkSource& source_;
    const Options options_;
    const std::span<const BlockDigest> held_;
    Memory own_;
    Memory& memory_;
    std::vector<std::span<uint8_t>> buffers_;  // in memory_.slots
    std::span<uint8_t> scratch_;               // the thread's, for looking ahead in a run
    // The thread's: the last block compared with `held`, at blockAt_, and
    // the CRC-32 of each chunk-sized piece of it.
    std::span<uint8_t> block_;
    uint64_t blockAt_ = 0;
    std::vector<uint32_t> blockCrcs_;
    DigestBuilder digest_;  // the thread's until it has ended

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;  // produced, not yet released, in order
    std::vector<int> free_;
    uint64_t produced_ = 0;  // end of the last piece queued
    uint64_t fillBytes_ = 0;
    uint64_t keptBytes_ = 0;
    int error_ = 0;
    bool cancel_ = false;
    std::thread thread_;
};

}  // namespace pelmo::link
