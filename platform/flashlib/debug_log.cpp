/*
 * Switches a log file on and off and writes formatted lines to it; an atomic flag, set after the
 * file is opened and cleared before it is closed, lets Line return early while the log is off.
 */
#include "platform/flashlib/debug_log.h"

#include <cstdarg>
#include <cstdio>

#include "core/messages/printable_text.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {

DebugLog::~DebugLog() {
    Off();
}

int DebugLog::On() {
    if (m_path.empty()) return status::kOk;
    if (!m_file.Open(m_path)) return status::kFileNotFound;
    m_enabled.store(true, std::memory_order_relaxed);
    return status::kOk;
}

void DebugLog::Off() {
    m_enabled.store(false, std::memory_order_relaxed);
    // Detail is reset as well, so it has to be requested again after the next On.
    m_detail.store(false, std::memory_order_relaxed);
    m_file.Close();
}

void DebugLog::Line(const char* format, ...) {
    if (!enabled()) return;
    // vsnprintf cuts a longer text to 511 characters and still ends it with a NUL.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Lines carry texts the handset sent: no raw byte reaches the file.
    m_file.Line(PrintableText(text));
}

}  // namespace pelmo::flashlib
