// pelmo-cli verify-package: checks the local package of an installation
// against its signed manifest and prints one line per file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command_line.h"

#include "cli/commands.h"
#include "core/formats/package_manifest.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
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
        case PackageFileVerdict::Kind::kOutside:
            return "OUTSIDE";
    }
    return "?";
}

int VerifyPackage(std::string root, std::string key, bool keyGiven) {
    LinuxOsServices os(OsConfig{});
    const std::string exePath = os.GetExecutablePath();
    if (root.empty()) root = DerivePaths(exePath).strToolRoot;
    // The manifest gets a root that ends in a slash, whether it was given or derived. A root that
    // is still empty stays so, because adding a slash would make it the file system root.
    if (!root.empty() && root.back() != '/') root.push_back('/');
    // The flag decides, not key.empty(), so a --key on the command line replaces the
    // installation's key whatever its value.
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
    // Success needs a trusted manifest and kOk for every verdict: an absent manifest or a single
    // unchecked file already gives kExitFailed. The loop goes on after a bad file so that all of
    // them are printed.
    bool allOk = manifest.GetState() == PackageManifest::State::kTrusted;
    for (const PackageFileVerdict& v : manifest.CheckAll()) {
        std::printf("%-9s %s\n", KindWord(v.kind), DescribeVerdict(v, manifest).c_str());
        if (v.kind != PackageFileVerdict::Kind::kOk) allOk = false;
    }
    return allOk ? kExitOk : kExitFailed;
}

}  // namespace

void AddVerifyPackageCommand(CommandLine& commandLine) {
    struct Options {
        std::string root;
        std::string key;
        CLI::Option* keyOption = nullptr;
    };
    // Shared, because CLI11 writes these fields and the callback reads them after this function
    // has returned; the callback's copy of the pointer keeps them alive.
    auto options = std::make_shared<Options>();
    CLI::App* app = commandLine.AddCommand(
        "verify-package", "Check the local package against its signed manifest, file by file",
        [options] {
            return VerifyPackage(options->root, options->key, options->keyOption->count() > 0);
        });
    app->add_option("--root", options->root,
                    "Installation root (default: the one this pelmo-cli is installed in)");
    // Can be set only now, as the option needs the app that AddCommand returns. The callback
    // dereferences it, so it must not run before this line.
    options->keyOption = app->add_option(
        "--key", options->key,
        "Public key of the package (default: PackagePublicKey of the installation)");
}

}  // namespace pelmo::cli
