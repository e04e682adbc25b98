// The FOTA server's routes for pelmo-sim-server: signed queries answered
// with the package for a commercial reference and the handset's version,
// package files served from a folder, and faults to inject. The protocol
// and the "fota" configuration object are described in
// docs/fota-protocol.md.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace pelmo::sim {

struct FotaFaults {
    std::set<std::string> corruptFiles;  // served with their first byte changed
    std::set<std::string> longerFiles;   // served with 1000 bytes more than announced
    int nAnswerDelayMs = 0;              // before a query is answered
    int nBytesPerSecond = 0;             // 0: full speed
    int64_t nStallAfterBytes = -1;       // then nothing for nStallMs, then a drop
    int nStallMs = 0;
    int32_t nAnswerCode = 0;     // non-zero: queries are answered with this client code
    bool bIgnoreRanges = false;  // a Range header is ignored: always the whole file
    bool bRefuseRanges = false;  // a request with a Range header gets 416
};

struct FotaServedFile {
    std::string strName;  // as the package names it (may be anything, for tests)
    std::string strPath;  // file on disk
    uint32_t nSize = 0;
    std::string strSha256;
};

struct FotaServedPackage {
    std::string strCuRef;
    std::string strVersion;
    std::vector<std::string> fromVersions;  // empty: any handset version
    std::vector<FotaServedFile> files;
    FotaFaults faults;
};

struct FotaServiceConfig {
    std::string strBasePath = "/fota";
    // Waits `ms` before a delayed answer, or less when the server stops;
    // unset: a plain sleep.
    std::function<void(int ms)> pause;
    std::map<uint32_t, std::shared_ptr<EVP_PKEY>> keys;
    std::set<uint32_t> clientIds;
    std::vector<FotaServedPackage> packages;
};

// Reads the "fota" object; paths are relative to configDir. Hashes every
// package file. False with a message naming the problem.
bool LoadFotaServiceConfig(const nlohmann::json& fotaConfig, const std::string& configDir,
                           FotaServiceConfig* config, std::string* error);

// Registers the routes under the configured base path. A configuration that
// does not load is reported on stderr and every FOTA request is answered
// with the client's configuration-file code.
void RegisterFotaRoutes(httplib::SSLServer& server, const nlohmann::json& fotaConfig,
                        const std::string& configDir);
void RegisterFotaRoutes(httplib::Server& server, std::shared_ptr<const FotaServiceConfig> config);

}  // namespace pelmo::sim
