// Feeds arbitrary bytes to the scrambled-file decoders: the configuration
// reader (first stream only) and the NCK reader (stream after stream). Both
// must end with a result, never read past a buffer, and agree with each
// other and with the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/formats/scrambled_file.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Decoded content goes back through the writer and must come out the same.
void CheckRoundTrip(const uint8_t* content, size_t length) {
    std::vector<uint8_t> scrambled(pelmo::ScrambleRecordBound(length));
    uint64_t scrambledLength = 0;
    Check(pelmo::ScrambleRecord(content, length, scrambled.data(), &scrambledLength) == 1);
    size_t again = 0;
    auto decoded = pelmo::DecodeScrambledBuffer(scrambled.data(), scrambledLength, &again);
    Check(decoded != nullptr && again == length);
    Check(length == 0 || std::memcmp(decoded.get(), content, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = 0;
    auto first = pelmo::DecodeScrambledBuffer(data, size, &length);
    pelmo::NckContent nck = pelmo::DecodeNckRecords(data, size);
    Check(nck.nDamagedOffset <= size);
    Check(nck.nStatus != pelmo::NckStatus::kCannotOpen);

    // The reader's figures stay inside the input and describe it.
    Check(nck.nWholeEnd <= size && nck.nSize <= size);
    for (const pelmo::NckDamage& d : nck.damage) Check(d.nOffset < size && d.nLength <= size - d.nOffset);
    // Every record it found is a whole stream: it goes back through the
    // writer unchanged.
    for (const std::string& record : nck.records)
        CheckRoundTrip(reinterpret_cast<const uint8_t*>(record.data()), record.size());

    if (first) {
        // A complete first stream is the NCK reader's first record too.
        Check(!nck.records.empty());
        Check(nck.records[0].size() == length);
        Check(length == 0 || std::memcmp(nck.records[0].data(), first.get(), length) == 0);
        CheckRoundTrip(first.get(), length);
    } else {
        // No complete first stream: the damage starts at 0 (an empty input
        // holds no records and is no damage); the reader may still find
        // whole records after it.
        Check(length == 0);
        if (size == 0)
            Check(nck.nStatus == pelmo::NckStatus::kOk && nck.records.empty());
        else
            Check(nck.nStatus != pelmo::NckStatus::kOk && nck.nDamagedOffset == 0);
    }
    return 0;
}
