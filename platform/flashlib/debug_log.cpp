#include "platform/flashlib/debug_log.h"

#include <cstdarg>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

#include "core/app/private_file.h"
#include "core/messages/printable_text.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {

DebugLog::~DebugLog() {
    Off();
}

int DebugLog::On() {
    if (m_path.empty()) return status::kOk;
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        m_file = OpenPrivateStream(m_path, "a");  // names handsets by IMEI
        if (!m_file) return status::kFileNotFound;
    }
    m_enabled.store(true, std::memory_order_relaxed);
    return status::kOk;
}

void DebugLog::Off() {
    std::lock_guard lock(m_mutex);
    m_enabled.store(false, std::memory_order_relaxed);
    m_detail.store(false, std::memory_order_relaxed);
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void DebugLog::Line(const char* format, ...) {
    if (!enabled()) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard lock(m_mutex);
    if (!m_file) return;
    // Lines carry texts the handset sent: no raw byte reaches the file.
    std::fprintf(m_file, "%s.%03ld [%ld] %s\n", stamp, now.tv_nsec / 1000000,
                 static_cast<long>(::syscall(SYS_gettid)), PrintableText(text).c_str());
    std::fflush(m_file);
}

}  // namespace pelmo::flashlib
