// Operating-system services the system uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo {

class OsServices {
public:
    virtual ~OsServices() = default;

    // Full path of the running executable. Non-blocking, any thread.
    virtual std::string GetExecutablePath() = 0;
    // Creates one folder; true when it exists afterwards.
    virtual bool CreateFolder(const std::string& path) = 0;
    virtual bool SetCurrentFolder(const std::string& path) = 0;
    // Opens the serial device of COM `port` exclusively for reading and
    // writing and closes it at once. Lane thread; true when it opened.
    virtual bool TestOpenComPort(uint16_t port) = 0;
    // First non-loopback network adapter's address; false when none.
    virtual bool ReadAdapterAddress(uint8_t mac[6]) = 0;
    // Free bytes of the file system holding `path`; false on failure.
    virtual bool GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) = 0;
    // The build's four-field version of the tool.
    virtual bool GetToolVersion(uint16_t version[4]) = 0;
    // Starts `program` with `args` (never through a shell) and does not wait.
    // False when it could not be started.
    virtual bool StartProgram(const std::string& program, const std::vector<std::string>& args) = 0;
    // The user's temporary folder, ending in "/"; false when unknown.
    virtual bool GetTempFolder(std::string* folder) = 0;
    // Names of the entries of `folder` matching `*suffix`, in listing order.
    virtual std::vector<std::string> ListFolder(const std::string& folder,
                                                const std::string& suffix) = 0;

    // The lock of the high-speed port search, shared by the lanes of every
    // tool process of this user that sees the same devices. Exclusive for a
    // search that takes the first new port, shared for searches by USB
    // location, which run side by side. Never waits: false while another
    // holder excludes this one. On success *token is what UnlockHsSearch
    // takes; -1 when there is no lock to take (nothing is excluded then).
    // Lane thread. Without other processes to exclude, this default grants
    // every request.
    virtual bool TryLockHsSearch(bool exclusive, int* token) {
        (void)exclusive;
        *token = -1;
        return true;
    }
    virtual void UnlockHsSearch(int token) { (void)token; }

    // A claim on the handset that arrived on COM `port`, seen by every tool
    // process of the installation: false while another holder has it. It
    // lasts until ReleaseHandsetClaim, or until the holding process ends
    // however it ends. Never waits. On success *token is what
    // ReleaseHandsetClaim takes; -1 when there is no claim to hold (nothing
    // is excluded then). Lane thread. Without other processes to exclude,
    // this default grants every claim.
    virtual bool TryClaimHandset(uint16_t port, int* token) {
        (void)port;
        *token = -1;
        return true;
    }
    virtual void ReleaseHandsetClaim(int token) { (void)token; }
};

}  // namespace pelmo
