/*
 * Keeps the process-wide record of library pointers.
 */
#include "core/platform_api/platform.h"

namespace pelmo {

namespace {
Platform g_platform;
}

const Platform& ThePlatform() { return g_platform; }

// Copies pointers only; the objects must outlive their use.
void InstallPlatform(const Platform& platform) { g_platform = platform; }

}  // namespace pelmo
