#include "core/network/url_segment.h"

namespace pelmo {

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncodeSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool AppendUrlSegment(const std::string& baseUrl, std::string_view text, std::string_view suffix,
                      std::string* out) {
    if (out == nullptr || text.empty() || text == "." || text == "..") return false;
    for (char ch : suffix) {
        if (!IsUnreserved(static_cast<unsigned char>(ch))) return false;
    }
    std::string url = baseUrl;
    if (url.empty() || url.back() != '/') url.push_back('/');
    url += PercentEncodeSegment(text);
    url.append(suffix);
    *out = std::move(url);
    return true;
}

}  // namespace pelmo
