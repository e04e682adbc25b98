#include "core/formats/nck_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "core/formats/scrambled_file.h"
#include "core/lane/lane_context.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/settings/mac_address.h"
#include "core/settings/private_file.h"
#include "core/settings/settings.h"

namespace pelmo {

std::atomic<bool> g_bNckDailyDone{false};
std::atomic<bool> g_bNckUploadFromTimer{false};

namespace {

constexpr int64_t kMsPerDay = 24LL * 3600 * 1000;
constexpr int64_t kCutOverMs = 16LL * 3600 * 1000;  // 16:00:00.000
constexpr int64_t kTimerUploadPauseMs = 100;
constexpr const char* kNckSuffix = ".nck";
constexpr const char* kUploadProgram = "UpLoad";

std::string ToolFolder() {
    const std::string& tool = TheSettings().strToolPath;
    size_t slash = tool.rfind('/');
    return slash == std::string::npos ? std::string() : tool.substr(0, slash);
}

std::string DateText(const std::tm& t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Year, month and day of the last "_"-separated part of an NCK file name.
bool FileDate(const std::string& name, int* y, int* m, int* d) {
    std::string stem = name;
    size_t suffix = stem.rfind(kNckSuffix);
    if (suffix != std::string::npos) stem.resize(suffix);
    size_t underscore = stem.rfind('_');
    std::string date = underscore == std::string::npos ? stem : stem.substr(underscore + 1);
    char rest = 0;
    return std::sscanf(date.c_str(), "%d-%d-%d%c", y, m, d, &rest) == 3;
}

// Saves `tail` into a new "<path>.torn-<time>" file; its name, or empty with
// *cause set.
std::string SaveTornTail(const std::string& path, const uint8_t* tail, size_t size,
                         std::string* cause) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = path + ".torn-" + stamp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        int out = OpenPrivateFile(name, O_WRONLY | O_EXCL);
        if (out < 0) {
            if (errno == EEXIST) continue;
            *cause = ErrnoText("open torn tail file");
            return std::string();
        }
        bool saved = WriteAllToFd(out, tail, size) && ::fsync(out) == 0;
        if (!saved) *cause = ErrnoText("write torn tail file");
        if (::close(out) != 0 && saved) {
            *cause = ErrnoText("close torn tail file");
            saved = false;
        }
        if (!saved) {
            ::unlink(name.c_str());
            return std::string();
        }
        return name;
    }
    *cause = "no free name for the torn tail file";
    return std::string();
}

// A file that ends inside a record would hide every record appended after
// it from a reader that stops there: the torn bytes go to a file of their
// own (nothing is lost) and the file is cut back to its last whole record.
// False only when the file cannot be read; a tail that cannot be moved
// stays where it is (the reader steps over it).
bool CutTornTail(int fd, const std::string& path, std::string* cause, std::string* repair) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *cause = ErrnoText("fstat");
        return false;
    }
    if (st.st_size == 0) return true;
    std::vector<uint8_t> content;
    try {
        content.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        *cause = "no memory to check the file's last record";
        return false;
    }
    size_t have = 0;
    while (have < content.size()) {
        ssize_t n =
            ::pread(fd, content.data() + have, content.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *cause = ErrnoText("read");
            return false;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    content.resize(have);
    NckContent records = DecodeNckRecords(content.data(), content.size());
    if (records.nStatus == NckStatus::kNoMemory) {
        *cause = "no memory to check the file's last record";
        return false;
    }
    if (records.nWholeEnd >= content.size()) return true;
    const uint64_t whole = records.nWholeEnd;
    const size_t tornLen = content.size() - static_cast<size_t>(whole);
    std::string why;
    std::string saved = SaveTornTail(path, content.data() + whole, tornLen, &why);
    if (saved.empty()) {
        if (repair != nullptr)
            *repair = "the file ends in " + std::to_string(tornLen) +
                      " bytes that are not a record, left in place: " + why;
        return true;
    }
    if (::ftruncate(fd, static_cast<off_t>(whole)) != 0 || ::fsync(fd) != 0) {
        if (repair != nullptr)
            *repair = "torn tail copied to " + saved + " but not cut: " + ErrnoText("ftruncate");
        return true;
    }
    if (repair != nullptr)
        *repair = std::to_string(tornLen) + " torn bytes at " + std::to_string(whole) +
                  " moved to " + saved;
    return true;
}

}  // namespace

std::string NckOutputFolder() {
    return ToolFolder() + "/../output";
}

std::string SafeFileNamePart(const std::string& text, bool* changed) {
    std::string safe = text;
    bool replaced = false;
    for (size_t i = 0; i < safe.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(safe[i]);
        if (c == '/' || c < 0x20 || c == 0x7F) {
            safe[i] = '_';
            replaced = true;
        }
    }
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

bool AppendNckBytes(const std::string& path, const uint8_t* bytes, size_t size, std::string* cause,
                    uint64_t* offset, std::string* repair) {
    int fd = OpenPrivateFile(path, O_RDWR);  // records hold IMEIs and user names
    if (fd < 0) {
        *cause = ErrnoText("open");
        return false;
    }
    bool ok = false;
    // The exclusive lock keeps the records of two tool processes apart.
    if (::flock(fd, LOCK_EX) != 0) {
        *cause = ErrnoText("flock");
    } else if (!CutTornTail(fd, path, cause, repair)) {
        // The file could not be read: appending blind could bury the record.
    } else {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            *cause = ErrnoText("lseek");
        } else {
            // The rest of a short write is tried again, so that a full disk
            // is reported as such.
            if (!WriteAllToFd(fd, bytes, size)) {
                *cause = ErrnoText("write");
                // A record cut short would hide every later one from a reader.
                if (::ftruncate(fd, end) != 0) *cause += "; " + ErrnoText("ftruncate");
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
    Lane& slot = lane.Row();
    const Platform& platform = ThePlatform();
    slot.strStatus.Set("Write NCK");
    LaneLog("Begin to Write NCK");

    std::lock_guard<std::mutex> lock(g_lockNck);

    int64_t nowMs = platform.clock->NowMs();
    std::tm local = platform.clock->LocalTime(nowMs / 1000);
    char dateTime[32];
    std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local);
    std::string date = NckRecordDate(nowMs);

    std::string userName = TheSettings().strUserName.Get();
    bool renamed = false;
    std::string safeUser = SafeFileNamePart(userName, &renamed);
    if (renamed)
        LaneLog("user name holds characters not allowed in a file name; they are written as '_'");
    std::string fileName = NckFileName(g_strMacAddress.Get(), safeUser, date);

    // The names of the set the lane installed: those of its pool entry.
    std::string xFileName;
    int32_t entry = slot.nHandleIndex;
    bool haveEntry = entry >= 0 && entry < kPoolCapacity;
    if (TheSettings().bUpdateFromFota != 0) {
        std::string secRo = haveEntry ? ThePool()[entry].strSecRO.Get() : slot.strSecRO.Get();
        LaneLog("lane.Row().strSecRO = %s", secRo.c_str());
        xFileName = secRo.size() > 6 ? secRo.substr(6) : std::string();
    } else {
        xFileName = haveEntry ? ThePool()[entry].strSecROName.Get() : slot.strSecROName.Get();
    }

    std::string folder = NckOutputFolder();
    std::string path = folder + "/" + fileName;
    std::string availableVer = slot.strAvailableVer.Get();
    LaneLog("str_file_path = %s", path.c_str());
    LaneLog("lane.Row().strAvailableVer = %s", availableVer.c_str());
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
            MakePrivateFolders(folder);
            uint64_t offset = 0;
            std::string repair;
            written = AppendNckBytes(path, buffer.get(), scrambledLen, &cause, &offset, &repair);
            if (!repair.empty()) LaneLog("NCK file %s: %s", path.c_str(), repair.c_str());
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
    const int todayKey = (today.tm_year + 1900) * 10000 + (today.tm_mon + 1) * 100 + today.tm_mday;

    for (const std::string& name : platform.os->ListFolder(folder, kNckSuffix)) {
        int y = 0, m = 0, d = 0;
        // A name without a readable date belongs to no day and is left alone.
        if (!FileDate(name, &y, &m, &d)) continue;
        const int key = y * 10000 + m * 100 + d;
        bool fromTimer = g_bNckUploadFromTimer;
        if (fromTimer ? key != todayKey : key >= todayKey) continue;
        if (fromTimer) platform.clock->SleepMs(kTimerUploadPauseMs);
        std::lock_guard<std::mutex> lock(g_lockNckUpload);
        if (!platform.os->StartProgram(program, {"qrncom", name})) return false;
        if (fromTimer) g_bNckUploadFromTimer = false;
    }
    return true;
}

bool CheckDailyNckUpload(const std::tm& now) {
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &now);
    if (std::strstr(text, "16:00:00") == nullptr || g_bNckDailyDone) return false;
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
