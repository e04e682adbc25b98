/*
 * Checks a user name and password by posting them as JSON to the login URL of the chosen server
 * position and reading an account and password from the answer. The public method clears the
 * outputs and rejects null arguments, then CheckLogin builds the body, runs one curl transfer and
 * turns the outcome into a login code. Request and answer sit in fixed-capacity buffers that are
 * wiped on every way out, as both carry passwords.
 */
#include "platform/dataspec/https_login_library.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

#include "platform/dataspec/login_answer.h"
#include "platform/inet/inet_status.h"

namespace pelmo::dataspec {

namespace {

// Largest answer taken; the buffer is reserved once so that it never moves
// (a moved buffer would leave an unwiped copy of the account password).
constexpr size_t kMaxAnswer = 16 * 1024;

// A byte buffer that is wiped before it is released.
class WipedText {
  public:
    explicit WipedText(size_t capacity) { m_text.reserve(capacity); }
    ~WipedText() { Wipe(); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

    bool Append(std::string_view part) {
        // Refuses instead of growing, since a reallocation would free the old block with its text
        // still in it. The subtraction cannot wrap because size does not exceed capacity.
        if (part.size() > m_text.capacity() - m_text.size()) return false;
        m_text.append(part);
        return true;
    }
    const std::string& Text() const { return m_text; }
    void Wipe() {
        // Clears the full capacity through OPENSSL_cleanse, which the compiler does not drop as it
        // may a plain memset before release.
        if (m_text.capacity() > 0) OPENSSL_cleanse(m_text.data(), m_text.capacity());
        m_text.clear();
    }

  private:
    std::string m_text;
};

// JSON string literal of `text` appended to `out`.
bool AppendJsonString(WipedText& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Once an append fails, `ok` stays false and nothing more is added, so the caller must drop
    // the text.
    bool ok = out.Append("\"");
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            ok = ok && out.Append("\\\"");
        } else if (c == '\\') {
            ok = ok && out.Append("\\\\");
        } else if (c < 0x20) {
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            ok = ok && out.Append(std::string_view(esc, sizeof esc));
        } else {
            ok = ok && out.Append(std::string_view(&ch, 1));
        }
    }
    return ok && out.Append("\"");
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<WipedText*>(user);
    const size_t n = size * count;
    // Returning less than it was given makes curl abort with CURLE_WRITE_ERROR, which CheckLogin
    // reports as a bad answer.
    return answer->Append(std::string_view(data, n)) ? n : 0;
}

int FromInetStatus(int status) {
    switch (status) {
        case inet::kInetAuthRefused:
            return kLoginWrongCredentials;
        case inet::kInetBadCertificate:
            return kLoginBadCertificate;
        case inet::kInetUnreachable:
        case inet::kInetStalled:
        case inet::kInetBroken:
            return kLoginUnreachable;
        case inet::kInetBadArgument:
            return kLoginBadRequest;
        default:
            return kLoginBadAnswer;
    }
}

int CheckLogin(const LoginConfig& config, int32_t serverNumber, int32_t position,
               const char* userName, const char* password, char* accountOut, char* passwordOut) {
    // The range test comes first, as it guards the index into the two URLs.
    if (position < 0 || position > 1 || config.strLoginUrl[position].empty())
        return kLoginBadRequest;
    const size_t userLength = std::strlen(userName);
    const size_t passwordLength = std::strlen(password);
    // Worst case every byte becomes "\u00XX".
    WipedText body(64 + 6 * (userLength + passwordLength));
    // The fixed text needs at most 59 of the 64 spare bytes, counting 11 for a server number such
    // as -2147483648, so these appends fit.
    bool ok = body.Append("{\"server\":") && body.Append(std::to_string(serverNumber)) &&
              body.Append(",\"position\":") && body.Append(std::to_string(position)) &&
              body.Append(",\"user\":") &&
              AppendJsonString(body, std::string_view(userName, userLength)) &&
              body.Append(",\"password\":") &&
              AppendJsonString(body, std::string_view(password, passwordLength)) &&
              body.Append("}");
    if (!ok) return kLoginBadRequest;

    inet::CurlEasy easy;
    if (!easy.Valid()) return kLoginUnreachable;
    if (!easy.Prepare(config.strLoginUrl[position], config.limits, nullptr, nullptr))
        return kLoginBadRequest;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    WipedText answerText(kMaxAnswer);
    curl_easy_setopt(easy.Get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy.Get(), CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so `body` must stay unwiped until the transfer has
    // ended.
    curl_easy_setopt(easy.Get(), CURLOPT_POSTFIELDS, body.Text().data());
    curl_easy_setopt(easy.Get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.Text().size()));
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEFUNCTION, CollectAnswer);
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEDATA, &answerText);
    const CURLcode code = curl_easy_perform(easy.Get());
    // The handle refers to the list during the transfer, so it is freed only now.
    curl_slist_free_all(headers);
    body.Wipe();
    // Here the answer outgrew its 16 KiB buffer; tested before Classify so that it counts as a bad
    // answer whatever Classify makes of the code.
    if (code == CURLE_WRITE_ERROR) return kLoginBadAnswer;
    const int status = easy.Classify(code);
    if (status != inet::kInetOk) return FromInetStatus(status);
    // Another status, even a different 2xx, is not parsed.
    if (easy.ResponseCode() != 200) return kLoginBadAnswer;

    const bool accepted = ParseLoginAnswer(answerText.Text(), accountOut, passwordOut);
    answerText.Wipe();
    return accepted ? kLoginAccepted : kLoginBadAnswer;
}

}  // namespace

LoginConfig LoginConfigFromInstallation(const InstallationSettings& settings) {
    LoginConfig config;
    config.strLoginUrl[0] = settings.strLoginUrl[0];
    config.strLoginUrl[1] = settings.strLoginUrl[1];
    config.limits.strCaFile = settings.strCaFile;
    config.limits.nConnectTimeoutMs = 10000;
    config.limits.nStallMs = 20000;
    config.limits.nTotalTimeoutSec = 30;
    return config;
}

HttpsLoginLibrary::HttpsLoginLibrary(LoginConfig config) : m_config(std::move(config)) {
    // Runs here so that libcurl is set up before CheckLogin makes its first handle.
    inet::EnsureCurlInitialised();
}

int HttpsLoginLibrary::DATASPEC_CHECKUSERNAMEANDPASSWORD(int32_t serverNumber, int32_t position,
                                                         const char* userName, const char* password,
                                                         char* accountOut, char* passwordOut,
                                                         int32_t* valueOut) {
    if (valueOut != nullptr) *valueOut = 0;
    if (accountOut == nullptr || passwordOut == nullptr) return kLoginBadRequest;
    // Emptied before the remaining checks, so a failure found there leaves empty strings and not
    // old ones.
    accountOut[0] = '\0';
    passwordOut[0] = '\0';
    if (userName == nullptr || password == nullptr) return kLoginBadRequest;
    // An exception from building the request must not reach the caller, who expects a code; the
    // outputs are emptied again, as parsing may have begun to fill them.
    try {
        return CheckLogin(m_config, serverNumber, position, userName, password, accountOut,
                          passwordOut);
    } catch (...) {
        // Only allocation can throw here.
        accountOut[0] = '\0';
        passwordOut[0] = '\0';
        return kLoginBadAnswer;
    }
}

std::string HttpsLoginLibrary::DescribeLoginStatus(int code) const {
    switch (code) {
        case kLoginAccepted:
            return "accepted";
        case kLoginWrongCredentials:
            return "the login service refused the user name or password";
        case kLoginUnreachable:
            return "the login service is unreachable or did not answer in time";
        case kLoginBadCertificate:
            return "TLS: the login service's certificate or host name did not verify "
                   "(the user name and password were not checked)";
        case kLoginBadAnswer:
            return "the login service's answer is not the expected one";
        case kLoginBadRequest:
            return "no login URL for this server position, or bad arguments";
        default:
            return "login library code " + std::to_string(code);
    }
}

std::unique_ptr<LoginLibrary> MakeLoginLibrary(const InstallationSettings& settings) {
    return std::make_unique<HttpsLoginLibrary>(LoginConfigFromInstallation(settings));
}

}  // namespace pelmo::dataspec
