// Operating-system services on Linux.
#pragma once

#include "core/platform_api/os_services.h"
#include "platform/eboot/present_devices.h"

namespace pelmo {

struct OsConfig {
    // Where COM numbers are resolved to device paths; its sysfs root is
    // also where the network adapters are read (<root>/class/net).
    DeviceSources devices;
};

class LinuxOsServices : public OsServices {
  public:
    explicit LinuxOsServices(OsConfig config);

    std::string GetExecutablePath() override;
    bool CreateFolder(const std::string& path) override;
    bool SetCurrentFolder(const std::string& path) override;
    // Exclusive: the open also takes a non-blocking flock, which fails while
    // the flash library (or anyone) holds the device.
    bool TestOpenComPort(uint16_t port) override;
    // Interfaces in name order; the first that is not a loopback and has a
    // non-zero 6-byte address.
    bool ReadAdapterAddress(uint8_t mac[6]) override;
    bool GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) override;
    bool GetToolVersion(uint16_t version[4]) override;
    // posix_spawn with an argument vector; the child is reaped by a detached
    // thread when it ends, so none is left as a zombie.
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override;
    // $TMPDIR when it names a folder, else "/tmp/".
    bool GetTempFolder(std::string* folder) override;
    // Regular files only.
    std::vector<std::string> ListFolder(const std::string& folder,
                                        const std::string& suffix) override;
    // flock on ".hs-search.lock" in the device-registry folder (by default
    // under the user's runtime folder): every tool process that sees the
    // same virtual devices takes the same lock. Granted with token -1 when
    // the folder fails the registry's checks or the file cannot be made.
    bool TryLockHsSearch(bool exclusive, int* token) override;
    void UnlockHsSearch(int token) override;
    // An exclusive flock on ".claim-COM<n>.lock" in the same folder, which
    // the kernel drops when the process ends, kill -9 included. Granted with
    // token -1 when the folder fails the registry's checks or the file cannot
    // be made.
    bool TryClaimHandset(uint16_t port, int* token) override;
    void ReleaseHandsetClaim(int token) override;

  private:
    // Takes the flock of file `name` in the registry folder, as the two
    // operations above describe.
    bool TryLockRegistryFile(const std::string& name, bool exclusive, int* token);

    OsConfig m_config;
};

}  // namespace pelmo
