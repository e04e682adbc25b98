// Interface of the HTTP/FTP file library used for the upgrade and
// self-update servers. Credentials are passed per call and never logged.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

class FileLibrary {
  public:
    virtual ~FileLibrary() = default;

    // All calls block on the network with connect and stall timeouts; any
    // thread. Return 0 on success, non-zero otherwise.

    // *length receives the size the server declares for the file.
    virtual int InetGetFileLength(const char* url, uint32_t* length, const char* user,
                                  const char* password) = 0;
    // Reads the whole file into `buffer`, which holds *length bytes; fails
    // when the server sends more or fewer bytes. *read receives the count.
    virtual int InetReadFile(const char* url, uint32_t* length, uint32_t* read, uint8_t* buffer,
                             const char* user, const char* password) = 0;
    // Writes the resource to localPath (through a temporary file renamed
    // when complete; no partial file is left on failure).
    virtual int InetDownload(const char* url, const char* localPath, const char* user,
                             const char* password) = 0;
    // Four-part library version. Non-blocking.
    virtual void InetGetDllVer(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) = 0;

    // What a non-zero result of the calls above means, in a few words for
    // the log (a TLS failure is not a missing file). Non-blocking.
    virtual std::string InetDescribeStatus(int status) const {
        return "file library status " + std::to_string(status);
    }
};

}  // namespace pelmo
