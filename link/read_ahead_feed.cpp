#include "link/read_ahead_feed.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>

#include "link/link_status.h"
#include "link/messages.h"

namespace pelmo::link {
namespace {

constexpr size_t kPage = 4096;

const std::array<uint8_t, kPage>& FillPage(uint8_t value) {
    static const std::array<uint8_t, kPage> zeros{};
    static const std::array<uint8_t, kPage> ones = [] {
        std::array<uint8_t, kPage> page;
        page.fill(0xFF);
        return page;
    }();
    return value == 0 ? zeros : ones;
}

// CRC-32 of a whole fill page, taken once: a fill run is checksummed page by
// page without reading the page again.
uint32_t FillPageCrc(uint8_t value) {
    static const uint32_t zeros = Crc32(FillPage(0));
    static const uint32_t ones = Crc32(FillPage(0xFF));
    return value == 0 ? zeros : ones;
}

bool IsFillValue(uint8_t v) {
    return v == 0x00 || v == 0xFF;
}

// True when all `n` (at most kPage) bytes at `p` are `value`.
bool Uniform(const uint8_t* p, size_t n, uint8_t value) {
    return p[0] == value && std::memcmp(p, FillPage(value).data(), n) == 0;
}

// Bytes of `value` at the start of [p, p + n).
size_t LeadingRun(const uint8_t* p, size_t n, uint8_t value) {
    size_t k = 0;
    while (k < n) {
        size_t m = std::min(kPage, n - k);
        if (Uniform(p + k, m, value)) {
            k += m;
            continue;
        }
        while (p[k] == value) ++k;
        break;
    }
    return k;
}

struct FillRun {
    bool found = false;
    size_t begin = 0;
    size_t end = 0;
    uint8_t value = 0;
};

// The first run of fill in [p, p + n) that is at least `minFill` long, or
// that reaches the end when the image goes on (`more`) and may continue
// there. A run that long holds whole pages, so pages are looked at first
// and only runs around a uniform page, and the tail, byte by byte.
FillRun FindRun(const uint8_t* p, size_t n, bool more, uint64_t minFill) {
    size_t page = 0;
    while (page < n) {
        const size_t pageEnd = std::min(page + kPage, n);
        const uint8_t v = p[page];
        if (!IsFillValue(v) || !Uniform(p + page, pageEnd - page, v)) {
            page = pageEnd;
            continue;
        }
        size_t begin = page;
        while (begin > 0 && p[begin - 1] == v) --begin;
        const size_t end = pageEnd + LeadingRun(p + pageEnd, n - pageEnd, v);
        if (end - begin >= minFill || (end == n && more)) return {true, begin, end, v};
        page = end;
    }
    if (more && n > 0 && IsFillValue(p[n - 1])) {
        size_t begin = n - 1;
        while (begin > 0 && p[begin - 1] == p[n - 1]) --begin;
        return {true, begin, n, p[n - 1]};
    }
    return {};
}

}  // namespace

ReadAheadFeed::ReadAheadFeed(uint64_t length, const BulkSource& source, const Options& options,
                             std::span<const BlockDigest> held)
    : length_(length),
      source_(source),
      options_(options),
      held_(held),
      memory_(options.memory != nullptr ? *options.memory : own_),
      digest_(options.sharedSha == nullptr) {
    const size_t chunk = static_cast<size_t>(
        std::min<uint64_t>(std::clamp<uint32_t>(options_.chunk, 1, kMaxChunk), length_));
    const uint32_t slots = std::max<uint32_t>(options_.slots, 2);
    // Buffers only grow: what a larger region left is used as it stands.
    auto room = [](std::vector<uint8_t>& buffer, size_t n) {
        if (buffer.size() < n) buffer.resize(n);
        return std::span<uint8_t>(buffer.data(), n);
    };
    if (memory_.slots.size() < slots) memory_.slots.resize(slots);
    for (uint32_t i = 0; i < slots; ++i) {
        buffers_.push_back(room(memory_.slots[i], chunk));
        free_.push_back(static_cast<int>(i));
    }
    if (options_.minFill != 0) scratch_ = room(memory_.scratch, chunk);
    if (!held_.empty())
        block_ =
            room(memory_.block, static_cast<size_t>(std::min<uint64_t>(kDigestBlockSize, length_)));
    thread_ = std::thread([this] { Run(); });
}

ReadAheadFeed::~ReadAheadFeed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancel_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int ReadAheadFeed::TakeSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return cancel_ || !free_.empty(); });
    if (cancel_) return -1;
    int slot = free_.back();
    free_.pop_back();
    return slot;
}

void ReadAheadFeed::Hash(uint64_t offset, std::span<const uint8_t> data, uint32_t crc) {
    digest_.Update(data, crc);  // the CRC-32 only, with a shared SHA-256
    if (options_.sharedSha) options_.sharedSha->Offer(offset, data);
}

bool ReadAheadFeed::Emit(const BulkPiece& piece, int slot) {
    // The digest is the thread's: fed in order, each byte once.
    BulkPiece queued = piece;
    if (piece.keep) {
        // Hashed from the block read to compare it; the line carries none of it.
        Hash(piece.offset, piece.data, piece.crc);
        queued.data = {};
    } else if (piece.fill) {
        const auto& page = FillPage(piece.value);
        for (uint64_t done = 0; done < piece.length;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, piece.length - done));
            Hash(piece.offset + done, {page.data(), n},
                 n == kPage ? FillPageCrc(piece.value) : Crc32({page.data(), n}));
            done += n;
        }
    } else {
        Hash(piece.offset, piece.data, piece.crc);
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Fill pieces hold no buffer; bound them too.
        changed_.wait(lock, [&] { return cancel_ || queue_.size() < 4 * buffers_.size(); });
        if (cancel_) return false;
        queue_.push_back({queued, slot});
        produced_ = piece.offset + piece.length;
        if (piece.fill) fillBytes_ += piece.length;
        if (piece.keep) keptBytes_ += piece.length;
    }
    changed_.notify_all();
    return true;
}

void ReadAheadFeed::Run() {
    auto fail = [&](int rc) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = rc;
        }
        changed_.notify_all();
    };
    auto dataPiece = [this](uint64_t offset, const uint8_t* p, size_t n) {
        BulkPiece piece;
        piece.offset = offset;
        piece.length = n;
        piece.data = {p, n};
        piece.crc = PieceCrc(offset, piece.data);
        return piece;
    };
    const uint64_t heldEnd = std::min<uint64_t>(length_, held_.size() * kDigestBlockSize);
    uint64_t pos = 0;
    while (pos < length_) {
        if (pos < heldEnd && pos % kDigestBlockSize == 0) {
            const size_t n = static_cast<size_t>(std::min(kDigestBlockSize, length_ - pos));
            int rc = 0;
            if (Unchanged(pos, n, rc)) {
                BulkPiece keep;
                keep.offset = pos;
                keep.length = n;
                keep.keep = true;
                keep.data = {block_.data(), n};
                keep.crc = held_[static_cast<size_t>(pos / kDigestBlockSize)].crc32;
                if (!Emit(keep, -1)) return;
                pos += n;
                continue;
            }
            if (rc != 0) return fail(rc);
        }
        const int slot = TakeSlot();
        if (slot < 0) return;
        const std::span<uint8_t> buffer = buffers_[static_cast<size_t>(slot)];
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - pos));
        // Pieces end at block edges, where the next block may be kept.
        if (pos < heldEnd)
            n = static_cast<size_t>(
                std::min<uint64_t>(n, (pos / kDigestBlockSize + 1) * kDigestBlockSize - pos));
        if (int rc = Read(pos, {buffer.data(), n}); rc != 0) return fail(rc);
        const bool more = pos + n < length_;
        FillRun run =
            options_.minFill != 0 ? FindRun(buffer.data(), n, more, options_.minFill) : FillRun{};
        if (!run.found || run.begin > 0) {
            // Data up to the run; the run itself is looked at from its start
            // in the next round.
            const size_t take = run.found ? run.begin : n;
            if (!Emit(dataPiece(pos, buffer.data(), take), slot)) return;
            pos += take;
            continue;
        }
        uint64_t runLength = run.end;
        if (run.end == n && more) {
            // The run goes on past this piece: follow it.
            uint64_t at = pos + n;
            while (at < length_) {
                const size_t m =
                    static_cast<size_t>(std::min<uint64_t>(scratch_.size(), length_ - at));
                if (int rc = Read(at, {scratch_.data(), m}); rc != 0) return fail(rc);
                const size_t k = LeadingRun(scratch_.data(), m, run.value);
                at += k;
                if (k < m) break;
            }
            runLength = at - pos;
        }
        if (runLength < options_.minFill) {
            // Only with pieces shorter than minFill: a short run is sent.
            if (!Emit(dataPiece(pos, buffer.data(), n), slot)) return;
            pos += n;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(slot);
        }
        BulkPiece fill;
        fill.offset = pos;
        fill.length = runLength;
        fill.fill = true;
        fill.value = run.value;
        if (!Emit(fill, -1)) return;
        pos += runLength;
    }
}

bool ReadAheadFeed::Unchanged(uint64_t offset, size_t length, int& rc) {
    blockCrcs_.clear();
    if ((rc = source_(offset, block_.first(length))) != 0) return false;
    blockAt_ = offset;
    // The block's CRC-32 from those of its chunk-sized pieces: a changed
    // block is sent in such pieces, which then need no CRC pass of their own.
    const size_t chunk = buffers_.front().size();
    uint32_t crc = 0;
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = std::min(chunk, length - at);
        blockCrcs_.push_back(Crc32(block_.subspan(at, n)));
        crc = Crc32Combine(crc, blockCrcs_.back(), n);
    }
    const BlockDigest& held = held_[static_cast<size_t>(offset / kDigestBlockSize)];
    // The CRC-32 first: a block that differs costs no SHA-256.
    if (crc != held.crc32) return false;
    std::array<uint8_t, kSha256Size> sha{};
    unsigned int n = 0;
    return EVP_Digest(block_.data(), length, sha.data(), &n, EVP_sha256(), nullptr) == 1 &&
           sha == held.sha256;
}

int ReadAheadFeed::Read(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t held =
        blockCrcs_.empty() ? 0 : std::min<uint64_t>(block_.size(), length_ - blockAt_);
    if (offset >= blockAt_ && offset - blockAt_ <= held &&
        out.size() <= held - (offset - blockAt_)) {
        std::memcpy(out.data(), block_.data() + (offset - blockAt_), out.size());
        return 0;
    }
    return source_(offset, out);
}

uint32_t ReadAheadFeed::PieceCrc(uint64_t offset, std::span<const uint8_t> data) const {
    const size_t chunk = buffers_.front().size();
    if (!blockCrcs_.empty() && offset >= blockAt_ && (offset - blockAt_) % chunk == 0) {
        const uint64_t k = (offset - blockAt_) / chunk;
        const uint64_t held = std::min<uint64_t>(block_.size(), length_ - blockAt_);
        if (k < blockCrcs_.size() && data.size() == std::min<uint64_t>(chunk, held - k * chunk))
            return blockCrcs_[static_cast<size_t>(k)];
    }
    return Crc32(data);
}

int ReadAheadFeed::Piece(uint64_t offset, BulkPiece& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return cancel_ || error_ != 0 || produced_ > offset; });
    if (produced_ <= offset) return error_ != 0 ? error_ : status::kInvalidArgument;
    for (const Entry& entry : queue_) {
        const BulkPiece& piece = entry.piece;
        if (offset < piece.offset || offset - piece.offset >= piece.length) continue;
        out = piece;
        lock.unlock();
        if (offset > piece.offset) {
            // Asked from inside a piece: send its rest.
            const uint64_t skip = offset - piece.offset;
            out.offset = offset;
            out.length -= skip;
            if (!out.fill && !out.keep) {
                out.data = out.data.subspan(static_cast<size_t>(skip));
                out.crc = Crc32(out.data);
            }
        }
        return 0;
    }
    return status::kInvalidArgument;  // released already: never asked for again
}

void ReadAheadFeed::Release(uint64_t offset) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!queue_.empty() &&
               queue_.front().piece.offset + queue_.front().piece.length <= offset) {
            if (queue_.front().slot >= 0) free_.push_back(queue_.front().slot);
            queue_.pop_front();
        }
    }
    changed_.notify_all();
}

bool ReadAheadFeed::Finish(Digest& out) {
    if (thread_.joinable()) thread_.join();  // the digest is the thread's until then
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ != 0 || produced_ != length_) return false;
    out = digest_.Finish();
    return !options_.sharedSha ||
           (options_.sharedSha->length() == length_ && options_.sharedSha->Result(out.sha256));
}

uint64_t ReadAheadFeed::fillBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fillBytes_;
}

uint64_t ReadAheadFeed::keptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_;
}

}  // namespace pelmo::link
