// Feeds arbitrary text to the simulated server's configuration parser. A
// configuration it takes listens on loopback, serves only well-formed
// folder prefixes, and finds faults without reading past its lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/server/sim_server_config.h"

using pelmo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelmo::sim::SimServerConfig config;
    std::string error;
    if (!pelmo::sim::ParseSimServerConfig(pelmo::fuzz::Text(data, size), "/etc/pelmo-sim", &config,
                                          &error)) {
        Check(!error.empty());
        return 0;
    }
    Check(pelmo::sim::IsLoopbackHost(config.strHost));
    Check(config.nPort >= 0 && config.nPort <= 65535);
    for (const pelmo::sim::Folder& folder : config.folders)
        Check(!folder.strUrl.empty() && folder.strUrl.front() == '/' &&
              folder.strUrl.back() == '/');
    for (const pelmo::sim::Fault& fault : config.faults) {
        Check(fault.nDelayMs <= pelmo::sim::kMaxFaultMs &&
              fault.nStallMs <= pelmo::sim::kMaxFaultMs);
        const pelmo::sim::Fault* found = pelmo::sim::FindFault(config, fault.strPath);
        Check(found != nullptr);
    }
    pelmo::sim::FindFault(config, "/login");
    return 0;
}
