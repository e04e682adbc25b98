// The tool's self-update check: asks the maker's update folder for a newer
// build, checks the installer's signed release statement (build number, file
// name, size and SHA-256 under the installation's installer public key)
// before it offers the build in the LiveUpdates dialog, downloads the
// installer and starts it only when its bytes are the ones the statement
// names. An installer whose signed build is not newer than the running one
// is never offered: the version list alone is not signed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pelmo {

constexpr const char* kLiveUpdatesFolderPath =
    "/TAVRIN/TAVRIN/TOOLS/TAVRIN/delivery/Tools/PELMO_MTK_SP/";
constexpr const char* kLiveUpdatesListName = ".LiveUpdates.ini";
constexpr const char* kLiveUpdatesLocalListName = "LiveUpdates.ini";
constexpr const char* kLiveUpdatesReleaseSuffix = ".release";
constexpr const char* kLiveUpdatesSignatureSuffix = ".sig";

// Texts of CLiveUpdatesDlg.
constexpr const char* kLiveUpdatesTitle = "LiveUpdates";
constexpr const char* kLiveUpdatesDontAskText =
    "Don't ask me again, I will upgrade manually later.";
constexpr const char* kLiveUpdatesNoteText =
    "Note: if you select 'Yes', Renuvo will close and then upgrade! ";

// The LiveUpdates dialog, drawn by the front end.
class LiveUpdatesView {
  public:
    virtual ~LiveUpdatesView() = default;
    // Shows the dialog modally with `prompt` (UI thread, blocks until it is
    // closed). True for "Yes"; false for "No", Escape or the close box.
    // *dontAskAgain receives whether the check box is set at the end (it
    // starts cleared).
    virtual bool Ask(const std::string& prompt, bool* dontAskAgain) = 0;
};

// How a check ended; the check itself reports nothing to the user.
enum class LiveUpdateOutcome {
    kNotChecked,       // no platform, no tool version or no update host
    kListUnavailable,  // the version list could not be downloaded
    kNoBuild,          // no "BuildNum" (or 0) in the list
    kUpToDate,         // the running build is the same or newer
    kBadFileName,      // the list names no plain installer file name
    kBadRelease,       // no signed release statement of a newer build for that file
    kDeclined,         // "No" in the dialog
    kDownloadFailed,   // the installer could not be downloaded
    kBadSignature,     // the installer is not the one the statement names; deleted
    kStartFailed,      // the installer could not be started
    kStarted,          // the close was requested and the installer started
};

// The check box's click: a set box switches the check off for this run
// (the settings file is not written).
void OnLiveUpdatesDontAskClicked(bool checkedNow);

// Runs the whole check on the calling (UI) thread through ThePlatform()'s
// file library and OS services, with g's server account. Blocks on the
// downloads. `requestMainWindowClose` is called just before the installer
// is started.
LiveUpdateOutcome CheckLiveUpdates(LiveUpdatesView& view,
                                   const std::function<void()>& requestMainWindowClose);

// A file name that stays inside its folder: not empty, at most 255 bytes,
// no "/", no NUL, no leading "." (so neither "." nor ".." nor a hidden file).
bool IsPlainFileName(const std::string& name);

// What a release statement binds.
struct ReleaseStatement {
    uint32_t nBuildNum = 0;
    std::string strFileName;
    uint64_t nSize = 0;
    std::string strSha256;  // 64 lower-case hex digits
};

// Parses a statement ("[RELEASE]" with BuildNum, FileName, Size, SHA256);
// false when a field is missing or malformed.
bool ParseReleaseStatement(const std::string& text, ReleaseStatement* statement);

}  // namespace pelmo
