// Feeds arbitrary text to the session-manifest parser. A manifest it takes
// names only plain, hashed files within the wire's limits, and what it
// takes reads back the same after the store writes it again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/fota/file_name_rule.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/session_store.h"

using pelmo::fuzz::Check;
namespace fota = pelmo::fota;

namespace {

std::string ScratchFolder() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pelmo-manifest-fuzz-" +
           std::to_string(::getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fota::SessionManifest m;
    const int32_t rc = fota::ParseManifest(pelmo::fuzz::Text(data, size), &m);
    if (rc != fota::kDone) {
        Check(rc == fota::kProtocolError);
        return 0;
    }
    Check(m.strCuRef.size() <= fota::kMaxTextBytes && m.strVersion.size() <= fota::kMaxTextBytes);
    Check(m.files.size() <= fota::kMaxPackageFiles);
    for (const fota::PackageFile& f : m.files) {
        Check(fota::CheckPlainFileName(f.strName) == fota::kDone);
        Check(fota::IsSha256Hex(f.strSha256));
    }
    static const std::string folder = ScratchFolder();
    Check(fota::WriteManifest(folder, m) == fota::kDone);
    fota::SessionManifest again;
    Check(fota::ReadManifest(folder, &again) == fota::kDone);
    Check(again.strCuRef == m.strCuRef && again.strVersion == m.strVersion &&
          again.bComplete == m.bComplete && again.files.size() == m.files.size());
    for (size_t i = 0; i < m.files.size(); ++i)
        Check(again.files[i].strName == m.files[i].strName &&
              again.files[i].nSize == m.files[i].nSize &&
              again.files[i].strSha256 == m.files[i].strSha256);
    return 0;
}
