// A download handle: the region table of a scatter file, the data bound to
// each region and the attributes set by name.
//
// Lanes that download from one loaded handle at the same time only take a
// snapshot of it (DownloadPlan) under a shared lock; region data is
// immutable and shared, so a later change of the handle never reaches a
// download in progress.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/platform_api/flash_library.h"
#include "platform/flashlib/region_image.h"

namespace pelmo::flashlib {

// Region attribute bits (FTL_SetRegionAttribute). 8: the region is
// optional; an enabled region with this bit may be left without data and
// is then skipped by finalize and download.
constexpr uint32_t kRegionAttributeOptional = 8;

struct PlannedRegion {
    std::string name;
    uint64_t begin = 0;
    bool bootloader = false;  // PRELOADER and DSP_BL: the bootloader callbacks report it
    std::shared_ptr<const RegionImage> image;
};

// What one FTL_Download writes, in table order.
struct DownloadPlan {
    std::vector<PlannedRegion> regions;
    uint64_t totalBytes = 0;
};

struct RemoteFileCallbacks {
    RemoteFileLengthCallback length = nullptr;
    RemoteFileReadCallback read = nullptr;
    RemoteFileReadPartCallback readPart = nullptr;
    void* arg = nullptr;
};

class DownloadHandle {
  public:
    void SetRemoteFileCallbacks(const RemoteFileCallbacks& callbacks);
    // Records an attribute for every region of that name; ApplyRegionAttributes
    // gives it to the current regions, and every later scatter gets it too.
    int SetRegionAttribute(const std::string& name, uint32_t attribute);
    int ApplyRegionAttributes();

    // Replaces the region table (and drops every binding) only on success.
    // 5044, 5011 as ReadScatterFile.
    int LoadScatter(const std::string& path, const std::string& chipName);

    uint32_t RegionCount() const;
    // 5004 for an index outside the table.
    int GetRegionInfo(uint32_t index, RegionInfo& info) const;
    uint32_t GetAllRegionInfo(RegionInfo* infos, uint32_t maxCount) const;

    // Binds a local file, or a remote one fetched now through the callbacks.
    // 5004 bad index; 4038 no such local file and no callbacks; 1009 empty
    // file; 5039/5040 remote length/read failed; 1012 out of memory; 5005
    // the table was replaced meanwhile. The previous binding stays on error.
    int SetRegionFile(uint32_t index, const std::string& file);
    int EnableRegion(uint32_t index, bool enable);
    // Every enabled region that is downloaded (not "__NODL_", not optional)
    // has data (5007); no image runs into the region after it or into
    // another image (5016); a table exists (5010).
    int Finalize() const;

    DownloadPlan Plan() const;

  private:
    struct Region {
        std::string name;
        uint64_t begin = 0;
        bool enabled = false;
        uint32_t attribute = 0;
        std::shared_ptr<const RegionImage> image;
    };

    int FetchRemote(const RemoteFileCallbacks& callbacks, const std::string& name,
                    std::shared_ptr<const RegionImage>& out) const;
    static void FillInfo(const Region& region, RegionInfo& info);

    mutable std::shared_mutex m_mutex;
    std::vector<Region> m_regions;
    uint64_t m_generation = 0;  // bumped by every LoadScatter
    std::string m_chipName;
    std::map<std::string, uint32_t> m_pendingAttributes;
    std::map<std::string, uint32_t> m_appliedAttributes;
    RemoteFileCallbacks m_remote;
};

}  // namespace pelmo::flashlib
