// The disk-space guard run when the upgrade page opens, and the Session
// Delete dialog's logic: listing the FOTA client's download sessions and
// deleting the checked ones on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform_api/fota_client.h"

namespace pelmo {

// Texts of CSessionDeleteDlg.
constexpr const char* kSessionDeleteTitle = "Session Delete";
constexpr const char* kSessionColumnCuRef = "Comm Ref";
constexpr const char* kSessionColumnVersion = "Version";
constexpr const char* kSessionDeleteButton = "Delete";
constexpr const char* kSessionStatusLabel = "Status";
constexpr const char* kSessionStatusOpened = "Ready!";
constexpr const char* kSessionStatusDone = "Ready !";

// Builds the guard's question for `freeGiB` whole GiB available.
std::string DiskSpaceQuestion(int freeGiB);

// Asks the free space of the file system holding the executable; at 5 GiB
// or less (below 6 GiB) asks the guard's OK/Cancel question through the
// prompt and, on OK, calls `openSessionDelete` (which shows the Session
// Delete dialog modally). A failed query does nothing. UI thread.
void CheckDiskSpace(const std::function<void()>& openSessionDelete);

struct SessionRow {
    std::string strCuRef;
    std::string strVersion;
};

// The dialog's controls, drawn by the front end. Called on the UI thread.
class SessionDeleteView {
  public:
    virtual ~SessionDeleteView() = default;
    // Replaces the rows of the list; every check box starts cleared.
    virtual void SetRows(const std::vector<SessionRow>& rows) = 0;
    virtual int RowCount() = 0;
    virtual bool IsRowChecked(int row) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    // Disables (busy) or enables the Delete button, the list and the Close
    // item of the system menu.
    virtual void SetDeleting(bool deleting) = 0;
    // Handles the window messages that are waiting, then returns.
    virtual void PumpMessages() = 0;
};

// The session array that the dialog and the deletion thread share. The GUI
// thread replaces it only while no deletion thread runs.
extern int32_t g_nSessionCount;
extern FotaResult* g_pSessions;

// Deletes session *rowIndex of the array through the FOTA client and waits
// for the client to finish, showing a box on failure. Runs on its own
// thread; an index outside the array does nothing.
void DeleteSessionThread(const int* rowIndex);

class SessionDeleteController {
  public:
    explicit SessionDeleteController(SessionDeleteView& view) : m_view(view) {}

    // The dialog opened: "Ready!" and the first listing.
    void OnOpen();
    // Lists the sessions into the view; on failure shows "Get session list
    // failed !" and leaves the rows as they were.
    void FillSessionList();
    // The Delete button: deletes the checked rows one after the other, each
    // on its own DeleteSessionThread while the view keeps pumping messages,
    // then lists again and reads "Ready !".
    void OnDelete();

  private:
    SessionDeleteView& m_view;
    int m_nDeleteIndex = 0;
};

}  // namespace pelmo
