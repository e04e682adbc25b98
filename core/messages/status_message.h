// Status code to user text: the one table shared by the flash library's
// codes (1000..6129), the tool's own codes (10001..10047) and the FOTA
// client's codes as the tool reports them (21001..38000).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelmo {

// The chip id read on the high-speed port is not the one read at the
// connect: another handset answers there, and the lane writes nothing.
constexpr int32_t kStatusNotSameHandset = 10047;

// Where the text of a code comes from.
enum class StatusTextSource : uint8_t {
    kLiteral,  // the entry's own text
    kLibrary,  // asked of the flash library (FTL_GetStatusText) at call time
};

struct StatusEntry {
    int32_t code;
    StatusTextSource source;
    const char* text;  // null for kLibrary
};

// The whole table, sorted by code, one entry per code. Constant data with
// static storage; safe to read from any thread.
std::span<const StatusEntry> StatusMessageTable();

// The entry of `code`, or null when the code has none. Any thread, no lock.
const StatusEntry* FindStatusEntry(int32_t code);

// The user text of `code`: its text immediately followed by
// "(Error code = <code>)", or that suffix alone when the code has no entry
// or its library text is empty or null (also when no flash library is
// installed). Any thread, no lock; never fails.
std::string GetStatusMessage(int32_t code);

}  // namespace pelmo
