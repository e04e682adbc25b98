// Feeds arbitrary text to the INI reader, then writes one key into a copy
// of it. Reads never fail on any text; after a write the key reads back as
// written and every other key reads as before.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/settings/ini_file.h"
#include "fuzz/fuzz_check.h"

using pelmo::fuzz::Check;

namespace {

struct Name {
    const char* section;
    const char* key;
};
// The sections and keys the tool and keys.ini read, in mixed case.
constexpr Name kNames[] = {{"Settings", "DebugOn"}, {"settings", "ServerPosition"},
                           {"FOTA", "ClientId"},    {"fota", "Key0Id"},
                           {"FOTA", "Key9Id"},      {"Tool", "Version"}};
// Sizes the result arrays below and bounds the index taken from the first input byte, so a new row
// in the table needs no other change.
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// The process id in the name keeps fuzzers that run side by side from writing over each other's
// file. A TMPDIR that is set but empty counts as unset.
std::string ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pelmo-ini-fuzz-" +
           std::to_string(::getpid()) + ".ini";
}

// Binary mode keeps line ends as they are on any platform. The result of fclose is checked too,
// because buffered bytes may reach the disk only then.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    Check(std::fclose(f) == 0);
}

std::string ReadText(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    Check(f != nullptr);
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The remainder keeps the index inside the table: with its six rows, a first byte of 8 gives 8
    // % 6 = 2, the FOTA ClientId row.
    const Name& target = kNames[data[0] % kNameCount];
    const std::string text = pelmo::fuzz::Text(data + 1, size - 1);
    const pelmo::IniDocument doc = pelmo::IniDocument::Parse(text);

    std::string before[kNameCount];
    bool found[kNameCount];
    for (size_t i = 0; i < kNameCount; ++i) {
        found[i] = doc.Find(kNames[i].section, kNames[i].key, &before[i]);
        const std::string cut = doc.ReadString(kNames[i].section, kNames[i].key, "");
        Check(cut.size() < pelmo::kIniStringBufferSize);
        // ReadString may cut a long value to its buffer size, so its result only has to be a
        // prefix of what Find gave.
        Check(before[i].compare(0, cut.size(), cut) == 0 || !found[i]);
        int32_t n = 0;
        const int32_t read = doc.ReadInt(kNames[i].section, kNames[i].key, -7);
        // The default of -7 must come back both for a missing key and for a value with no leading
        // number. n is compared only after ParseLeadingInt has succeeded.
        Check(found[i] && pelmo::ParseLeadingInt(before[i], &n) ? read == n : read == -7);
    }

    // Built once per process; each later input truncates and refills the same file.
    static const std::string path = ScratchFile();
    WriteText(path, text);
    const std::string value = "fuzz-value";
    Check(pelmo::IniWriteString(path, target.section, target.key, value));
    const std::string written = ReadText(path);
    const pelmo::IniDocument after = pelmo::IniDocument::Parse(written);
    for (size_t i = 0; i < kNameCount; ++i) {
        std::string now;
        // Section and key are compared without regard to case, so a row that differs from the
        // target only in case would count as the written key.
        const bool same = strcasecmp(kNames[i].section, target.section) == 0 &&
                          strcasecmp(kNames[i].key, target.key) == 0;
        if (same) {
            Check(after.Find(kNames[i].section, kNames[i].key, &now) && now == value);
        } else {
            // A key that was missing before must still be missing, and one that was there must
            // keep its full value, not just the part ReadString returns.
            Check(after.Find(kNames[i].section, kNames[i].key, &now) == found[i]);
            Check(!found[i] || now == before[i]);
        }
    }
    return 0;
}
