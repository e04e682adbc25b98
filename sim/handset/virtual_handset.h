// One virtual handset: a pseudo-terminal registered in the device registry,
// playing boot ROM, security challenge and download agent over the link
// protocol on its own thread, with its flash in a sparse backing file.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/messages.h"
#include "platform/eboot/device_registry.h"
#include "sim/handset/flash_store.h"
#include "sim/handset/handset_profile.h"

namespace pelmo::sim {

inline constexpr const char* kHardwareIdBrom = "USB\\VID_0E8D&PID_2000";
inline constexpr const char* kHardwareIdEmergency = "USB\\VID_0E8D&PID_0003";
inline constexpr const char* kHardwareIdHighSpeed = "USB\\VID_0E8D&PID_2001";

struct HandsetOptions {
    std::string registryFolder;  // empty: registry::DefaultRegistryFolder()
    std::string workFolder;      // temporary backing files; empty: /tmp
};

// What a handset shows right now.
struct HandsetState {
    bool plugged = false;        // on a port and serving
    uint16_t comNumber = 0;      // current port, 0 while between ports or gone
    uint16_t lastComNumber = 0;  // the last port it had
    std::string hardwareId;
    std::string devicePath;
    std::string backingPath;
    std::string location;              // the USB location of every port it comes up on
    std::array<uint8_t, 16> chipId{};  // what its boot ROM and DA report
    uint32_t connectAttempts = 0;      // boot-ROM starts received
    std::string endReason;             // why it went away: "unplugged", "rebooted", ...
};

class VirtualHandset {
  public:
    VirtualHandset(HandsetProfile profile, HandsetOptions options);
    // Unplugs; removes a temporary backing file.
    ~VirtualHandset();
    VirtualHandset(const VirtualHandset&) = delete;
    VirtualHandset& operator=(const VirtualHandset&) = delete;

    // Prepares the flash (information blocks), opens the pty, registers it
    // and starts serving. Blocks briefly (file and registry I/O). False with
    // a message; nothing is left behind then.
    bool Plug(std::string& error);
    // Stops serving, closes the pty and removes the registry entry; waits for
    // the thread. Idempotent; any thread but the handset's own.
    void Unplug();

    HandsetState State() const;
    // Waits at most `timeoutMs` until the handset is on a port under
    // `hardwareId` (true), or has gone away for good (false).
    bool WaitForPort(const std::string& hardwareId, int timeoutMs) const;
    // Waits at most `timeoutMs` until the handset has gone away.
    bool WaitGone(int timeoutMs) const;
    // Bytes received from the host so far, over every port. Any thread.
    uint64_t BytesFromHost() const { return bytesFromHost_.load(); }

    const HandsetProfile& profile() const { return profile_; }
    // The flash, for reading what was written (thread-safe reads).
    const FlashStore& flash() const { return flash_; }

  private:
    enum class SessionEnd { kStop, kLost, kHighSpeed, kReboot };
    struct Session;
    class FaultTransport;
    class Conversation;

    bool OpenPort(const char* hardwareId, uint16_t fixedCom, std::string& error);
    void ClosePort();
    void DrainOutput();
    void Run();
    SessionEnd Serve(Session& session);
    bool SleepMs(uint32_t ms);
    void SetGone(const std::string& reason);

    HandsetProfile profile_;
    HandsetOptions options_;
    FlashStore flash_;
    bool temporaryBacking_ = false;
    std::string keyId_;
    void* publicKey_ = nullptr;  // EVP_PKEY

    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up
    registry::DeviceEntry entry_;
    bool registered_ = false;

    // Fault counters live across ports.
    uint64_t bytesMoved_ = 0;
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
    std::atomic<uint64_t> bytesFromHost_{0};  // bytesIn_, for other threads
    bool flipped_ = false;
    uint32_t refusals_ = 0;
    // With staleBlockDigests: the digest of each block as it was last sent,
    // by the block's address.
    std::map<uint64_t, link::BlockDigest> sentDigests_;

    std::atomic<int32_t> stop_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    HandsetState state_;
    bool gone_ = false;
};

}  // namespace pelmo::sim
