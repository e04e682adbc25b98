#include "platform/logfile/rotating_log.h"

#include <filesystem>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "core/settings/private_file.h"

namespace pelmo {

RotatingLog::~RotatingLog() {
    Close();
}

bool RotatingLog::Open(const std::string& path, size_t maxBytes, size_t rotatedFiles) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logger) return true;
    if (path.empty()) return false;
    try {
        // The logs name users and IMEIs: every file the sink opens, the
        // first and each one after a rotation, is made private first.
        spdlog::file_event_handlers events;
        events.before_open = [](const spdlog::filename_t& name) {
            // Called before the sink makes the folder, which is private
            // like the files when it is made here.
            const std::string folder = std::filesystem::path(name).parent_path().string();
            if (!folder.empty()) MakePrivateFolders(folder);
            MakePrivateFile(name);
        };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path, maxBytes, rotatedFiles, false, events);
        auto logger = std::make_shared<spdlog::logger>(path, std::move(sink));
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %v");
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        m_logger = std::move(logger);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void RotatingLog::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_logger) return;
    try {
        m_logger->flush();
    } catch (const std::exception&) {
    }
    m_logger.reset();
}

bool RotatingLog::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logger != nullptr;
}

void RotatingLog::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_logger) return;
    try {
        m_logger->log(spdlog::level::info, spdlog::string_view_t(text));
    } catch (const std::exception&) {
        // A full disk loses the line.
    }
}

}  // namespace pelmo
