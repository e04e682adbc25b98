// Scrambled files: zlib streams whose every byte is XORed with the one-byte
// scrambling constant of the build (PELMO_SCRAMBLE_KEY). The local package's
// configuration and perso files hold one stream each; an NCK file is a
// concatenation of streams, one per record, appended as they are written.
//
// Every function here is reentrant, may run on any thread and blocks only on
// file I/O. None throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmo {

static_assert(PELMO_SCRAMBLE_KEY >= 0 && PELMO_SCRAMBLE_KEY <= 0xFF,
              "the scrambling constant is one byte");
constexpr uint8_t kScrambleKey = static_cast<uint8_t>(PELMO_SCRAMBLE_KEY);

// Decodes the first stream of the file at `path`. Returns the content
// (allocated with new[], owned by the caller; non-null also for an empty
// content) with its length in *length, or null with *length = 0 when the
// file cannot be opened or read, or its stream is corrupt, needs a
// dictionary, runs out of memory or is cut short by the end of the file.
// Bytes after the end of the stream are not looked at. The file is closed
// before returning.
std::unique_ptr<uint8_t[]> ReadScrambledFile(const std::string& path, size_t* length);
// The same for scrambled bytes already in memory.
std::unique_ptr<uint8_t[]> DecodeScrambledBuffer(const uint8_t* data, size_t size, size_t* length);

// Room that ScrambleRecord may need for a record of `length` bytes:
// length + length / 16 + 33280.
uint64_t ScrambleRecordBound(uint64_t length);

// Compresses `length` bytes of `in` into one complete zlib stream (default
// level) in `out` and scrambles it; *outLength receives its size. `out` must
// hold ScrambleRecordBound(length) bytes, and nothing beyond that is written.
// Returns 1; 0 (with *outLength = 0) when a pointer is null or zlib fails.
// An empty record gives a valid stream of an empty content.
int ScrambleRecord(const uint8_t* in, uint64_t length, uint8_t* out, uint64_t* outLength);

enum class NckStatus {
    kOk,               // every byte of the file belonged to a complete record
    kCannotOpen,       // the file is missing or cannot be opened
    kReadFailed,       // reading the file failed
    kTruncatedRecord,  // the file ends inside a record
    kCorruptRecord,    // bytes that are not a scrambled record
    kNoMemory,
};

// Bytes of an NCK file that are not a record: [nOffset, nOffset + nLength).
struct NckDamage {
    NckStatus nStatus = NckStatus::kCorruptRecord;  // kTruncatedRecord when it runs to the end
    uint64_t nOffset = 0;
    uint64_t nLength = 0;
};

// Decoded content of an NCK file. Every record that decodes is kept, also
// those after damaged bytes; nStatus and nDamagedOffset describe the first
// damage, `damage` lists them all.
struct NckContent {
    NckStatus nStatus = NckStatus::kOk;
    std::vector<std::string> records;
    uint64_t nDamagedOffset = 0;
    std::vector<NckDamage> damage;
    // Where the last whole record ends (0 when there is none): the length the
    // file is cut back to when it ends in a torn record.
    uint64_t nWholeEnd = 0;
    uint64_t nSize = 0;  // bytes looked at
};

// Undoes the XOR and inflates stream after stream until the file ends. At
// bytes that are not a record the reader resynchronises at the next offset
// where a whole record begins. An empty file holds no records and is not an
// error.
NckContent ReadNckFile(const std::string& path);
NckContent DecodeNckRecords(const uint8_t* data, size_t size);

// One-line English text of a status, for technicians' tools.
const char* DescribeNckStatus(NckStatus status);

}  // namespace pelmo
