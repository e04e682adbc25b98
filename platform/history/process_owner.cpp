/*
 * Identifies a process by id, start time and boot, and can later tell whether that process still
 * runs. The id alone is not enough, since the system reuses ids: process 4000 started at tick 500
 * is not process 4000 started at tick 900. Recording and checking read /proc through the same
 * helpers, so the values compare directly. A host name and random ids come from here too.
 */
#include "platform/history/process_owner.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/history/history_schema.h"

namespace pelmo::history {

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string BootId() {
    std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Field 22 of /proc/<pid>/stat; the name in field 2 may hold spaces and
// parentheses, so fields are counted after its last ')'. 0 when unread.
int64_t StartTicks(int64_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // On the space before field 3; the 19 passes below end on the space before field 22.
    size_t at = close + 1;
    // Field 3 (state) is the first after the name; field 22 is 19 further.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return 0;
    }
    size_t end = stat.find(' ', at + 1);
    int64_t ticks = 0;
    return ParseInt64(stat.substr(at + 1, end == std::string::npos ? end : end - at - 1), &ticks)
               ? ticks
               : 0;
}

}  // namespace

ProcessOwner ThisProcess() {
    ProcessOwner owner;
    owner.nPid = ::getpid();
    owner.nStartTicks = StartTicks(owner.nPid);
    owner.strBootId = BootId();
    return owner;
}

bool OwnerAlive(const ProcessOwner& owner) {
    if (owner.nPid <= 0 || owner.strBootId != BootId()) return false;
    int64_t ticks = StartTicks(owner.nPid);
    // 0 means gone or unreadable, so a stored 0 never counts as alive.
    return ticks != 0 && ticks == owner.nStartTicks;
}

std::string BenchName() {
    char name[256] = {};
    // The last byte stays zero, so a name that was cut off is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

std::string NewUuid() {
    uint8_t b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return std::string();
    // Version and variant bits: 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace pelmo::history
