// The file library on libcurl: length, read and download of files on the
// upgrade and self-update servers over https, http or ftp.
#pragma once

#include <cstdint>
#include <memory>

#include "core/platform_api/file_library.h"
#include "core/settings/installation_settings.h"
#include "platform/inet/curl_transfer.h"

namespace pelmo::inet {

struct InetConfig {
    TransferLimits limits;
    // Cap of a download whose server declares no length.
    uint64_t nMaxUndeclaredBytes = uint64_t{1} << 30;
};

// Limits with the installation's CA file and the defaults otherwise.
InetConfig InetConfigFromInstallation(const InstallationSettings& settings);

// Stateless apart from its configuration: every call makes its own handle,
// so calls may run on several threads at once. Return values are the
// statuses of inet_status.h. The account and password of a call are given
// to libcurl as options and appear in no URL, log line or status.
class CurlFileLibrary : public FileLibrary {
  public:
    explicit CurlFileLibrary(InetConfig config);

    // HEAD (or FTP SIZE); kInetNoLength when the server declares none,
    // kInetTooLarge above 4 GiB.
    int InetGetFileLength(const char* url, uint32_t* length, const char* user,
                          const char* password) override;
    // kInetLengthMismatch when the declared or the received length differs
    // from *length; never writes past buffer[*length - 1].
    int InetReadFile(const char* url, uint32_t* length, uint32_t* read, uint8_t* buffer,
                     const char* user, const char* password) override;
    // Streams into "<localPath>.part.XXXXXX" and renames it over localPath
    // when the declared length has arrived in full. Takes no byte beyond the
    // declared length (or nMaxUndeclaredBytes without one); on any failure
    // the partial file is removed and localPath is left as it was.
    int InetDownload(const char* url, const char* localPath, const char* user,
                     const char* password) override;
    // The build's four-field version.
    void InetGetDllVer(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) override;
    std::string InetDescribeStatus(int status) const override;

  private:
    InetConfig m_config;
};

std::unique_ptr<FileLibrary> MakeFileLibrary(const InstallationSettings& settings);

}  // namespace pelmo::inet
