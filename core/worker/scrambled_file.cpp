#include "core/worker/scrambled_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

namespace pelmo {

namespace {

constexpr size_t kReadBlock = 16384;     // scrambled bytes read at a time
constexpr size_t kInflatePiece = 16384;  // decoded bytes produced at a time
constexpr size_t kDeflatePiece = 32768;  // record bytes fed at a time, and output room

enum class DecodeStatus { kOk, kReadFailed, kTruncated, kCorrupt, kNoMemory };

// Where scrambled bytes come from, block by block.
class BlockSource {
  public:
    virtual ~BlockSource() = default;
    // Copies up to `room` bytes into `buffer`: the count, 0 at the end, -1 on
    // a read error.
    virtual ptrdiff_t Read(uint8_t* buffer, size_t room) = 0;
};

class FileSource : public BlockSource {
  public:
    explicit FileSource(std::FILE* file) : m_file(file) {}
    ptrdiff_t Read(uint8_t* buffer, size_t room) override {
        size_t got = std::fread(buffer, 1, room, m_file);
        if (got == 0 && std::ferror(m_file)) return -1;
        return static_cast<ptrdiff_t>(got);
    }

  private:
    std::FILE* m_file;
};

class MemorySource : public BlockSource {
  public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_left(data ? size : 0) {}
    ptrdiff_t Read(uint8_t* buffer, size_t room) override {
        size_t n = std::min(room, m_left);
        if (n) std::memcpy(buffer, m_data, n);
        m_data += n;
        m_left -= n;
        return static_cast<ptrdiff_t>(n);
    }

  private:
    const uint8_t* m_data;
    size_t m_left;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One heap buffer that grows as decoded pieces are appended.
class GrowingBuffer {
  public:
    bool Append(const uint8_t* data, size_t n) {
        if (n > m_capacity - m_size) {
            size_t wanted =
                std::max(m_size + n, m_capacity < kInflatePiece ? kInflatePiece : m_capacity * 2);
            if (wanted < m_size + n) return false;  // overflowed
            std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[wanted]);
            if (!bigger) return false;
            if (m_size) std::memcpy(bigger.get(), m_data.get(), m_size);
            m_data = std::move(bigger);
            m_capacity = wanted;
        }
        std::memcpy(m_data.get() + m_size, data, n);
        m_size += n;
        return true;
    }
    // The content, never null on success (an empty content gets a buffer
    // too, so that callers can tell it from a failure).
    std::unique_ptr<uint8_t[]> Release(size_t* length) {
        if (!m_data) m_data.reset(new (std::nothrow) uint8_t[1]);
        *length = m_data ? m_size : 0;
        return std::move(m_data);
    }

  private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

class InflateStream {
  public:
    InflateStream() { m_ok = inflateInit(&m_zs) == Z_OK; }
    ~InflateStream() {
        if (m_ok) inflateEnd(&m_zs);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    bool Ok() const { return m_ok; }
    z_stream& Z() { return m_zs; }

  private:
    z_stream m_zs{};
    bool m_ok = false;
};

using PieceSink = std::function<bool(const uint8_t* data, size_t n)>;
using StreamEndSink = std::function<bool()>;

// Reads `source` block by block, undoes the XOR and inflates. Decoded pieces
// go to `piece`; `streamEnd` is called at the end of every stream. With
// `allStreams` the next stream starts right after the previous one and the
// source may end only between streams; without it decoding ends with the
// first stream, and a source that ends before is cut short. On failure
// *damagedAt is the source offset at which the failed stream began.
DecodeStatus Decode(BlockSource& source, bool allStreams, const PieceSink& piece,
                    const StreamEndSink& streamEnd, uint64_t* damagedAt,
                    uint64_t* endAt = nullptr) {
    *damagedAt = 0;
    InflateStream stream;
    if (!stream.Ok()) return DecodeStatus::kNoMemory;
    z_stream& zs = stream.Z();
    uint8_t in[kReadBlock];
    uint8_t out[kInflatePiece];
    uint64_t fed = 0;          // source bytes handed to inflate so far
    uint64_t streamBegin = 0;  // source offset of the current stream
    bool outputFull = false;   // inflate may hold output it had no room for
    // zlib's own total_in is not kept up to date on every return, so the
    // consumed count comes from what is left of the input.
    auto consumed = [&] { return fed - zs.avail_in; };

    for (;;) {
        if (zs.avail_in == 0 && !outputFull) {
            ptrdiff_t got = source.Read(in, sizeof in);
            if (got < 0) {
                *damagedAt = streamBegin;
                return DecodeStatus::kReadFailed;
            }
            if (got == 0) {
                if (allStreams && consumed() == streamBegin) return DecodeStatus::kOk;
                *damagedAt = streamBegin;
                return DecodeStatus::kTruncated;
            }
            for (ptrdiff_t i = 0; i < got; ++i) in[i] ^= kScrambleKey;
            zs.next_in = in;
            zs.avail_in = static_cast<uInt>(got);
            fed += static_cast<uint64_t>(got);
        }
        zs.next_out = out;
        zs.avail_out = sizeof out;
        int ret = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof out - zs.avail_out;
        outputFull = zs.avail_out == 0;
        switch (ret) {
            case Z_OK:
            case Z_STREAM_END:
                break;
            case Z_BUF_ERROR:
                // No progress was possible; only expected when input ran out.
                if (zs.avail_in == 0 && !outputFull) break;
                [[fallthrough]];
            case Z_NEED_DICT:
            case Z_DATA_ERROR:
            case Z_STREAM_ERROR:
                *damagedAt = streamBegin;
                return DecodeStatus::kCorrupt;
            default:  // Z_MEM_ERROR
                *damagedAt = streamBegin;
                return DecodeStatus::kNoMemory;
        }
        if (produced && !piece(out, produced)) {
            *damagedAt = streamBegin;
            return DecodeStatus::kNoMemory;
        }
        if (ret == Z_STREAM_END) {
            if (!streamEnd()) {
                *damagedAt = streamBegin;
                return DecodeStatus::kNoMemory;
            }
            if (endAt != nullptr) *endAt = consumed();
            if (!allStreams) return DecodeStatus::kOk;
            if (inflateReset(&zs) != Z_OK) return DecodeStatus::kNoMemory;
            streamBegin = consumed();
            outputFull = false;
        }
    }
}

std::unique_ptr<uint8_t[]> DecodeOne(BlockSource& source, size_t* length) {
    GrowingBuffer buffer;
    uint64_t damagedAt = 0;
    DecodeStatus status = Decode(
        source, false, [&](const uint8_t* data, size_t n) { return buffer.Append(data, n); },
        [] { return true; }, &damagedAt);
    if (status != DecodeStatus::kOk) return nullptr;
    return buffer.Release(length);
}

// Decodes the one stream that begins at data[0]: its text and length.
DecodeStatus DecodeRecordAt(const uint8_t* data, size_t size, std::string* record, uint64_t* used) {
    MemorySource source(data, size);
    record->clear();
    auto append = [&](const uint8_t* piece, size_t n) {
        try {
            record->append(reinterpret_cast<const char*>(piece), n);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    };
    uint64_t damagedAt = 0;
    *used = 0;
    return Decode(
        source, false, append, [] { return true; }, &damagedAt, used);
}

// A byte pair that can begin a zlib stream (RFC 1950: deflate, window of at
// most 32 KiB, header check), once unscrambled.
bool CouldBeginStream(const uint8_t* data, size_t left) {
    if (left < 2) return false;
    unsigned cmf = data[0] ^ kScrambleKey;
    unsigned flg = data[1] ^ kScrambleKey;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

NckContent DecodeAll(const uint8_t* data, size_t size) {
    NckContent content;
    content.nSize = size;
    size_t pos = 0;
    std::string record;
    while (pos < size) {
        uint64_t used = 0;
        DecodeStatus status = DecodeRecordAt(data + pos, size - pos, &record, &used);
        if (status == DecodeStatus::kOk) {
            try {
                content.records.push_back(std::move(record));
            } catch (const std::bad_alloc&) {
                status = DecodeStatus::kNoMemory;
            }
        }
        if (status == DecodeStatus::kNoMemory) {
            content.nStatus = NckStatus::kNoMemory;
            content.nDamagedOffset = pos;
            return content;
        }
        if (status == DecodeStatus::kOk) {
            pos += used;
            content.nWholeEnd = pos;
            continue;
        }
        // Resynchronise at the next offset where a whole record decodes.
        NckDamage damage;
        damage.nOffset = pos;
        size_t next = pos + 1;
        for (; next < size; ++next) {
            if (!CouldBeginStream(data + next, size - next)) continue;
            uint64_t probeUsed = 0;
            if (DecodeRecordAt(data + next, size - next, &record, &probeUsed) == DecodeStatus::kOk)
                break;
        }
        damage.nLength = next - pos;
        damage.nStatus = next >= size && status == DecodeStatus::kTruncated
                             ? NckStatus::kTruncatedRecord
                             : NckStatus::kCorruptRecord;
        if (content.damage.empty()) {
            content.nStatus = damage.nStatus;
            content.nDamagedOffset = damage.nOffset;
        }
        content.damage.push_back(damage);
        pos = next;
    }
    return content;
}

}  // namespace

std::unique_ptr<uint8_t[]> ReadScrambledFile(const std::string& path, size_t* length) {
    *length = 0;
    std::unique_ptr<uint8_t[]> content;
    {
        FilePtr file(std::fopen(path.c_str(), "rb"));
        if (!file) return nullptr;
        FileSource source(file.get());
        content = DecodeOne(source, length);
    }
    return content;
}

std::unique_ptr<uint8_t[]> DecodeScrambledBuffer(const uint8_t* data, size_t size, size_t* length) {
    *length = 0;
    MemorySource source(data, size);
    return DecodeOne(source, length);
}

uint64_t ScrambleRecordBound(uint64_t length) {
    return length + length / 16 + 33280;
}

int ScrambleRecord(const uint8_t* in, uint64_t length, uint8_t* out, uint64_t* outLength) {
    if (outLength) *outLength = 0;
    if (!out || !outLength || (!in && length)) return 0;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return 0;
    const uint64_t capacity = ScrambleRecordBound(length);
    uint64_t produced = 0;
    uint64_t fed = 0;
    bool ended = false;
    bool failed = false;
    // Earlier pieces end with a synchronising flush, the last with the
    // finishing one; an empty record is one empty last piece.
    while (!ended && !failed) {
        uint64_t pieceLen = std::min<uint64_t>(length - fed, kDeflatePiece);
        bool last = fed + pieceLen == length;
        int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        zs.next_in = const_cast<Bytef*>(in ? in + fed : nullptr);
        zs.avail_in = static_cast<uInt>(pieceLen);
        fed += pieceLen;
        // A piece may need more than one round of output room; keep going
        // until it has been taken in whole (and flushed).
        for (;;) {
            uint64_t room = std::min<uint64_t>(kDeflatePiece, capacity - produced);
            if (room == 0) {
                failed = true;
                break;
            }
            zs.next_out = out + produced;
            zs.avail_out = static_cast<uInt>(room);
            int ret = deflate(&zs, flush);
            produced += room - zs.avail_out;
            if (ret == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (ret != Z_OK && ret != Z_BUF_ERROR) {
                failed = true;
                break;
            }
            if (zs.avail_out != 0) {
                // Room left over: the piece is in and flushed. A finishing
                // flush that leaves room yet did not end cannot go on.
                if (last) failed = true;
                break;
            }
        }
    }
    deflateEnd(&zs);
    if (failed) return 0;
    for (uint64_t i = 0; i < produced; ++i) out[i] ^= kScrambleKey;
    *outLength = produced;
    return 1;
}

NckContent ReadNckFile(const std::string& path) {
    NckContent content;
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        content.nStatus = NckStatus::kCannotOpen;
        return content;
    }
    // Records are small and a day's file holds a few thousand at most: the
    // whole file is read, so that the reader can look past damaged bytes.
    std::vector<uint8_t> bytes;
    uint8_t block[kReadBlock];
    for (;;) {
        size_t got = std::fread(block, 1, sizeof block, file.get());
        if (got == 0) break;
        try {
            bytes.insert(bytes.end(), block, block + got);
        } catch (const std::bad_alloc&) {
            content.nStatus = NckStatus::kNoMemory;
            return content;
        }
    }
    if (std::ferror(file.get())) {
        content.nStatus = NckStatus::kReadFailed;
        return content;
    }
    return DecodeAll(bytes.data(), bytes.size());
}

NckContent DecodeNckRecords(const uint8_t* data, size_t size) {
    return DecodeAll(data, data != nullptr ? size : 0);
}

const char* DescribeNckStatus(NckStatus status) {
    switch (status) {
        case NckStatus::kOk:
            return "all records read";
        case NckStatus::kCannotOpen:
            return "the NCK file cannot be opened";
        case NckStatus::kReadFailed:
            return "reading the NCK file failed";
        case NckStatus::kTruncatedRecord:
            return "the NCK file ends inside a record";
        case NckStatus::kCorruptRecord:
            return "the NCK file holds bytes that are not a record";
        case NckStatus::kNoMemory:
            return "out of memory while reading the NCK file";
    }
    return "unknown NCK read status";
}

}  // namespace pelmo
