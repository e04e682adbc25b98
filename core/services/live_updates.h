// The tool's self-update check: asks the maker's update folder for a newer
// build, offers it in the LiveUpdates dialog, downloads the installer with
// its detached signature, and starts it only when the signature verifies
// with the installation's installer public key.
#pragma once

#include <functional>
#include <string>

namespace pelmo {

constexpr const char* kLiveUpdatesFolderPath =
    "/TAVRIN/TAVRIN/TOOLS/TAVRIN/delivery/Tools/PELMO_MTK_SP/";
constexpr const char* kLiveUpdatesListName = ".LiveUpdates.ini";
constexpr const char* kLiveUpdatesLocalListName = "LiveUpdates.ini";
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
    kDeclined,         // "No" in the dialog
    kBadFileName,      // the list names no plain installer file name
    kDownloadFailed,   // the installer or its signature could not be downloaded
    kBadSignature,     // the installer failed the check and was deleted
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

// True when `signaturePath` holds a valid signature of the file at
// `installerPath` under the PEM public key at `publicKeyPath`: Ed25519 over
// the whole file, or RSA-PSS with SHA-256 and a 32-byte salt.
bool VerifyInstallerSignature(const std::string& installerPath, const std::string& signaturePath,
                              const std::string& publicKeyPath);

}  // namespace pelmo
