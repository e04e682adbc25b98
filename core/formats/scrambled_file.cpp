#include "core/formats/scrambled_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <span>

#include <sys/stat.h>

namespace pelmo {

namespace {

constexpr size_t kReadBlock = 256 * 1024;  // scrambled bytes read at a time
constexpr size_t kInflatePiece = 16384;    // decoded bytes staged at a time (records)
constexpr size_t kMaxRoom = 1u << 30;      // inflate takes an unsigned int of room
constexpr size_t kDeflatePiece = 32768;    // record bytes fed at a time, and output room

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

// Where inflate writes the decoded bytes.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    // Room for the next bytes; empty when no memory could be had.
    virtual std::span<uint8_t> Room() = 0;
    // `n` bytes were written at the start of the last Room. False: no memory.
    virtual bool Produced(size_t n) = 0;
    // The end of a stream. False: no memory.
    virtual bool StreamEnd() { return true; }
};

// One heap buffer (new[]) that inflate writes into directly. It starts at a
// guess of the decoded size that only costs address space (pages that are
// never written are never made), so that the usual file is decoded without
// a copy and without the peak of a buffer that doubles.
class DirectBuffer : public OutputSink {
  public:
    explicit DirectBuffer(size_t guess) : m_guess(std::max<size_t>(guess, kInflatePiece)) {}
    std::span<uint8_t> Room() override {
        if (m_size == m_capacity && !Grow()) return {};
        return {m_data.get() + m_size, std::min(m_capacity - m_size, kMaxRoom)};
    }
    bool Produced(size_t n) override {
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
    bool Grow() {
        // Past the guess (a very compressible file): double, with a copy.
        size_t wanted = m_capacity == 0 ? m_guess : m_capacity * 2;
        if (wanted <= m_capacity) return false;  // overflowed
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[wanted]);
        // A guess the address space cannot hold: smaller, as long as it is.
        while (!bigger && m_capacity == 0 && wanted > kInflatePiece) {
            wanted /= 2;
            bigger.reset(new (std::nothrow) uint8_t[wanted]);
        }
        if (!bigger) return false;
        if (m_size) std::memcpy(bigger.get(), m_data.get(), m_size);
        m_data = std::move(bigger);
        m_capacity = wanted;
        return true;
    }

    const size_t m_guess;
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// A guess of the decoded size of `scrambled` bytes: generous, as only what
// is written costs memory, and bounded so that the address space asked for
// stays sane.
size_t DecodedSizeGuess(uint64_t scrambled) {
    constexpr uint64_t kRatio = 16;
    constexpr uint64_t kBound = 1ull << 30;
    uint64_t guess = std::min(scrambled * kRatio, std::max(scrambled * 4, kBound));
    return static_cast<size_t>(std::min<uint64_t>(guess + kInflatePiece, SIZE_MAX / 2));
}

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

// Reads `source` block by block, undoes the XOR and inflates into `sink`,
// whose StreamEnd is called at the end of every stream. With
// `allStreams` the next stream starts right after the previous one and the
// source may end only between streams; without it decoding ends with the
// first stream, and a source that ends before is cut short. On failure
// *damagedAt is the source offset at which the failed stream began.
DecodeStatus Decode(BlockSource& source, bool allStreams, OutputSink& sink, uint64_t* damagedAt,
                    uint64_t* endAt = nullptr) {
    *damagedAt = 0;
    InflateStream stream;
    if (!stream.Ok()) return DecodeStatus::kNoMemory;
    z_stream& zs = stream.Z();
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[kReadBlock]);
    if (!input) return DecodeStatus::kNoMemory;
    uint8_t* in = input.get();
    uint64_t fed = 0;          // source bytes handed to inflate so far
    uint64_t streamBegin = 0;  // source offset of the current stream
    bool outputFull = false;   // inflate may hold output it had no room for
    // zlib's own total_in is not kept up to date on every return, so the
    // consumed count comes from what is left of the input.
    auto consumed = [&] { return fed - zs.avail_in; };

    for (;;) {
        if (zs.avail_in == 0 && !outputFull) {
            ptrdiff_t got = source.Read(in, kReadBlock);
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
        std::span<uint8_t> room = sink.Room();
        if (room.empty()) {
            *damagedAt = streamBegin;
            return DecodeStatus::kNoMemory;
        }
        zs.next_out = room.data();
        zs.avail_out = static_cast<uInt>(room.size());
        int ret = inflate(&zs, Z_NO_FLUSH);
        size_t produced = room.size() - zs.avail_out;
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
        if (produced && !sink.Produced(produced)) {
            *damagedAt = streamBegin;
            return DecodeStatus::kNoMemory;
        }
        if (ret == Z_STREAM_END) {
            if (!sink.StreamEnd()) {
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

std::unique_ptr<uint8_t[]> DecodeOne(BlockSource& source, uint64_t scrambledSize, size_t* length) {
    DirectBuffer buffer(DecodedSizeGuess(scrambledSize));
    uint64_t damagedAt = 0;
    if (Decode(source, false, buffer, &damagedAt) != DecodeStatus::kOk) return nullptr;
    return buffer.Release(length);
}

// The records of a file of several streams, each its own string.
class RecordSink : public OutputSink {
  public:
    explicit RecordSink(NckContent& content) : m_content(content) {}
    std::span<uint8_t> Room() override { return {m_piece, sizeof m_piece}; }
    bool Produced(size_t n) override {
        try {
            m_current.append(reinterpret_cast<const char*>(m_piece), n);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    bool StreamEnd() override {
        try {
            m_content.records.push_back(std::move(m_current));
            m_current.clear();
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Drops what a stream that did not end produced.
    void Discard() { m_current.clear(); }

  private:
    NckContent& m_content;
    std::string m_current;
    uint8_t m_piece[kInflatePiece];
};

// A byte pair that can begin a zlib stream (RFC 1950: deflate, window of at
// most 32 KiB, header check), once unscrambled.
bool CouldBeginStream(const uint8_t* data, size_t left) {
    if (left < 2) return false;
    unsigned cmf = data[0] ^ kScrambleKey;
    unsigned flg = data[1] ^ kScrambleKey;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// Decodes the one record stream that begins at data[0] into `records`; *used
// is its length.
DecodeStatus DecodeRecordAt(const uint8_t* data, size_t size, RecordSink& records, uint64_t* used) {
    MemorySource source(data, size);
    uint64_t damagedAt = 0;
    *used = 0;
    return Decode(source, false, records, &damagedAt, used);
}

NckContent DecodeAll(const uint8_t* data, size_t size) {
    NckContent content;
    content.nSize = size;
    RecordSink records(content);
    NckContent probeContent;
    RecordSink probe(probeContent);
    size_t pos = 0;
    while (pos < size) {
        uint64_t used = 0;
        DecodeStatus status = DecodeRecordAt(data + pos, size - pos, records, &used);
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
        records.Discard();
        // Resynchronise at the next offset where a whole record decodes.
        NckDamage damage;
        damage.nOffset = pos;
        size_t next = pos + 1;
        for (; next < size; ++next) {
            if (!CouldBeginStream(data + next, size - next)) continue;
            uint64_t probeUsed = 0;
            DecodeStatus found = DecodeRecordAt(data + next, size - next, probe, &probeUsed);
            probe.Discard();
            probeContent.records.clear();
            if (found == DecodeStatus::kOk) break;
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
        struct stat st {};
        const uint64_t size =
            ::fstat(::fileno(file.get()), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        FileSource source(file.get());
        content = DecodeOne(source, size, length);
    }
    return content;
}

std::unique_ptr<uint8_t[]> DecodeScrambledBuffer(const uint8_t* data, size_t size, size_t* length) {
    *length = 0;
    MemorySource source(data, size);
    return DecodeOne(source, size, length);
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
    // Off a lane thread's stack: a small block will do for a small file.
    uint8_t block[16 * 1024];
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
