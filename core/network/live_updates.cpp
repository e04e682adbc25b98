#include "core/network/live_updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/formats/signature_check.h"
#include "core/network/url_segment.h"
#include "core/platform_api/platform.h"
#include "core/settings/ini_file.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

// Where the copies go when the temporary folder cannot be determined.
constexpr const char* kFallbackTempFolder = "/tmp/";

std::string UpdateFolderUrl(std::string host) {
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + kLiveUpdatesFolderPath;
}

}  // namespace

void OnLiveUpdatesDontAskClicked(bool checkedNow) {
    TheSettings().bLiveUpdatesOn.store(checkedNow ? 0 : 1);
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.front() != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool ParseReleaseStatement(const std::string& text, ReleaseStatement* statement) {
    const IniDocument doc = IniDocument::Parse(text);
    std::string build, name, size, sha;
    if (!doc.Find("RELEASE", "BuildNum", &build) || !doc.Find("RELEASE", "FileName", &name) ||
        !doc.Find("RELEASE", "Size", &size) || !doc.Find("RELEASE", "SHA256", &sha))
        return false;
    auto number = [](const std::string& digits, uint64_t max, uint64_t* out) {
        if (digits.empty() || digits.size() > 20) return false;
        uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            if (value > (max - static_cast<uint64_t>(c - '0')) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        *out = value;
        return true;
    };
    uint64_t buildNum = 0;
    if (!number(build, UINT32_MAX, &buildNum) || !number(size, UINT64_MAX, &statement->nSize))
        return false;
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    statement->nBuildNum = static_cast<uint32_t>(buildNum);
    statement->strFileName = name;
    statement->strSha256 = sha;
    return true;
}

LiveUpdateOutcome CheckLiveUpdates(LiveUpdatesView& view,
                                   const std::function<void()>& requestMainWindowClose) {
    const Platform& platform = ThePlatform();
    if (platform.inet == nullptr || platform.os == nullptr) return LiveUpdateOutcome::kNotChecked;

    uint16_t version[4] = {};
    if (!platform.os->GetToolVersion(version)) return LiveUpdateOutcome::kNotChecked;
    const uint32_t localBuild = version[3];

    const InstallationSettings& installation = TheInstallation();
    if (installation.strLiveUpdateHost.empty()) return LiveUpdateOutcome::kNotChecked;
    const std::string folderUrl = UpdateFolderUrl(installation.strLiveUpdateHost);
    TheSettings().strLiveUpdateServer.Set(folderUrl);

    std::string temp;
    if (!platform.os->GetTempFolder(&temp) || temp.empty()) temp = kFallbackTempFolder;
    if (temp.back() != '/') temp.push_back('/');

    const std::string user = TheSettings().strServerUser.Get();
    const std::string password = TheSettings().strServerPassword.Get();
    const std::string localList = temp + kLiveUpdatesLocalListName;
    if (platform.inet->InetDownload((folderUrl + kLiveUpdatesListName).c_str(), localList.c_str(),
                                    user.c_str(), password.c_str()) != 0)
        return LiveUpdateOutcome::kListUnavailable;

    const IniDocument list = IniDocument::Load(localList);
    const int32_t buildNum = list.ReadInt("LATEST VERSION", "BuildNum", 0);
    if (buildNum == 0) return LiveUpdateOutcome::kNoBuild;
    const std::string verName =
        list.ReadString("VERSION LIST", "VerName" + std::to_string(buildNum), "");
    if (localBuild >= static_cast<uint32_t>(buildNum)) return LiveUpdateOutcome::kUpToDate;

    // The list is not signed: what is offered is what the signed release
    // statement of that installer says, and it must be a newer build.
    const std::string fileName =
        list.ReadString("VERSION LIST", "FileName" + std::to_string(buildNum), "");
    if (!IsPlainFileName(fileName)) return LiveUpdateOutcome::kBadFileName;
    const std::string installerUrl = folderUrl + PercentEncodeSegment(fileName);
    const std::string installerPath = temp + fileName;
    const std::string releaseUrl = installerUrl + kLiveUpdatesReleaseSuffix;
    const std::string releasePath = installerPath + kLiveUpdatesReleaseSuffix;
    const std::string releaseSigPath = releasePath + kLiveUpdatesSignatureSuffix;
    ReleaseStatement release;
    bool releaseOk =
        platform.inet->InetDownload(releaseUrl.c_str(), releasePath.c_str(), user.c_str(),
                                    password.c_str()) == 0 &&
        platform.inet->InetDownload((releaseUrl + kLiveUpdatesSignatureSuffix).c_str(),
                                    releaseSigPath.c_str(), user.c_str(), password.c_str()) == 0;
    std::string releaseText;
    if (releaseOk) {
        std::ifstream in(releasePath, std::ios::binary);
        releaseText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        releaseOk = VerifyDetachedSignature(reinterpret_cast<const uint8_t*>(releaseText.data()),
                                            releaseText.size(), releaseSigPath,
                                            installation.strInstallerPublicKey, nullptr) &&
                    ParseReleaseStatement(releaseText, &release) &&
                    release.nBuildNum == static_cast<uint32_t>(buildNum) &&
                    release.strFileName == fileName && release.nBuildNum > localBuild;
    }
    std::remove(releasePath.c_str());
    std::remove(releaseSigPath.c_str());
    if (!releaseOk) return LiveUpdateOutcome::kBadRelease;

    const std::string prompt = "The latest version Pelmo MTK_SP " + verName +
                               " has released, do you want to download and upgrade now?";
    bool dontAskAgain = false;
    const bool yes = view.Ask(prompt, &dontAskAgain);
    // A box left clear keeps the check on, as every click on it would have.
    if (dontAskAgain) OnLiveUpdatesDontAskClicked(true);
    if (!yes) return LiveUpdateOutcome::kDeclined;

    if (platform.inet->InetDownload(installerUrl.c_str(), installerPath.c_str(), user.c_str(),
                                    password.c_str()) != 0) {
        std::remove(installerPath.c_str());
        return LiveUpdateOutcome::kDownloadFailed;
    }
    std::string digest;
    uint64_t size = 0;
    const bool authentic = Sha256OfFile(installerPath, &digest, &size, nullptr) &&
                           size == release.nSize && digest == release.strSha256;
    if (!authentic) {
        std::remove(installerPath.c_str());
        return LiveUpdateOutcome::kBadSignature;
    }
    // The download is private to the user (0600); the installer must be
    // runnable by its owner.
    ::chmod(installerPath.c_str(), S_IRUSR | S_IWUSR | S_IXUSR);

    if (requestMainWindowClose) requestMainWindowClose();
    if (!platform.os->StartProgram(installerPath, {})) return LiveUpdateOutcome::kStartFailed;
    return LiveUpdateOutcome::kStarted;
}

}  // namespace pelmo
