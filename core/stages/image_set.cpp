#include "core/stages/image_set.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/formats/package_manifest.h"
#include "core/formats/scrambled_file.h"
#include "core/formats/signature_check.h"
#include "core/lane/flash_callbacks.h"
#include "core/lane/lane_context.h"
#include "core/lane/product_constants.h"
#include "core/lane/product_table.h"
#include "core/network/fota_routines.h"
#include "core/platform_api/platform.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr int kStatusStopped = 10002;
constexpr int kStatusNoScatter = 10011;
constexpr int kStatusNoScatterForNewCuRef = 10033;
constexpr int kStatusDbUnreadable = 10043;
constexpr int kStatusPersoUnreadable = 10044;
constexpr int kStatusPoolTimeout = 10045;
constexpr int kStatusRootedRefused = 10046;
constexpr int kStatusOutOfMemory = 1012;
// The flash library's codes for a local file, and a scatter file, that
// cannot be opened.
constexpr int kStatusImageUnreadable = 4038;
constexpr int kStatusScatterUnreadable = 5044;
constexpr int64_t kFindHandlePauseMs = 15000;
constexpr int64_t kPoolPollMs = 1000;
constexpr int64_t kLoadedPauseMs = 500;
constexpr uint32_t kCustpack1Attribute = 8;
constexpr uint32_t kMarkerOffset = 256;
constexpr size_t kSha256Bytes = 32;

constexpr const char* kDbFailedText = "Read DB file failed!\r\nMay be it is wrecked or not exist!";
constexpr const char* kRootingQuestion =
    "Rooting!\n\nThe phone is rooted, Do you want to continue to download?";

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct RegionRule {
    const char* name;
    ImageField field;
    const char* loadingText;  // null: no text
    const char* failedText;
    int32_t progress;  // -1: unchanged
};

// Regions the loader gives files to, with their texts and progress values.
constexpr RegionRule kRegionRules[] = {
    {"PRELOADER", ImageField::kPreloader, "Loading Preloader file from server...",
     "Loading Preloader file...failed", 10},
    {"DSP_BL", ImageField::kDspBl, "Loading DSP BL file from server...",
     "Loading DSP BL file...failed", 12},
    {"MBR", ImageField::kMbr, "Loading MBR file from server...", "Loading MBR file...failed", 13},
    {"EBR1", ImageField::kEbr1, "Loading EBR1 file from server...", "Loading EBR1 file...failed",
     14},
    {"UBOOT", ImageField::kUboot, "Loading UBoot file from server...",
     "Loading UBoot file...failed", 15},
    {"BOOTIMG", ImageField::kBootimg, "Loading Bootimg file from server...",
     "Loading Bootimg file...failed", 18},
    {"RECOVERY", ImageField::kRecovery, "Loading Recovery file from server...",
     "Loading Recovery file...failed", 20},
    {"SEC_RO", ImageField::kSecRO, "Loading SecureRO file from server...",
     "Loading SecureRO file...failed", 23},
    {"LOGO", ImageField::kLogo, "Loading Logo file from server...", "Loading Logo file...failed",
     25},
    {"EBR2", ImageField::kEbr2, "Loading EBR2 file from server...", "Loading EBR2 file...failed",
     30},
    {"ANDROID", ImageField::kAndroid, "Loading Android file...(big file please wait)",
     "Loading Android file...failed", 50},
    {"EBR3", ImageField::kEbr3, "Loading EBR3 file from server...", "Loading EBR3 file...failed",
     51},
    {"MOBILE_INFO", ImageField::kMobileInfo, "Loading MOBILE INFO file from server...",
     "Loading MOBILE INFO file...failed", 52},
    {"EBR4", ImageField::kEbr4, "Loading EBR4 file from server...", "Loading EBR4 file...failed",
     53},
    {"CUSTPACK", ImageField::kCustpack, "Loading CustPack file...(big file please wait)",
     "Loading CustPack file...failed", 58},
    {"CUSTPACK1", ImageField::kCustpack, "Loading CustPack file...(big file please wait)",
     "Loading CustPack file...failed", 58},
    {"CACHE", ImageField::kCache, "Loading Cache file from server...",
     "Loading Cache file...failed", 58},
    {"USRDATA", ImageField::kUsrdata, "Loading USRDATA file from server...",
     "Loading USRDATA file...failed", 59},
    {"USERDATA", ImageField::kUsrdata, "Loading USRDATA file from server...",
     "Loading USRDATA file...failed", 59},
    {"FAT", ImageField::kFat, "Loading FAT file from server...", "Loading FAT file...failed", -1},
};

// The loading failure text of the first region that takes a field's file.
const char* FailedTextOfField(ImageField field) {
    for (const RegionRule& rule : kRegionRules) {
        if (rule.field == field) return rule.failedText;
    }
    return nullptr;
}

const RegionRule* RuleOfRegion(const char* name) {
    for (const RegionRule& rule : kRegionRules) {
        if (std::strcmp(rule.name, name) == 0) return &rule;
    }
    return nullptr;
}

const char* ChipName(int32_t chipCode) {
    switch (chipCode) {
        case 2:
            return "MT6573";
        case 3:
            return "MT6575";
        case 4:
            return "MT6577";
        case 5:
            return "MT6589";
        default:
            return nullptr;
    }
}

// Empties the slot's image fields, so that a package without some image
// never inherits the file of an earlier run's package.
void ClearSlotImages(Lane& slot) {
    ClearSlotImageFiles(slot);
    slot.strSecROName.Clear();
    slot.strCfgFile.Clear();
}

// Reads CommercialDB.cfg; null (status text set) when unreadable, empty or
// refused by the package's manifest.
std::unique_ptr<uint8_t[]> ReadCommercialDb(Lane& slot, const PackageManifest& manifest,
                                            size_t* length) {
    std::unique_ptr<uint8_t[]> db = ReadCheckedScrambledFile(manifest, CommercialDbPath(), length);
    if (!db || *length == 0) {
        slot.strStatus.Set(kDbFailedText);
        return nullptr;
    }
    return db;
}

std::string LastThree(const std::string& token) {
    return token.size() > 3 ? token.substr(token.size() - 3) : token;
}

// A file line of the package listing: what its name says it is.
struct PackageFileLine {
    enum class Kind { kScatter, kConfig, kImage, kOther };
    Kind kind = Kind::kOther;
    std::string name;                      // the file's name
    ImageField field = ImageField::kNone;  // kImage: by the first letter
};

PackageFileLine ClassifyFileLine(const std::string& line) {
    PackageFileLine file;
    file.name = FileListName(line);
    std::string kind = Lower(line);
    if (kind.find(".sca") != std::string::npos) {
        file.kind = PackageFileLine::Kind::kScatter;
    } else if (kind.find(".cfg") != std::string::npos) {
        file.kind = PackageFileLine::Kind::kConfig;
    } else if (kind.find(".mbn") != std::string::npos) {
        file.kind = PackageFileLine::Kind::kImage;
        file.field = ImageFieldOfLetter(line.empty() ? '\0' : line[0]);
    }
    return file;
}

// The version part of a package's images: the CUSTPACK file's, else that of
// a SEC_RO file listed before any CUSTPACK.
class VersionPartChoice {
  public:
    void Note(const PackageFileLine& file) {
        if (file.field == ImageField::kCustpack) {
            m_part = VersionPartOfName(file.name);
            m_seenCustpack = true;
        } else if (file.field == ImageField::kSecRO && !m_seenCustpack) {
            m_part = VersionPartOfName(file.name);
        }
    }
    const std::string& Part() const { return m_part; }

  private:
    std::string m_part;
    bool m_seenCustpack = false;
};

// The local package walk of an Upgrade: fills the slot's image fields,
// pImageBuf and the entry's record and available version.
int ReadLocalPackage(LaneContext& lane, int index) {
    Lane& slot = lane.Row();
    HandlePoolEntry& entry = ThePool()[index];
    const PackageManifest manifest = OpenLanePackageManifest();
    size_t length = 0;
    std::unique_ptr<uint8_t[]> db = ReadCommercialDb(slot, manifest, &length);
    if (!db) return kStatusDbUnreadable;

    ClearSlotImages(slot);
    std::string cuRef = slot.strCuRef.Get();
    PackageListing listing =
        WalkCommercialDb(std::string_view(reinterpret_cast<const char*>(db.get()), length), cuRef);
    if (listing.bRecordFound) entry.strDbRecord.Set(listing.strDbRecord);
    std::string available = listing.bPackageFound ? LastThree(listing.strPackageToken) : "";

    VersionPartChoice versionPart;
    for (const std::string& line : listing.fileLines) {
        PackageFileLine file = ClassifyFileLine(line);
        switch (file.kind) {
            case PackageFileLine::Kind::kScatter:
                if (!CheckLanePackageFile(manifest, PackageDataPath(file.name)))
                    return kStatusScatterUnreadable;
                slot.strScatter.Set(PackageDataPath(file.name));
                break;
            case PackageFileLine::Kind::kConfig:
                slot.strCfgFile.Set(PackageDataPath(file.name));
                ThePlatform().prompt->MessageBox("sp version not support yet.", PromptIcon::None);
                slot.strCfgFile.Clear();
                break;
            case PackageFileLine::Kind::kImage:
                if (file.field == ImageField::kSecRO) {
                    delete[] slot.pImageBuf;
                    slot.pImageBuf = nullptr;
                    slot.nImageBufLen = 0;
                    size_t persoLen = 0;
                    std::unique_ptr<uint8_t[]> perso =
                        ReadCheckedScrambledFile(manifest, PackageDataPath(file.name), &persoLen);
                    if (!perso || persoLen > UINT32_MAX) return kStatusPersoUnreadable;
                    slot.pImageBuf = perso.release();
                    slot.nImageBufLen = static_cast<uint32_t>(persoLen);
                    slot.strSecROName.Set(file.name);
                } else if (SharedText* text = SlotImageText(slot, file.field)) {
                    if (!CheckLanePackageFile(manifest, PackageDataPath(file.name))) {
                        // As the flash library reports a region file it cannot open.
                        if (const char* failed = FailedTextOfField(file.field))
                            slot.strStatus.Set(failed);
                        return kStatusImageUnreadable;
                    }
                    text->Set(PackageDataPath(file.name));
                }
                versionPart.Note(file);
                break;
            case PackageFileLine::Kind::kOther:
                break;
        }
    }
    if (slot.strScatter.Empty()) {
        return TheSettings().bChangeCuRef != 0 ? kStatusNoScatterForNewCuRef : kStatusNoScatter;
    }
    available += Upper(versionPart.Part());
    slot.strAvailableVer.Set(available);
    entry.strAvailableVer.Set(available);
    return 0;
}

// The file given to the SEC_RO region, or empty when the region is skipped.
std::string SecRoFile(const Lane& slot) {
    if (TheSettings().bUpdateFromFota != 0) return slot.strSecRO.Get();
    // The decoded X file of the local package reaches the library through
    // the remote-file callbacks of this lane's download handle.
    if (slot.pImageBuf != nullptr && !slot.strSecROName.Empty()) return kSecRoPlaceholderUrl;
    return std::string();
}

// Loads the slot's image set into its own download handle; the entry is
// in state 1 and owned by the lane. 0, or the status after which the entry
// went back to 0.
int LoadDownloadHandle(LaneContext& lane, int index) {
    Lane& slot = lane.Row();
    HandlePoolEntry& entry = ThePool()[index];
    const ProductRecord& product = lane.Product();
    FlashLibrary* flash = ThePlatform().flash;
    FtlDownloadHandle dl = lane.Row().hDownload;

    flash->FTL_SetRegionAttribute(dl, "CUSTPACK1", kCustpack1Attribute);
    flash->FTL_ApplyRegionAttributes(dl);
    if (const char* chip = ChipName(product.nChipCode)) {
        std::string scatter = slot.strScatter.Get();
        int status = flash->FTL_LoadScatter(dl, scatter.c_str(), chip);
        if (status != 0) {
            ThePool().GiveUp(index);
            return status;
        }
    }
    entry.strScatter.Set(slot.strScatter.Get());
    slot.strScatter.Clear();

    int loaded = 0;
    uint32_t count = 0;
    RegionInfo regions[kMaxRegions];
    if (flash->FTL_GetRegionCount(dl, &count) == 0 &&
        flash->FTL_GetAllRegionInfo(dl, regions, kMaxRegions, &count) == 0) {
        count = std::min<uint32_t>(count, kMaxRegions);
        for (uint32_t i = 0; i < count; ++i) {
            regions[i].strName[kMaxRegionName - 1] = '\0';
            const char* name = regions[i].strName;
            if (std::strcmp(name, "PRO_INFO") == 0) {
                flash->FTL_EnableRegion(dl, i, 0);
                slot.nProgress = kProgressImagesSet;
                continue;
            }
            const RegionRule* rule = RuleOfRegion(name);
            if (rule == nullptr) continue;
            std::string file;
            if (rule->field == ImageField::kSecRO) {
                file = SecRoFile(slot);
                if (file.empty()) {
                    slot.strStatus.Set("Skip DownLoad SecureRO file");
                    flash->FTL_EnableRegion(dl, i, 0);
                    slot.nProgress = rule->progress;
                    continue;
                }
            } else {
                file = SlotImageText(slot, rule->field)->Get();
            }
            slot.strStatus.Set(rule->loadingText);
            int status = flash->FTL_SetRegionFile(dl, i, file.c_str());
            if (status != 0) {
                flash->FTL_EnableRegion(dl, i, 0);
                slot.strStatus.Set(rule->failedText);
                ThePool().GiveUp(index);
                return status;
            }
            flash->FTL_EnableRegion(dl, i, 1);
            ++loaded;
            if (rule->field == ImageField::kAndroid) {
                slot.strStatus.Set("Load Android file finished...(big file please wait)");
            }
            if (rule->progress >= 0) slot.nProgress = rule->progress;
        }
    }
    LaneLog("%d files are loaded into dl handle", loaded);

    if (product.nChipCode == 2 || product.nStorageKind != 1) {
        int status = flash->FTL_FinalizeDownloadHandle(dl, 0);
        if (status != 0) {
            ThePool().GiveUp(index);
            return status;
        }
    }
    ThePool().MarkLoaded(index);
    ThePlatform().clock->SleepMs(kLoadedPauseMs);
    return 0;
}

// Fetches the set of the lane's reference and loads it; the entry is in
// state 1 and owned by the lane.
int FetchAndLoad(LaneContext& lane, int index) {
    Lane& slot = lane.Row();
    HandlePoolEntry& entry = ThePool()[index];
    int status = 0;
    if (TheSettings().bUpdateFromFota != 0) {
        std::string cuRef = slot.strCuRef.Get();
        status = DownloadFromFota(cuRef.c_str(), lane.n, lane.strVersionKey.c_str(),
                                  lane.strImei.c_str());
    } else {
        status = ReadLocalPackage(lane, index);
    }
    if (status != 0) {
        ThePool().GiveUp(index);
        return status;
    }
    // Every lane that uses the entry writes these names into its handset.
    entry.strAndroid.Set(slot.strAndroid.Get());
    entry.strCustpack.Set(slot.strCustpack.Get());
    entry.strSecRO.Set(slot.strSecRO.Get());
    entry.strSecROName.Set(slot.strSecROName.Get());
    entry.strLogo.Set(slot.strLogo.Get());
    return LoadDownloadHandle(lane, index);
}

// True when a busy lane other than n holds pool entry `index`.
bool HeldByOtherLane(int n, int index, int count) {
    for (int s = 0; s < count && s < TheSlots().Size(); ++s) {
        if (s != n && LaneAt(s).bBusy == 1 && LaneAt(s).nHandleIndex == index) return true;
    }
    return false;
}

// Claims entry `index` for loading by lane n. Caller holds the pool's mutex.
void ClaimEntry(int n, int index, const std::string& cuRef) {
    ThePool().Claim(index, n, cuRef, LaneAt(n).strPoolTag.Get());
    LaneAt(n).nHandleIndex = index;
}

enum class Choice { kMatched, kClaimed };

// Picks the lane's entry and stores it in nHandleIndex. The compare, the
// claim of a new entry and nHandleIndex change under one lock, so lanes
// with the same reference started together share one entry.
Choice ChoosePoolEntry(int n, const std::string& cuRef, int* index) {
    Lane& slot = LaneAt(n);
    int count = std::clamp<int>(TheSlots().nPortCount, 1, TheSlots().Size());
    if (ThePool().TakeFirstUse()) {
        std::lock_guard<std::mutex> lock(ThePool().Mutex());
        *index = 0;
        slot.nHandleIndex = 0;
        // Claimed under the same lock: a lane of the same reference started
        // a moment later must find the entry and wait, not load its own.
        if (IsClaimable(ThePool().State(0))) {
            ClaimEntry(n, 0, cuRef);
            return Choice::kClaimed;
        }
        return Choice::kMatched;  // taken by state below
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(ThePool().Mutex());
            for (int i = 0; i < count; ++i) {
                if (ThePool()[i].strCuRef.Get() == cuRef) {
                    *index = i;
                    slot.nHandleIndex = i;
                    return Choice::kMatched;
                }
            }
        }
        int free = FindFreeHandle(n);
        if (free < 0 || free >= TheSlots().Size()) free = 0;
        std::lock_guard<std::mutex> lock(ThePool().Mutex());
        // Another lane may have taken the reference or this entry meanwhile.
        for (int i = 0; i < count; ++i) {
            if (ThePool()[i].strCuRef.Get() == cuRef) {
                *index = i;
                slot.nHandleIndex = i;
                return Choice::kMatched;
            }
        }
        if (ThePool().State(free) != PoolState::kLoading && !HeldByOtherLane(n, free, count)) {
            ClaimEntry(n, free, cuRef);
            *index = free;
            return Choice::kClaimed;
        }
    }
}

}  // namespace

std::string CommercialDbPath() {
    return g_strToolRoot + "bin/configuration/CommercialDB.cfg";
}

std::string PackageDataPath(const std::string& name) {
    return g_strToolRoot + "bin/data/" + name;
}

int LookUpLocalVersion(int n) {
    Lane& slot = LaneAt(n);
    size_t length = 0;
    std::unique_ptr<uint8_t[]> db = ReadCommercialDb(slot, OpenLanePackageManifest(), &length);
    if (!db) return kStatusDbUnreadable;
    PackageListing listing = WalkCommercialDb(
        std::string_view(reinterpret_cast<const char*>(db.get()), length), slot.strCuRef.Get());
    VersionPartChoice versionPart;
    for (const std::string& line : listing.fileLines) {
        PackageFileLine file = ClassifyFileLine(line);
        if (file.kind == PackageFileLine::Kind::kScatter) {
            slot.strScatter.Set(PackageDataPath(file.name));
        } else if (file.kind == PackageFileLine::Kind::kConfig) {
            slot.strCfgFile.Set(PackageDataPath(file.name));
        } else if (file.kind == PackageFileLine::Kind::kImage) {
            versionPart.Note(file);
        }
    }
    if (listing.bPackageFound) {
        slot.strAvailableVer.Set(LastThree(listing.strPackageToken) + Upper(versionPart.Part()));
    }
    return 0;
}

int FindFreeHandle(int n) {
    Lane& slot = LaneAt(n);
    ImageSetPool& pool = ThePool();
    const int count = std::min<int>(TheSlots().nPortCount, TheSlots().Size());
    if (count == 1) return 0;
    slot.strStatus.Set("Waiting and finding free handle.");
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(pool.Mutex());
            bool noted[kPoolCapacity] = {};
            bool anyNoted = false;
            for (int s = 0; s < count; ++s) {
                if (s == n || LaneAt(s).bBusy != 1) continue;
                int32_t held = LaneAt(s).nHandleIndex;
                if (held >= 0 && held < kPoolCapacity) {
                    noted[held] = true;
                    anyNoted = true;
                }
            }
            if (!anyNoted) {
                for (int j = 0; j < count; ++j) {
                    if (j != n && pool[j].nDlHandle == n) pool.Empty(j);
                }
                return n;
            }
            // A running lane still flashes from a set this lane loaded into its
            // own download handle: no further lane may take that entry, and
            // this lane must not reload the handle until that lane is done.
            bool ownInUse = false;
            for (int j = 0; j < kPoolCapacity; ++j) {
                if (noted[j] && pool[j].nDlHandle == n) {
                    pool.Empty(j);
                    ownInUse = true;
                }
            }
            if (!ownInUse) {
                int pick = count - 1;
                for (int i = 0; i < count; ++i) {
                    if (!noted[i]) {
                        pick = i;
                        break;
                    }
                }
                for (int j = 0; j < count; ++j) {
                    if (j != pick && pool[j].nDlHandle == n) pool.Empty(j);
                }
                return pick;
            }
        }
        ThePlatform().clock->SleepMs(kFindHandlePauseMs);
    }
}

int LoadImageSet(LaneContext& lane) {
    const int n = lane.n;
    Lane& slot = lane.Row();
    const ProductRecord& product = lane.Product();
    const std::string cuRef = slot.strCuRef.Get();
    int index = 0;
    for (;;) {
        Choice choice = ChoosePoolEntry(n, cuRef, &index);
        HandlePoolEntry& entry = ThePool()[index];
        bool claimed = choice == Choice::kClaimed;
        PoolState state = PoolState::kFree;
        for (;;) {
            if (!claimed) {
                std::lock_guard<std::mutex> lock(ThePool().Mutex());
                state = entry.State();
                if (IsClaimable(state)) {
                    ClaimEntry(n, index, cuRef);
                    claimed = true;
                }
            }
            if (claimed) {
                int status = FetchAndLoad(lane, index);
                if (status != 0) return status;
                state = PoolState::kLoaded;
                break;
            }
            if (state == PoolState::kLoaded) break;
            slot.strStatus.Set("Waiting for resources handle ready.");
            int polls = 0;
            while (entry.State() == PoolState::kLoading) {
                // The slot was reset by Stop: nobody waits for this lane any more.
                if (slot.nStopSignal == STOP_SIGNAL) return kStatusStopped;
                if (polls == kPoolWaitPolls) {
                    slot.strStatus.Set("Waiting for resources handle ready timeout.");
                    return kStatusPoolTimeout;
                }
                // A poll ends as soon as the loading lane is done or gives up,
                // so every lane sharing the set goes on at the same moment.
                ThePlatform().clock->SleepMsUntil(kPoolPollMs, [&] {
                    return entry.State() != PoolState::kLoading || slot.nStopSignal == STOP_SIGNAL;
                });
                ++polls;
            }
        }
        // An entry given up by its loader may since hold another reference's
        // set: such a set must never reach this handset.
        if (entry.strCuRef.Get() == cuRef) break;
    }

    HandlePoolEntry& entry = ThePool()[index];
    slot.strAvailableVer.Set(entry.strAvailableVer.Get());
    lane.nDlHandle = entry.nDlHandle;
    if (!TheSlots().Holds(lane.nDlHandle)) lane.nDlHandle = n;
    lane.hDownload = LaneAt(lane.nDlHandle).hDownload;
    LaneLog("Use DL handle %d", lane.nDlHandle);

    if (product.bRootCheck == 1 && !lane.bRooted && cuRef != kRootCheckExemptCuRef) {
        int marks = CheckImageMarkers(lane);
        if (marks != 0 && !ThePlatform().prompt->AskYesNo(kRootingQuestion)) {
            if (marks == 1) LaneLog("image check failed");
            return kStatusRootedRefused;
        }
    }
    return 0;
}

int OnRegionWritten(void* context, const char* regionName, const char* file,
                    const uint8_t* sha256) {
    const LaneContext* lane = static_cast<const LaneContext*>(context);
    if (lane == nullptr || !TheSlots().Holds(lane->n) || regionName == nullptr || file == nullptr ||
        sha256 == nullptr)
        return 0;
    // Only files a lane checked against a trusted manifest have a digest.
    const std::string listed = CheckedDigestOf(file);
    const std::string found = LowerHex(sha256, kSha256Bytes);
    if (listed.empty() || listed == found) return 0;
    const std::string name = ManifestNameOfPath(g_strToolRoot, file);
    LaneLog("package file refused: %s: changed after it was checked; listed %s, found %s",
            name.empty() ? file : name.c_str(), listed.c_str(), found.c_str());
    if (const RegionRule* rule = RuleOfRegion(regionName))
        lane->Row().strStatus.Set(rule->failedText);
    return kStatusImageUnreadable;
}

int PrepareReadbackRecord(LaneContext& lane) {
    FlashLibrary* flash = ThePlatform().flash;
    const FtlReadbackHandle rb = lane.Row().hReadback;
    ReadbackArg* record = &lane.readbackArg;
    lane.nReadbackResult = 0;
    record->pContext = &lane;
    record->nStorageKind = static_cast<uint32_t>(lane.Product().nStorageKind);
    record->hReadback = rb;
    record->nReserved = 0;
    record->pfnReadbackInit = OnReadbackInit;
    record->pfnReadbackProgress = OnReadbackProgress;

    uint32_t count = 0;
    int status = flash->FTL_GetReadbackItemCount(rb, &count);
    if (status != 0) return status;
    std::unique_ptr<ReadbackItemInfo[]> items(new (std::nothrow)
                                                  ReadbackItemInfo[count ? count : 1]);
    if (!items) return kStatusOutOfMemory;
    status = flash->FTL_GetReadbackItems(rb, items.get(), count);
    if (status != 0) return status;
    for (uint32_t i = 0; i < count; ++i) {
        status = flash->FTL_SetReadbackItemParamB(rb, i, 0);
        if (status != 0) return status;
    }
    return 0;
}

int CheckImageMarkers(LaneContext& lane) {
    FlashLibrary* flash = ThePlatform().flash;
    static constexpr const char* kProbeRegions[kProbeCount] = {"UBOOT", "BOOTIMG", "ANDROID",
                                                               "MBR"};
    uint64_t begin[kProbeCount] = {};
    uint32_t count = 0;
    int status = flash->FTL_GetRegionCount(lane.hDownload, &count);
    if (status != 0) return status;
    for (uint32_t i = 0; i < count; ++i) {
        RegionInfo info;
        status = flash->FTL_GetRegionInfo(lane.hDownload, i, &info);
        if (status != 0) return status;
        info.strName[kMaxRegionName - 1] = '\0';
        for (int p = 0; p < kProbeCount; ++p) {
            if (std::strcmp(info.strName, kProbeRegions[p]) == 0) begin[p] = info.nBeginAddr;
        }
    }
    FtlReadbackHandle rb = lane.Row().hReadback;
    for (int p = 0; p < kProbeCount; ++p) {
        std::memset(lane.markerProbes[p], 0, kMarkerProbeLen);
        status = flash->FTL_AppendReadbackItem(
            rb, static_cast<uint32_t>(begin[p]), static_cast<uint32_t>(begin[p] >> 32),
            kMarkerProbeLen, lane.markerProbes[p], kMarkerProbeLen);
        if (status != 0) return status;
    }
    status = flash->FTL_Readback(lane.Row().hConnection, &lane.readbackArg, &lane.nReadbackResult);
    if (status != 0) return status;

    const uint8_t* marker = reinterpret_cast<const uint8_t*>(kRootingMarker);
    auto markerAt = [&](int probe, uint32_t offset) {
        return std::memcmp(lane.markerProbes[probe] + offset, marker, kRootingMarkerLen) == 0;
    };
    if (!markerAt(kProbeUboot, kMarkerOffset) || !markerAt(kProbeBootimg, kMarkerOffset)) return 1;
    for (uint32_t offset = 0; offset < kMarkerOffset; ++offset) {
        if (markerAt(kProbeAndroid, offset)) return 0;
    }
    return 1;
}

}  // namespace pelmo
