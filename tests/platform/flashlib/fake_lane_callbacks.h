// Flash-library callbacks that record what they were told, per lane (the
// lane's recorder is the records' context), for checks on the order and the
// byte counts the library reports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/flash_library.h"

namespace pelmo::flashlib::testing {

struct Progress {
    uint8_t percent;
    uint32_t done;
    uint32_t total;
};

struct LaneRecord {
    std::mutex mutex;
    std::vector<std::string> events;  // "brom", "da-init", "flash-init", "checksum MBR", ...
    std::vector<Progress> da, flash, bootloader, checksum, readback;
    std::vector<uint8_t> format;
    // The context the security challenge was handed.
    void* slaContext = nullptr;
    // Runs inside the security challenge, on the connecting thread.
    std::function<void()> duringChallenge;

    void Add(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    void Clear() {
        std::lock_guard lock(mutex);
        events.clear();
        da.clear(), flash.clear(), bootloader.clear(), checksum.clear(), readback.clear();
        format.clear();
    }
};

constexpr uint32_t kLanes = 8;
LaneRecord& Lane(uint32_t n);

// Signs every challenge of every lane with these.
void SetSigner(std::function<int(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*)> sign,
               std::function<int(uint32_t, uint8_t*)> release);

// Connect, download, readback and format records wired to the recorder of
// lane n.
ConnectArg MakeConnectArg(uint32_t n, FtlDaHandle da, FtlAuthHandle auth, uint32_t bromRetries = 1);
DownloadArg MakeDownloadArg(uint32_t n, FtlDownloadHandle dl);
ReadbackArg MakeReadbackArg(uint32_t n, FtlReadbackHandle rb);
FormatArg MakeFormatArg(uint32_t n, uint64_t begin, uint64_t length);

}  // namespace pelmo::flashlib::testing
