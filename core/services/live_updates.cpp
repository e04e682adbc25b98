#include "core/services/live_updates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/app/ini_file.h"
#include "core/app/installation_settings.h"
#include "core/app/settings.h"
#include "core/platform_api/platform.h"
#include "core/services/url_segment.h"

namespace pelmo {

namespace {

// Where the copies go when the temporary folder cannot be determined.
constexpr const char* kFallbackTempFolder = "/tmp/";
constexpr size_t kMaxSignatureBytes = 1024;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The installer's bytes, mapped read-only for the one-shot verification
// Ed25519 needs.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            m_size = static_cast<size_t>(st.st_size);
            if (m_size == 0) {
                m_ok = true;
            } else {
                void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (data != MAP_FAILED) {
                    m_data = data;
                    m_ok = true;
                }
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (m_data != nullptr) ::munmap(m_data, m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Ok() const { return m_ok; }
    const unsigned char* Data() const {
        static const unsigned char kEmpty = 0;
        return m_data != nullptr ? static_cast<const unsigned char*>(m_data) : &kEmpty;
    }
    size_t Size() const { return m_size; }

  private:
    void* m_data = nullptr;
    size_t m_size = 0;
    bool m_ok = false;
};

// The path constant starts with "/", so trailing slashes are dropped first: "host//" gives
// "host/TAVRIN/..." with a single slash at the join.
std::string UpdateFolderUrl(std::string host) {
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + kLiveUpdatesFolderPath;
}

}  // namespace

void OnLiveUpdatesDontAskClicked(bool checkedNow) {
    // The box means "don't ask" while the field means "on", hence the inversion. CheckLiveUpdates
    // does not read the field itself.
    g.bLiveUpdatesOn.store(checkedNow ? 0 : 1);
}

// CheckLiveUpdates appends the name to the temporary folder's path, so a name with "/" in it could
// otherwise lead to a place outside that folder.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.front() != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool VerifyInstallerSignature(const std::string& installerPath, const std::string& signaturePath,
                              const std::string& publicKeyPath) {
    if (publicKeyPath.empty()) return false;
    FILE* keyFile = std::fopen(publicKeyPath.c_str(), "rb");
    if (keyFile == nullptr) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr));
    std::fclose(keyFile);
    if (key == nullptr) return false;

    std::ifstream sigIn(signaturePath, std::ios::binary);
    if (!sigIn) return false;
    std::vector<unsigned char> signature;
    char ch = 0;
    while (signature.size() <= kMaxSignatureBytes && sigIn.get(ch))
        signature.push_back(static_cast<unsigned char>(ch));
    if (signature.empty() || signature.size() > kMaxSignatureBytes) return false;

    MappedFile installer(installerPath);
    if (!installer.Ok()) return false;

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) return false;
    EVP_PKEY_CTX* pctx = nullptr;
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type == EVP_PKEY_ED25519) {
        if (EVP_DigestVerifyInit(ctx.get(), &pctx, nullptr, nullptr, key.get()) != 1) return false;
    } else if (type == EVP_PKEY_RSA) {
        if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
            return false;
    } else {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), installer.Data(),
                            installer.Size()) == 1;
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
    g.strLiveUpdateServer.Set(folderUrl);

    std::string temp;
    if (!platform.os->GetTempFolder(&temp) || temp.empty()) temp = kFallbackTempFolder;
    if (temp.back() != '/') temp.push_back('/');

    const std::string user = g.strServerUser.Get();
    const std::string password = g.strServerPassword.Get();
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

    const std::string prompt = "The latest version Pelmo MTK_SP " + verName +
                               " has released, do you want to download and upgrade now?";
    bool dontAskAgain = false;
    const bool yes = view.Ask(prompt, &dontAskAgain);
    // A box left clear keeps the check on, as every click on it would have.
    if (dontAskAgain) OnLiveUpdatesDontAskClicked(true);
    if (!yes) return LiveUpdateOutcome::kDeclined;

    const std::string fileName =
        list.ReadString("VERSION LIST", "FileName" + std::to_string(buildNum), "");
    if (!IsPlainFileName(fileName)) return LiveUpdateOutcome::kBadFileName;
    const std::string installerUrl = folderUrl + PercentEncodeSegment(fileName);
    const std::string installerPath = temp + fileName;
    const std::string signaturePath = installerPath + kLiveUpdatesSignatureSuffix;
    if (platform.inet->InetDownload(installerUrl.c_str(), installerPath.c_str(), user.c_str(),
                                    password.c_str()) != 0)
        return LiveUpdateOutcome::kDownloadFailed;
    if (platform.inet->InetDownload((installerUrl + kLiveUpdatesSignatureSuffix).c_str(),
                                    signaturePath.c_str(), user.c_str(), password.c_str()) != 0) {
        std::remove(installerPath.c_str());
        return LiveUpdateOutcome::kDownloadFailed;
    }
    const bool authentic =
        VerifyInstallerSignature(installerPath, signaturePath, installation.strInstallerPublicKey);
    std::remove(signaturePath.c_str());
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
