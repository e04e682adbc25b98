/*
 * Judges a name by its bytes alone, without touching the disk.
 */
#include "platform/fota/file_name_rule.h"

#include "platform/fota/fota_codes.h"

namespace pelmo::fota {

int32_t CheckPlainFileName(std::string_view name) {
    if (name.size() > kMaxFileNameBytes) return kFileNameTooLong;
    if (name.empty() || name.front() == '.') return kProtocolError;
    // A ".." is refused anywhere, so "a..b" fails too.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return kProtocolError;
    return kDone;
}

}  // namespace pelmo::fota
