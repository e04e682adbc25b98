#include "core/lane/lane_context.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/platform_api/platform.h"

namespace pelmo {

namespace {

std::string VFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), static_cast<size_t>(needed));
}

}  // namespace

std::string LaneContext::ChipIdText() const {
    if (!identity.bChipId) return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : identity.chipId) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

void LaneLog(const char* format, ...) {
    EbootLibrary* eboot = ThePlatform().eboot;
    if (eboot == nullptr) return;
    va_list args;
    va_start(args, format);
    std::string line = VFormat(format, args);
    va_end(args);
    eboot->EbootLogLine(line.c_str());
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

}  // namespace pelmo
