// UpLoad qrncom FILE: hands the NCK file FILE (a name in the output folder
// beside the tool folder) to the record service. The tool starts it with no
// working folder of its own, so every path comes from this program's own
// location and the installation settings beside it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/settings/installation_settings.h"
#include "sim/upload/nck_handover.h"

namespace {

std::string ExecutablePath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    return path;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "qrncom") != 0) {
        std::fprintf(stderr, "usage: UpLoad qrncom FILE.nck\n");
        return pelmo::upload::kHandoverBadUsage;
    }
    const std::string exe = ExecutablePath();
    const pelmo::InstallationSettings install =
        pelmo::LoadInstallationSettings(pelmo::InstallationSettingsPath(exe));

    pelmo::upload::HandoverRequest request;
    request.strOutputFolder = FolderOf(exe) + "/../output";
    request.strOutbox = install.strUploadOutbox;
    if (!install.strLogFolder.empty()) request.strLogFile = install.strLogFolder + "/upload.log";
    request.strFileName = argv[2];

    std::string error;
    pelmo::upload::HandoverStatus status = pelmo::upload::HandOver(request, &error);
    if (status != pelmo::upload::kHandoverDone) {
        std::fprintf(stderr, "UpLoad: %s: %s\n", argv[2], error.c_str());
    }
    return status;
}
