// Installs a platform record for one test and restores the previous one.
#pragma once

#include "core/platform_api/platform.h"

namespace pelmo::test {

class PlatformGuard {
public:
    explicit PlatformGuard(const Platform& p) : m_saved(ThePlatform()) { InstallPlatform(p); }
    ~PlatformGuard() { InstallPlatform(m_saved); }
    PlatformGuard(const PlatformGuard&) = delete;
    PlatformGuard& operator=(const PlatformGuard&) = delete;

private:
    Platform m_saved;
};

}  // namespace pelmo::test
