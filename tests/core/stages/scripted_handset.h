// A flash library and a device list that play one or more handsets for the
// lane: an information block, a second block, identity bytes, a battery, a
// region layout, region contents, and a failure per operation. Records the
// files bound to regions, the formats, downloads, writes and reboots.
// Thread-safe: several lanes may talk to it at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lane/lane_context.h"
#include "core/platform_api/eboot_library.h"
#include "tests/support/fake_flash_library.h"

namespace pelmo::test {

class ScriptedHandsetFlash : public FakeFlashLibrary {
  public:
    struct BoundFile {
        FtlDownloadHandle dl;
        std::string region;
        std::string file;
    };
    struct Write {
        uint64_t address;
        std::vector<uint8_t> bytes;
    };

    // Handset contents; set before lanes run.
    uint64_t infoAddr = 0x1500000;
    std::vector<uint8_t> infoBlock = std::vector<uint8_t>(4096, 0xFF);
    std::vector<uint8_t> secondBlock = std::vector<uint8_t>(512, 0);
    uint8_t identity[16] = {0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43, 0xF5};
    uint32_t millivolts = 4000;
    // The chip id read on the arrival port, and the one read after the
    // switch (another chip there when they differ).
    uint8_t chipId[16] = {0xC1, 0x01};
    uint8_t chipIdAfterSwitch[16] = {0xC1, 0x01};
    std::vector<RegionInfo> regions;
    std::map<uint64_t, std::vector<uint8_t>> regionContent;  // by begin address
    ConnectResult connectResult;

    void AddRegion(const char* name, uint64_t begin) {
        RegionInfo r;
        std::strncpy(r.strName, name, sizeof r.strName - 1);
        r.nBeginAddr = begin;
        regions.push_back(r);
    }
    void Fail(const std::string& op, int status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fail[op] = status;
    }
    // Holds the next FTL_LoadScatter until Release().
    void HoldLoads() { m_hold = true; }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
    }
    int HighSpeedPorts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hsPorts;
    }
    std::vector<BoundFile> Bound() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bound;
    }
    std::vector<Write> Writes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }
    std::vector<FormatArg> Formats() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formats;
    }
    std::vector<FtlDownloadHandle> Downloads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downloads;
    }
    std::vector<FtlDownloadHandle> ScatterLoads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_scatterLoads;
    }
    std::vector<uint32_t> Reboots() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reboots;
    }

    int FTL_ConnectTarget(uint8_t port, const ConnectArg* arg, ConnectResult* result, int,
                          const std::atomic<int32_t>*, FtlConnection* connection, int) override {
        if (int s = Failure("FTL_ConnectTarget")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastConnect = *arg;
        // The context is the connecting lane's, gone once the lane ends.
        const auto* lane = static_cast<const LaneContext*>(arg->pContext);
        m_lastSlaCustomer = lane != nullptr ? lane->nSlaCustomer : 0;
        *result = connectResult;
        *connection = reinterpret_cast<FtlConnection>(static_cast<uintptr_t>(0x1000 + port));
        return 0;
    }
    ConnectArg LastConnect() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastConnect;
    }
    // The customer code the last connect's lane would hand the SLA library.
    uint32_t LastSlaCustomer() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastSlaCustomer;
    }
    int FTL_DisconnectTarget(FtlConnection* conn) override {
        *conn = nullptr;
        return 0;
    }
    int FTL_GetBatteryVoltage(FtlConnection, int, uint32_t* mv) override {
        if (int s = Failure("FTL_GetBatteryVoltage")) return s;
        *mv = millivolts;
        return 0;
    }
    int FTL_ClearReadbackList(FtlReadbackHandle rb) override {
        if (int s = Failure("FTL_ClearReadbackList")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists[rb].clear();
        return 0;
    }
    int FTL_AppendReadbackItem(FtlReadbackHandle rb, uint32_t lo, uint32_t hi, uint32_t len,
                               uint8_t* buffer, uint32_t bufferLen) override {
        if (int s = Failure("FTL_AppendReadbackItem")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists[rb].push_back(
            {(static_cast<uint64_t>(hi) << 32) | lo, std::min(len, bufferLen), buffer});
        return 0;
    }
    int FTL_GetReadbackItemCount(FtlReadbackHandle rb, uint32_t* count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = static_cast<uint32_t>(m_lists[rb].size());
        return 0;
    }
    int FTL_Readback(FtlConnection, const ReadbackArg* arg, uint8_t*) override {
        if (int s = Failure("FTL_Readback")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Item& item : m_lists[arg->hReadback])
            Read(item.address, item.buffer, item.length);
        return 0;
    }
    int FTL_ReadIdBlock(FtlConnection, IdBlockRequest* request) override {
        if (int s = Failure("FTL_ReadIdBlock")) return s;
        std::memcpy(request->pBuffer, identity, std::min<uint32_t>(request->nLength, 16));
        return 0;
    }
    int FTL_LoadScatter(FtlDownloadHandle dl, const char* path, const char*) override {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_hold) break;
            }
            std::this_thread::yield();
        }
        if (int s = Failure("FTL_LoadScatter")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scatterLoads.push_back(dl);
        return path[0] == '\0' ? 3001 : 0;
    }
    int FTL_GetRegionCount(FtlDownloadHandle, uint32_t* count) override {
        *count = static_cast<uint32_t>(regions.size());
        return 0;
    }
    int FTL_GetRegionInfo(FtlDownloadHandle, uint32_t index, RegionInfo* info) override {
        if (index >= regions.size()) return 3010;
        *info = regions[index];
        return 0;
    }
    int FTL_GetAllRegionInfo(FtlDownloadHandle, RegionInfo* infos, uint32_t max,
                             uint32_t* count) override {
        *count = static_cast<uint32_t>(std::min<size_t>(regions.size(), max));
        for (uint32_t i = 0; i < *count; ++i) infos[i] = regions[i];
        return 0;
    }
    // A region without a file name fails as a missing file does.
    int FTL_SetRegionFile(FtlDownloadHandle dl, uint32_t index, const char* file) override {
        if (int s = Failure("FTL_SetRegionFile")) return s;
        if (file[0] == '\0') return 3004;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bound.push_back({dl, regions.at(index).strName, file});
        return 0;
    }
    int FTL_Format(FtlConnection, const FormatArg* arg, FormatResult*) override {
        if (int s = Failure("FTL_Format")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_formats.push_back(*arg);
        return 0;
    }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_hsPorts;
        return 0;
    }
    int FTL_SwitchComPort(FtlConnection*, uint16_t) override {
        if (int s = Failure("FTL_SwitchComPort")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_switched = true;
        return 0;
    }
    int FTL_ReadChipId(FtlConnection, uint8_t* out, uint32_t length) override {
        if (int s = Failure("FTL_ReadChipId")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(out, m_switched ? chipIdAfterSwitch : chipId, std::min<uint32_t>(length, 16));
        return 0;
    }
    int FTL_Download(FtlConnection, const DownloadArg* arg, uint8_t*) override {
        if (int s = Failure("FTL_Download")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_downloads.push_back(arg->hDownload);
        return 0;
    }
    int FTL_WriteMemory(FtlConnection, const WriteArg* arg) override {
        if (int s = Failure("FTL_WriteMemory")) return s;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back(
            {arg->nAddress, std::vector<uint8_t>(arg->pBuffer, arg->pBuffer + arg->nBufferLength)});
        return 0;
    }
    int FTL_RebootTarget(FtlConnection, const RebootArg* arg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reboots.push_back(arg->nDelayMs);
        return 0;
    }

  private:
    struct Item {
        uint64_t address;
        uint32_t length;
        uint8_t* buffer;
    };
    int Failure(const std::string& op) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_fail.find(op);
        return it == m_fail.end() ? 0 : it->second;
    }
    void Read(uint64_t address, uint8_t* out, uint32_t length) {
        std::memset(out, 0, length);
        auto copyFrom = [&](uint64_t begin, const std::vector<uint8_t>& bytes) {
            if (address < begin || address - begin >= bytes.size()) return false;
            size_t n = std::min<size_t>(length, bytes.size() - (address - begin));
            std::memcpy(out, bytes.data() + (address - begin), n);
            return true;
        };
        if (copyFrom(infoAddr, infoBlock) || copyFrom(infoAddr + 0x200000, secondBlock)) return;
        for (const auto& [begin, bytes] : regionContent) {
            if (copyFrom(begin, bytes)) return;
        }
    }

    mutable std::mutex m_mutex;
    std::map<std::string, int> m_fail;
    std::map<FtlReadbackHandle, std::vector<Item>> m_lists;
    std::vector<BoundFile> m_bound;
    std::vector<Write> m_writes;
    std::vector<FormatArg> m_formats;
    std::vector<FtlDownloadHandle> m_downloads;
    std::vector<FtlDownloadHandle> m_scatterLoads;
    std::vector<uint32_t> m_reboots;
    ConnectArg m_lastConnect;
    uint32_t m_lastSlaCustomer = 0;
    int m_hsPorts = 0;
    bool m_hold = false;
    bool m_switched = false;
};

// The present devices: one high-speed port (COM 40, 41, ...) for every
// switch the flash library was asked for.
class ScriptedDeviceList : public EbootLibrary {
  public:
    explicit ScriptedDeviceList(const ScriptedHandsetFlash* flash) : m_flash(flash) {}
    void EbootLogOn() override {}
    void EbootLogOff() override {}
    void EbootLogLine(const char* line) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int EbootGetDeviceNumber(DeviceClassGuid, const char* pid, const char*) override {
        return std::strcmp(pid, "2001") == 0 ? m_flash->HighSpeedPorts() : 0;
    }
    int EbootGetPresentDevicePath(DeviceClassGuid, const char*, const char*, int index, char* name,
                                  uint32_t nameSize, uint32_t*, char*, uint32_t,
                                  uint32_t*) override {
        std::snprintf(name, nameSize, "MediaTek USB VCOM (COM%d)", 40 + index);
        return 1;
    }

  private:
    const ScriptedHandsetFlash* m_flash;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace pelmo::test
