// A FOTA client whose session listing, deletion results and state
// sequence are scripted by the test. Calls are written into a shared event
// log so a test can check their order against the view's.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/fota_client.h"
#include "tests/support/event_log.h"

namespace pelmo::test {

// One mutex covers the listing, the state sequence and the call counter, so lanes may call from
// their own threads. The public result fields are set by the test without that lock and belong
// before the calls that read them.
class ScriptedFotaClient : public FotaClient {
  public:
    explicit ScriptedFotaClient(EventLog& log) : m_log(log) {}

    // Sessions the next listings return.
    void SetSessions(const std::vector<std::pair<std::string, std::string>>& sessions) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The three vectors get their final size before any pointer is taken, because the results
        // point into the other two. Calling SetSessions again invalidates what an earlier listing
        // handed out.
        m_handsets.assign(sessions.size(), FotaHandsetRecord{});
        m_packages.assign(sessions.size(), FotaPackage{});
        m_results.assign(sessions.size(), FotaResult{});
        for (size_t i = 0; i < sessions.size(); ++i) {
            // snprintf cuts a text that is too long for the record's field and still ends it with
            // a zero.
            snprintf(m_handsets[i].strCuRef, sizeof m_handsets[i].strCuRef, "%s",
                     sessions[i].first.c_str());
            snprintf(m_packages[i].strVersionName, sizeof m_packages[i].strVersionName, "%s",
                     sessions[i].second.c_str());
            m_results[i].pHandset = &m_handsets[i];
            m_results[i].pPackage = &m_packages[i];
        }
    }
    int32_t listResult = FOTA_DONE;
    int32_t deleteResult = FOTA_DONE;
    // States FotaGetState returns in turn; the last one repeats.
    std::deque<int32_t> states{FOTA_DONE};

    // The call is logged before the result is checked, so a failing listing shows in the log too.
    // On failure the outputs stay untouched; on success the array remains owned by this object.
    int32_t FotaListSessions(int32_t* count, FotaResult** sessions) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.Add("list");
        if (listResult != FOTA_DONE) return listResult;
        *count = static_cast<int32_t>(m_results.size());
        *sessions = m_results.empty() ? nullptr : m_results.data();
        return FOTA_DONE;
    }
    // Deleting just logs the handset's reference and reports the scripted result. The session
    // stays in later listings until SetSessions replaces them.
    int32_t FotaDeleteSession(FotaResult* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.Add(std::string("delete ") + session->pHandset->strCuRef);
        return deleteResult;
    }
    int32_t FotaGetState() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stateCalls;
        const int32_t state = states.front();
        // With states {a, b} the calls return a, b, b and so on. The last entry is never removed,
        // but the test must not leave the queue empty, since front() needs an element.
        if (states.size() > 1) states.pop_front();
        return state;
    }
    int StateCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stateCalls;
    }

    // From here on the answers are fixed: nothing is logged and no output parameter is written.
    int32_t FotaInitialize(const FotaCallbacks*, int32_t, int32_t, int32_t) override { return 0; }
    int32_t FotaStart() override { return 0; }
    FotaQueryHandle FotaCreateQuery(const char*, const char*, const char*, const char*, int32_t,
                                    int32_t) override {
        return 0;
    }
    int32_t FotaSubmitQuery(FotaQueryHandle) override { return 1000; }
    int32_t FotaGetQueryResult(FotaResult**) override { return 1000; }
    int32_t FotaCheckVersion(FotaResult*) override { return 1000; }
    int32_t FotaPrepareDownload(FotaResult*) override { return 1000; }
    int32_t FotaDownloadPackage(FotaResult*) override { return 1000; }
    int32_t FotaGetProgress() override { return 0; }
    int32_t FotaReadFileFirstByte(int32_t) override { return -1; }
    int32_t FotaReadFileNextByteAtEdge() override { return -1; }

  private:
    EventLog& m_log;
    std::mutex m_mutex;
    std::vector<FotaHandsetRecord> m_handsets;
    std::vector<FotaPackage> m_packages;
    std::vector<FotaResult> m_results;
    int m_stateCalls = 0;
};

}  // namespace pelmo::test
