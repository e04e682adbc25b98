#include "core/worker/nck_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "core/app/settings.h"
#include "core/page/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/worker/lane_context.h"
#include "core/worker/mac_address.h"
#include "core/worker/scrambled_file.h"

namespace pelmo {

std::atomic<bool> g_bNckDailyDone{false};
std::atomic<bool> g_bNckUploadFromTimer{false};

namespace {

constexpr int64_t kMsPerDay = 24LL * 3600 * 1000;
constexpr int64_t kCutOverMs = 16LL * 3600 * 1000;  // 16:00:00.000
constexpr int64_t kTimerUploadPauseMs = 100;
constexpr const char* kNckSuffix = ".nck";
constexpr const char* kUploadProgram = "UpLoad";

// The tool path up to, but without, its last slash: "/a/bin/tool" gives "/a/bin".
std::string ToolFolder() {
    const std::string& tool = g.strToolPath;
    size_t slash = tool.rfind('/');
    return slash == std::string::npos ? std::string() : tool.substr(0, slash);
}

std::string DateText(const std::tm& t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

// Reads errno, so it has to be called right after the failed call, before a close or unlink can
// overwrite the cause.
std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Year, month and day of the last "_"-separated part of an NCK file name.
bool FileDate(const std::string& name, int* y, int* m, int* d) {
    std::string stem = name;
    size_t suffix = stem.rfind(kNckSuffix);
    if (suffix != std::string::npos) stem.resize(suffix);
    // The last underscore is the one before the date, so a user name may hold underscores of its
    // own.
    size_t underscore = stem.rfind('_');
    std::string date = underscore == std::string::npos ? stem : stem.substr(underscore + 1);
    char rest = 0;
    // The extra %c catches trailing text: a clean date converts three fields, while a date
    // followed by "x" converts four and is refused.
    return std::sscanf(date.c_str(), "%d-%d-%d%c", y, m, d, &rest) == 3;
}

}  // namespace

std::string NckOutputFolder() {
    return ToolFolder() + "/../output";
}

std::string SafeFileNamePart(const std::string& text, bool* changed) {
    std::string safe = text;
    bool replaced = false;
    for (size_t i = 0; i < safe.size(); ++i) {
        // Without the cast, bytes above 0x7F would be negative where char is signed, pass the test
        // for control characters and turn every non-ASCII letter into underscores.
        unsigned char c = static_cast<unsigned char>(safe[i]);
        if (c == '/' || c < 0x20 || c == 0x7F) {
            safe[i] = '_';
            replaced = true;
        }
    }
    // Each pass removes two dots, so the loop ends. Single dots stay: "a/../b" is "a_.._b" after
    // the loop above and "a____b" after this one, while "a.b" is unchanged.
    for (size_t dots = safe.find(".."); dots != std::string::npos; dots = safe.find("..")) {
        safe[dots] = '_';
        safe[dots + 1] = '_';
        replaced = true;
    }
    if (changed != nullptr) *changed = replaced;
    return safe;
}

std::string NckRecordDate(int64_t nowMs) {
    Clock* clock = ThePlatform().clock;
    int64_t seconds = nowMs / 1000;
    std::tm local = clock->LocalTime(seconds);
    // The milliseconds count too: exactly 16:00:00.000 is 57600000 and keeps today's date,
    // 16:00:00.001 is 57600001 and moves the record to the next day.
    int64_t msOfDay =
        (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000 + nowMs % 1000;
    if (msOfDay > kCutOverMs) local = clock->LocalTime(seconds + kMsPerDay / 1000);
    return DateText(local);
}

std::string NckFileName(const std::string& mac, const std::string& userName,
                        const std::string& date) {
    return mac + "_" + userName + "_" + date + kNckSuffix;
}

std::string FormatNckRecord(const std::string& cuRef, const std::string& dateTime,
                            const std::string& pts, const std::string& xFileName,
                            const std::string& imei, const std::string& account) {
    return "CU_ref[ " + cuRef + " ]\tDate_Time[ " + dateTime + " ]\tPTS[ " + pts +
           " ]\tX_file_name[ " + xFileName + " ]\tIMEI[ " + imei + " ]\tlog_in_account[ " +
           account + " ]\r\n";
}

bool AppendNckBytes(const std::string& path, const uint8_t* bytes, size_t size,
                    std::string* cause, uint64_t* offset) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *cause = ErrnoText("open");
        return false;
    }
    bool ok = false;
    // The exclusive lock keeps the records of two tool processes apart.
    if (::flock(fd, LOCK_EX) != 0) {
        *cause = ErrnoText("flock");
    } else {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            *cause = ErrnoText("lseek");
        } else {
            ssize_t written = ::write(fd, bytes, size);
            if (written != static_cast<ssize_t>(size)) {
                *cause = written < 0 ? ErrnoText("write") : std::string("write: short write");
                // A record cut short would hide every later one from a reader.
                if (written > 0 && ::ftruncate(fd, end) != 0)
                    *cause += "; " + ErrnoText("ftruncate");
            } else if (::fsync(fd) != 0) {
                *cause = ErrnoText("fsync");
                if (::ftruncate(fd, end) != 0) *cause += "; " + ErrnoText("ftruncate");
            } else {
                ok = true;
                if (offset != nullptr) *offset = static_cast<uint64_t>(end);
            }
        }
        ::flock(fd, LOCK_UN);
    }
    if (::close(fd) != 0 && ok) {
        *cause = ErrnoText("close");
        ok = false;
    }
    return ok;
}

bool WriteNckRecord(LaneContext& lane) {
    const int n = lane.n;
    VComSlot& slot = g_VComX[n];
    const Platform& platform = ThePlatform();
    slot.strStatus.Set("Write NCK");
    LaneLog("Begin to Write NCK");

    std::lock_guard<std::mutex> lock(g_lockNck);

    int64_t nowMs = platform.clock->NowMs();
    std::tm local = platform.clock->LocalTime(nowMs / 1000);
    char dateTime[32];
    std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local);
    std::string date = NckRecordDate(nowMs);

    std::string userName = g.strUserName.Get();
    bool renamed = false;
    std::string safeUser = SafeFileNamePart(userName, &renamed);
    if (renamed)
        LaneLog("user name holds characters not allowed in a file name; they are written as '_'");
    std::string fileName = NckFileName(g_strMacAddress.Get(), safeUser, date);

    // The names of the set the lane installed: those of its pool entry.
    std::string xFileName;
    int32_t entry = slot.nHandleIndex;
    bool haveEntry = entry >= 0 && entry < kPoolSize;
    if (g.bUpdateFromFota != 0) {
        std::string secRo = haveEntry ? g_HandlePool[entry].strSecRO.Get() : slot.strSecRO.Get();
        LaneLog("g_VComX[n].strSecRO = %s", secRo.c_str());
        xFileName = secRo.size() > 6 ? secRo.substr(6) : std::string();
    } else {
        xFileName = haveEntry ? g_HandlePool[entry].strSecROName.Get() : slot.strSecROName.Get();
    }

    std::string folder = NckOutputFolder();
    std::string path = folder + "/" + fileName;
    std::string availableVer = slot.strAvailableVer.Get();
    LaneLog("str_file_path = %s", path.c_str());
    LaneLog("g_VComX[n].strAvailableVer = %s", availableVer.c_str());
    LaneLog("strIMEI = %s", lane.strImei.c_str());
    LaneLog("g.strUserName = %s", userName.c_str());

    std::string record = FormatNckRecord(slot.strCuRef.Get(), dateTime, availableVer, xFileName,
                                         lane.strImei, userName);
    LaneLog("NCKinfo format");

    uint64_t room = ScrambleRecordBound(record.size());
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]);
    std::string cause;
    uint64_t scrambledLen = 0;
    bool written = false;
    if (!buffer) {
        cause = "no memory for the scrambled record";
    } else {
        LaneLog("Begin to encrypt");
        int scrambled = ScrambleRecord(reinterpret_cast<const uint8_t*>(record.data()),
                                       record.size(), buffer.get(), &scrambledLen);
        LaneLog("End of encrypt");
        if (scrambled != 1) {
            cause = "the record could not be compressed";
        } else {
            // The folder may be missing on a fresh installation; a lost record
            // costs more than a created folder.
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            uint64_t offset = 0;
            written = AppendNckBytes(path, buffer.get(), scrambledLen, &cause, &offset);
            if (written) {
                lane.journal.bNckWritten = true;
                lane.journal.strNckFile = path;
                lane.journal.nNckOffset = static_cast<int64_t>(offset);
                LaneLog("End of open file");
                LaneLog("End of write file");
            }
        }
    }
    if (!written) {
        LaneLog("NCK record not written to %s: %s", path.c_str(), cause.c_str());
        platform.prompt->MessageBox("create NCK file failed", PromptIcon::None);
    }
    LaneLog("begin to unlock");
    return written;
}

bool UploadNckFiles() {
    const Platform& platform = ThePlatform();
    std::string folder = NckOutputFolder();
    std::string program = ToolFolder() + "/" + kUploadProgram;
    std::tm today = platform.clock->LocalTime(platform.clock->Now());
    // Year, month and day packed into one number that sorts by date: 31 December ends in 1231, and
    // 1 January of the next year is still larger because the year counts ten thousands.
    const int todayKey = (today.tm_year + 1900) * 10000 + (today.tm_mon + 1) * 100 + today.tm_mday;

    for (const std::string& name : platform.os->ListFolder(folder, kNckSuffix)) {
        int y = 0, m = 0, d = 0;
        // A name without a readable date belongs to no day and is left alone.
        if (!FileDate(name, &y, &m, &d)) continue;
        const int key = y * 10000 + m * 100 + d;
        bool fromTimer = g_bNckUploadFromTimer;
        // On a timer run a file must carry today's date; at page start it must be older than
        // today, which leaves out today's file and the one already begun for tomorrow.
        if (fromTimer ? key != todayKey : key >= todayKey) continue;
        if (fromTimer) platform.clock->SleepMs(kTimerUploadPauseMs);
        // Taken after the pause and per file, so the lock covers a single program start and not
        // the waiting.
        std::lock_guard<std::mutex> lock(g_lockNckUpload);
        // The program gets the bare file name, without the folder.
        if (!platform.os->StartProgram(program, {"qrncom", name})) return false;
        if (fromTimer) g_bNckUploadFromTimer = false;
    }
    return true;
}

bool CheckDailyNckUpload(const std::tm& now) {
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &now);
    // Matches during one second only, so the timer has to call at least once within it; a first
    // call at 16:00:01 starts nothing.
    if (std::strstr(text, "16:00:00") == nullptr || g_bNckDailyDone) return false;
    // Set before the upload, so further ticks in the same second return at once. A failed start
    // also uses up the run's single attempt.
    g_bNckDailyDone = true;
    g_bNckUploadFromTimer = true;
    bool started = UploadNckFiles();
    g_bNckUploadFromTimer = false;  // also when no file of today was listed
    if (!started) {
        ThePlatform().prompt->MessageBox("Upload NCK failed,please check your net work",
                                         PromptIcon::None);
    }
    return true;
}

}  // namespace pelmo
