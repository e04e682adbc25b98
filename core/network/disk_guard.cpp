#include "core/network/disk_guard.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "core/platform_api/platform.h"

namespace pelmo {

int32_t g_nSessionCount = 0;
FotaResult* g_pSessions = nullptr;

namespace {

constexpr int kLowDiskGiB = 5;
constexpr int64_t kStatePollMs = 500;
constexpr int64_t kStateWaitLimitMs = 1000 * 1000;
constexpr int32_t kStateWaitGaveUp = 1001;

// The runs of blanks stand in for the line breaks of the original box.
const std::string kBlanks(72, ' ');

std::string Format(const char* format, const std::string& a, const std::string& b, int n) {
    char text[1024];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), n);
    return text;
}

std::string FormatDeleting(const std::string& cuRef, const std::string& version) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Deleting CU = %s, Version = %s, It will cost several minutes. Be patient ...",
                  cuRef.c_str(), version.c_str());
    return text;
}

SessionRow RowOf(const FotaResult& session) {
    SessionRow row;
    if (session.pHandset != nullptr) {
        row.strCuRef.assign(session.pHandset->strCuRef,
                            strnlen(session.pHandset->strCuRef, sizeof session.pHandset->strCuRef));
    }
    if (session.pPackage != nullptr) {
        row.strVersion.assign(
            session.pPackage->strVersionName,
            strnlen(session.pPackage->strVersionName, sizeof session.pPackage->strVersionName));
    }
    return row;
}

void ShowBox(const std::string& text) {
    if (ThePlatform().prompt != nullptr) ThePlatform().prompt->MessageBox(text, PromptIcon::None);
}

// Polls the client's running operation every 500 ms until it ends; gives
// up after 1000 s of the clock (and after as many polls, so a clock that
// does not move cannot hold the thread).
int32_t WaitSessionState(FotaClient& fota) {
    Clock* clock = ThePlatform().clock;
    const int64_t start = clock != nullptr ? clock->NowMs() : 0;
    for (int64_t poll = 0; poll <= kStateWaitLimitMs / kStatePollMs; ++poll) {
        const int32_t state = fota.FotaGetState();
        if (state >= FOTA_DONE) return state;
        if (clock == nullptr || clock->NowMs() - start >= kStateWaitLimitMs) break;
        clock->SleepMs(kStatePollMs);
    }
    return kStateWaitGaveUp;
}

}  // namespace

std::string DiskSpaceQuestion(int freeGiB) {
    char head[128];
    std::snprintf(head, sizeof head, "you available disk space is %dG less than 5GB.", freeGiB);
    return head + kBlanks + "Do you want to delete the SW you downloaded from FOTA server before?" +
           kBlanks +
           "It will take serval seconds to delete all the files, after the delete action is "
           "finished, you can get into the application";
}

void CheckDiskSpace(const std::function<void()>& openSessionDelete) {
    const Platform& platform = ThePlatform();
    if (platform.os == nullptr || platform.prompt == nullptr) return;
    uint64_t freeBytes = 0;
    if (!platform.os->GetFreeDiskSpace(platform.os->GetExecutablePath(), &freeBytes)) return;
    const uint64_t freeGiB = freeBytes >> 30;
    if (freeGiB > kLowDiskGiB) return;
    if (!platform.prompt->AskYesNo(DiskSpaceQuestion(static_cast<int>(freeGiB)))) return;
    if (openSessionDelete) openSessionDelete();
}

void DeleteSessionThread(const int* rowIndex) {
    FotaClient* fota = ThePlatform().fota;
    if (fota == nullptr || rowIndex == nullptr) return;
    const int index = *rowIndex;
    if (index < 0 || index >= g_nSessionCount || g_pSessions == nullptr) return;
    FotaResult* session = &g_pSessions[index];
    const SessionRow row = RowOf(*session);
    const int32_t result = fota->FotaDeleteSession(session);
    if (result != FOTA_DONE) {
        ShowBox(Format("delete CU = %s, Version = %s Failed res = %d !", row.strCuRef,
                       row.strVersion, result));
        return;
    }
    const int32_t state = WaitSessionState(*fota);
    if (state != FOTA_DONE) {
        ShowBox(Format("[TIME] delete CU = %s, Version = %s Failed res = %d !", row.strCuRef,
                       row.strVersion, state));
    }
}

void SessionDeleteController::OnOpen() {
    m_view.SetStatusText(kSessionStatusOpened);
    FillSessionList();
}

void SessionDeleteController::FillSessionList() {
    FotaClient* fota = ThePlatform().fota;
    int32_t count = 0;
    FotaResult* sessions = nullptr;
    if (fota == nullptr || fota->FotaListSessions(&count, &sessions) != FOTA_DONE) {
        // The client's previous array is no longer valid after a listing.
        g_nSessionCount = 0;
        g_pSessions = nullptr;
        ShowBox("Get session list failed !");
        return;
    }
    if (sessions == nullptr || count < 0) count = 0;
    g_nSessionCount = count;
    g_pSessions = sessions;
    std::vector<SessionRow> rows;
    rows.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) rows.push_back(RowOf(sessions[i]));
    m_view.SetRows(rows);
}

void SessionDeleteController::OnDelete() {
    m_view.SetDeleting(true);
    const int rows = m_view.RowCount();
    for (int row = 0; row < rows; ++row) {
        if (!m_view.IsRowChecked(row)) continue;
        const SessionRow shown = row < g_nSessionCount && g_pSessions != nullptr
                                     ? RowOf(g_pSessions[row])
                                     : SessionRow{};
        m_view.SetStatusText(FormatDeleting(shown.strCuRef, shown.strVersion));
        m_nDeleteIndex = row;
        std::packaged_task<void()> task([this] { DeleteSessionThread(&m_nDeleteIndex); });
        std::future<void> ended = task.get_future();
        std::thread worker(std::move(task));
        do {
            m_view.PumpMessages();
        } while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        worker.join();
    }
    FillSessionList();
    m_view.SetDeleting(false);
    m_view.SetStatusText(kSessionStatusDone);
}

}  // namespace pelmo
