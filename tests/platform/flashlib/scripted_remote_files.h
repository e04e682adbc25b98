// Remote-file callbacks that serve files from a table, record every call
// and fail on request; registered with their `arg` pointing at the object.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_api/flash_library.h"

namespace pelmo::flashlib::testing {

// The callbacks are static so that they fit plain function pointers, and each finds its object
// again through `arg`; the object must therefore outlive its registration. Nothing here takes a
// lock, so calls must come one at a time.
class ScriptedRemoteFiles {
  public:
    std::map<std::string, std::vector<uint8_t>> files;
    // The fail flags are looked at after the call is recorded, so a failed call still appears in
    // `calls`.
    bool failLength = false;
    bool failRead = false;
    std::vector<std::string> calls;  // "length NAME", "read NAME N", "part NAME OFF N"
    // Set by Length alone; Read and ReadPart leave it as it is.
    std::thread::id callerThread;

    // On failure `*length` is not written.
    static int Length(const char* name, uint32_t* length, void* arg) {
        auto* self = static_cast<ScriptedRemoteFiles*>(arg);
        self->calls.push_back(std::string("length ") + name);
        self->callerThread = std::this_thread::get_id();
        auto it = self->files.find(name);
        if (self->failLength || it == self->files.end()) return -1;
        *length = static_cast<uint32_t>(it->second.size());
        return 0;
    }
    // A length below the file's size copies just the beginning; one above it fails with nothing
    // copied.
    static int Read(const char* name, uint8_t* buffer, uint32_t length, void* arg) {
        auto* self = static_cast<ScriptedRemoteFiles*>(arg);
        self->calls.push_back(std::string("read ") + name + " " + std::to_string(length));
        auto it = self->files.find(name);
        if (self->failRead || it == self->files.end() || length > it->second.size()) return -1;
        std::memcpy(buffer, it->second.data(), length);
        return 0;
    }
    static int ReadPart(const char* name, uint32_t offset, uint32_t offsetHigh, uint8_t* buffer,
                        uint32_t length, void* arg) {
        auto* self = static_cast<ScriptedRemoteFiles*>(arg);
        // Only the low half of the offset is logged: a read at 4 GiB + 16 appears as offset 16.
        self->calls.push_back(std::string("part ") + name + " " + std::to_string(offset) + " " +
                              std::to_string(length));
        auto it = self->files.find(name);
        // Joined in 64 bits, so offsetHigh 1 with offset 16 gives 4294967312. A part may end
        // exactly at the end of the file, but not beyond it.
        uint64_t at = uint64_t(offsetHigh) << 32 | offset;
        if (self->failRead || it == self->files.end() || at + length > it->second.size()) return -1;
        std::memcpy(buffer, it->second.data() + at, length);
        return 0;
    }
};

}  // namespace pelmo::flashlib::testing
