// pelmo-cli verify-package: checks the local package of an installation
// against its signed manifest and prints one line per file.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "core/app/installation_settings.h"
#include "core/app/settings.h"
#include "core/worker/package_manifest.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

const char* KindWord(PackageFileVerdict::Kind kind) {
    switch (kind) {
        case PackageFileVerdict::Kind::kOk:
            return "ok";
        case PackageFileVerdict::Kind::kUnchecked:
            return "unchecked";
        case PackageFileVerdict::Kind::kChanged:
            return "CHANGED";
        case PackageFileVerdict::Kind::kMissing:
            return "MISSING";
        case PackageFileVerdict::Kind::kUnlisted:
            return "UNLISTED";
        case PackageFileVerdict::Kind::kUntrusted:
            return "UNTRUSTED";
    }
    return "?";
}

}  // namespace

int RunVerifyPackage(int argc, char** argv) {
    std::string root;
    std::string key;
    bool keyGiven = false;
    for (int i = 0; i < argc; i += 2) {
        if (i + 1 >= argc ||
            (std::strcmp(argv[i], "--root") != 0 && std::strcmp(argv[i], "--key") != 0)) {
            std::fprintf(stderr,
                         "usage: pelmo-cli verify-package [--root ROOT] [--key PUBLIC_KEY]\n");
            return 2;
        }
        if (std::strcmp(argv[i], "--root") == 0) {
            root = argv[i + 1];
        } else {
            key = argv[i + 1];
            keyGiven = true;
        }
    }
    LinuxOsServices os(OsConfig{});
    const std::string exePath = os.GetExecutablePath();
    if (root.empty()) root = DerivePaths(exePath).strToolRoot;
    if (!root.empty() && root.back() != '/') root.push_back('/');
    if (!keyGiven)
        key = LoadInstallationSettings(InstallationSettingsPath(exePath)).strPackagePublicKey;

    PackageManifest manifest(root, key);
    switch (manifest.GetState()) {
        case PackageManifest::State::kAbsent:
            std::printf("package %s has no %s: its files load unchecked\n", root.c_str(),
                        kPackageManifestName);
            break;
        case PackageManifest::State::kTrusted:
            std::printf("package %s: %s signature verifies with %s\n", root.c_str(),
                        kPackageManifestName, key.c_str());
            break;
        case PackageManifest::State::kUntrusted:
            std::printf("package %s: %s is not trusted: %s\n", root.c_str(), kPackageManifestName,
                        manifest.Cause().c_str());
            break;
    }
    bool allOk = manifest.GetState() == PackageManifest::State::kTrusted;
    for (const PackageFileVerdict& v : manifest.CheckAll()) {
        std::printf("%-9s %s\n", KindWord(v.kind), DescribeVerdict(v, manifest).c_str());
        if (v.kind != PackageFileVerdict::Kind::kOk) allOk = false;
    }
    return allOk ? 0 : 1;
}

}  // namespace pelmo::cli
