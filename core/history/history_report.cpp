#include "core/history/history_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/platform_api/platform.h"

namespace pelmo {

namespace {

constexpr int kFailed = 1;

std::string Mbps(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string StagesText(const AttemptRecord& r) {
    std::string text;
    for (const StageMark& mark : r.stages) {
        text += (text.empty() ? "" : ";") + std::string(LaneStageName(mark.nStage)) + "@" +
                HistoryTimeText(mark.tReachedMs);
    }
    return text;
}

bool IsNumber(const std::string& text) {
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

}  // namespace

std::string CsvCell(const std::string& text) {
    std::string cell = text;
    // A spreadsheet takes a cell that begins with one of these for a
    // formula: texts from handsets and servers are shown as text instead.
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos &&
        !IsNumber(cell)) {
        cell.insert(0, 1, '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

namespace {

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// null without positions, {"number": null} at a location no position knows.
nlohmann::json PositionJson(const AttemptRecord& r) {
    if (r.nPosition == 0) return nullptr;
    return {{"number", r.nPosition > 0 ? nlohmann::json(r.nPosition) : nlohmann::json()},
            {"label", r.strPositionLabel}};
}

}  // namespace

std::string AttemptPositionText(const AttemptRecord& r) {
    if (r.nPosition == 0) return std::string();
    return r.nPosition > 0 ? std::to_string(r.nPosition) : "unknown";
}

int QueryUpgradeHistory(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                        std::string* cause) {
    out->clear();
    UpgradeHistory* history = ThePlatform().history;
    if (history == nullptr) {
        if (cause != nullptr) *cause = "no upgrade history in this installation";
        return kFailed;
    }
    return history->HistoryQuery(filter, out, cause);
}

namespace {

// The threads of the queries started, each with the flag it sets at its
// end; the ended ones are joined when the next query starts.
class HistoryQueryThreads {
  public:
    ~HistoryQueryThreads() { JoinAll(); }

    void Start(std::function<void()> body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (it->ended->load()) {
                it->thread.join();
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        try {
            m_running.push_back({std::thread([body, ended] {
                                     body();
                                     ended->store(true);
                                 }),
                                 ended});
        } catch (const std::exception&) {
            // No thread to be had: the caller waits rather than gets nothing.
            body();
        }
    }

    void JoinAll() {
        std::list<Running> running;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            running.swap(m_running);
        }
        for (Running& r : running) r.thread.join();
    }

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex m_mutex;
    std::list<Running> m_running;
};

HistoryQueryThreads& QueryThreads() {
    static HistoryQueryThreads threads;
    return threads;
}

}  // namespace

void StartHistoryQuery(const HistoryFilter& filter, HistoryQueryDone done) {
    QueryThreads().Start([filter, done = std::move(done)] {
        std::vector<AttemptRecord> attempts;
        std::string cause;
        const int status = QueryUpgradeHistory(filter, &attempts, &cause);
        done(status, std::move(attempts), std::move(cause));
    });
}

void WaitForHistoryQueries() {
    QueryThreads().JoinAll();
}

std::string HistoryTimeText(int64_t ms) {
    if (ms == 0) return std::string();
    time_t t = static_cast<time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    // "+0100" -> "+01:00", as ISO 8601 writes it in full.
    size_t len = std::strlen(text);
    if (len >= 5) {
        std::string s(text);
        s.insert(len - 2, ":");
        return s;
    }
    return text;
}

bool ParseHistoryDate(const std::string& text, int64_t* ms) {
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    char rest = 0;
    int fields = 0;
    if (text.size() == 10) {
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &rest);
        if (fields != 3) return false;
    } else if (text.size() == 16 || text.size() == 19) {
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi,
                             &s, &rest);
        const int wanted = text.size() == 16 ? 6 : 7;
        if (fields != wanted || (sep != 'T' && sep != ' ')) return false;
    } else {
        return false;
    }
    // Every digit where the form has one: sscanf alone takes " 1" or "+1".
    for (size_t i = 0; i < text.size(); ++i) {
        bool digitPlace = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
        if (digitPlace && (text[i] < '0' || text[i] > '9')) return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    time_t t = std::mktime(&tm);
    // mktime moves 31 April to 1 May: such a date is not one.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return false;
    *ms = static_cast<int64_t>(t) * 1000;
    return true;
}

std::string AttemptResultText(const AttemptRecord& r) {
    switch (r.nState) {
        case AttemptState::kFailed:
            return std::string(AttemptStateName(r.nState)) + " (" + std::to_string(r.nResultCode) +
                   ")";
        case AttemptState::kInterrupted:
            return r.strResultMessage;
        default:
            return AttemptStateName(r.nState);
    }
}

std::string HistoryText(const std::vector<AttemptRecord>& attempts) {
    std::string out =
        "STARTED                    COMMAND      PORT    IMEI             "
        "REFERENCE      BEFORE   AFTER    RESULT                       MB/S    "
        "MESSAGE\n";
    for (const AttemptRecord& r : attempts) {
        const std::string result = AttemptResultText(r);
        char line[1024];
        std::snprintf(
            line, sizeof line, "%-26s %-12s %-7s %-16s %-14s %-8s %-8s %-28s %-7s %s\n",
            HistoryTimeText(r.tStartMs).c_str(), r.strCommand.c_str(),
            r.nComPort != 0 ? ("COM" + std::to_string(r.nComPort)).c_str() : "-",
            r.strImei.empty() ? "-" : r.strImei.c_str(),
            r.strCuRef.empty() ? "-" : r.strCuRef.c_str(),
            r.strVersionBefore.empty() ? "-" : r.strVersionBefore.c_str(),
            r.strVersionAfter.empty() ? "-" : r.strVersionAfter.c_str(), result.c_str(),
            Mbps(r.fAverageMBps).c_str(),
            r.nState == AttemptState::kInterrupted ? "" : OneLine(r.strResultMessage).c_str());
        out += line;
    }
    return out;
}

namespace {

nlohmann::json AttemptObject(const AttemptRecord& r) {
    nlohmann::json stages = nlohmann::json::array();
    for (const StageMark& mark : r.stages) {
        stages.push_back({{"stage", LaneStageName(mark.nStage)},
                          {"at", HistoryTimeText(mark.tReachedMs)},
                          {"atMs", mark.tReachedMs}});
    }
    return {
        {"id", r.nId},
        {"uuid", r.strUuid},
        {"bench", r.strBench},
        {"command", r.strCommand},
        {"slot", r.nSlot},
        {"port", r.nComPort},
        {"imei", r.strImei},
        {"cuRef", r.strCuRef},
        {"chipId", r.strChipId},
        {"usbLocation", r.strUsbLocation},
        {"position", PositionJson(r)},
        {"try", r.nTry},
        {"versionBefore", r.strVersionBefore},
        {"versionAfter", r.strVersionAfter},
        {"user", r.strUser},
        {"server", r.strServer},
        {"source", r.strSource},
        {"toolVersion", r.strToolVersion},
        {"started", HistoryTimeText(r.tStartMs)},
        {"startedMs", r.tStartMs},
        {"ended", r.tEndMs != 0 ? nlohmann::json(HistoryTimeText(r.tEndMs)) : nlohmann::json()},
        {"endedMs", r.tEndMs != 0 ? nlohmann::json(r.tEndMs) : nlohmann::json()},
        {"stages", stages},
        {"bytesWritten", r.nBytesWritten},
        {"averageMBps", r.fAverageMBps},
        {"state", AttemptStateName(r.nState)},
        {"resultCode", r.nResultCode},
        {"resultMessage", r.strResultMessage},
        {"nck",
         {{"written", r.bNckWritten},
          {"file", r.strNckFile},
          {"offset", r.nNckOffset >= 0 ? nlohmann::json(r.nNckOffset) : nlohmann::json()}}},
    };
}

// Texts from a handset are not always UTF-8: replace rather than throw.
std::string Dump(const nlohmann::json& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string AttemptDocument(const AttemptRecord& attempt) {
    return Dump(AttemptObject(attempt), -1);
}

std::string HistoryJson(const std::vector<AttemptRecord>& attempts,
                        const std::vector<UndeliverableReport>& undeliverable) {
    nlohmann::json list = nlohmann::json::array();
    for (const AttemptRecord& r : attempts) list.push_back(AttemptObject(r));
    nlohmann::json report = {{"format", kHistoryJsonFormat}, {"attempts", list}};
    if (!undeliverable.empty()) {
        nlohmann::json refused = nlohmann::json::array();
        for (const UndeliverableReport& u : undeliverable) {
            refused.push_back({{"uuid", u.strAttemptUuid},
                               {"imei", u.strImei},
                               {"port", u.nComPort},
                               {"started", HistoryTimeText(u.tStartMs)},
                               {"answered", HistoryTimeText(u.tAnswerMs)},
                               {"answer", u.strAnswer}});
        }
        report["undeliverable"] = refused;
    }
    return Dump(report, 2);
}

std::string UndeliverableText(const std::vector<UndeliverableReport>& undeliverable) {
    if (undeliverable.empty()) return std::string();
    std::string out = "Webhook documents the receiver refused (not sent again):\n";
    for (const UndeliverableReport& u : undeliverable) {
        out += "  " + HistoryTimeText(u.tStartMs) + "  attempt " + u.strAttemptUuid + "  " +
               (u.nComPort != 0 ? "COM" + std::to_string(u.nComPort) : std::string("-")) + "  " +
               (u.strImei.empty() ? std::string("-") : u.strImei) + "  " + OneLine(u.strAnswer) +
               "\n";
    }
    return out;
}

std::string HistoryCsv(const std::vector<AttemptRecord>& attempts) {
    std::string out =
        "id,uuid,bench,command,slot,port,imei,cu_ref,chip_id,usb_location,version_before,"
        "version_after,user,server,source,tool_version,started,ended,stages,bytes_written,"
        "average_mbps,state,result_code,result_message,nck_written,nck_file,nck_offset,position,"
        "position_label,try\r\n";
    for (const AttemptRecord& r : attempts) {
        const std::string fields[] = {
            std::to_string(r.nId),
            r.strUuid,
            r.strBench,
            r.strCommand,
            std::to_string(r.nSlot),
            std::to_string(r.nComPort),
            r.strImei,
            r.strCuRef,
            r.strChipId,
            r.strUsbLocation,
            r.strVersionBefore,
            r.strVersionAfter,
            r.strUser,
            r.strServer,
            r.strSource,
            r.strToolVersion,
            HistoryTimeText(r.tStartMs),
            HistoryTimeText(r.tEndMs),
            StagesText(r),
            std::to_string(r.nBytesWritten),
            Mbps(r.fAverageMBps),
            AttemptStateName(r.nState),
            std::to_string(r.nResultCode),
            r.strResultMessage,
            r.bNckWritten ? "1" : "0",
            r.strNckFile,
            r.nNckOffset >= 0 ? std::to_string(r.nNckOffset) : std::string(),
            AttemptPositionText(r),
            r.strPositionLabel,
            std::to_string(r.nTry),
        };
        std::string line;
        for (const std::string& f : fields) line += (line.empty() ? "" : ",") + CsvCell(f);
        out += line + "\r\n";
    }
    return out;
}

}  // namespace pelmo
