/*
 * Keeps the list of flash regions read from a scatter file, binds image data to them and turns the
 * enabled, bound ones into a download plan. LoadScatter builds the table, SetRegionFile and
 * EnableRegion fill it in, Finalize checks it and Plan copies out what is to be written. They
 * share one reader-writer lock, while file reads and callbacks run outside it. For that reason
 * each successful load bumps a generation number, which lets SetRegionFile notice that its table
 * is gone. Attributes are kept by region name, staged and then applied, so they survive a reload.
 */
#include "platform/flashlib/download_handle.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/flashlib/scatter_file.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

// Remote files are fetched in pieces of this size when only the part reader
// is registered.
constexpr uint32_t kRemotePiece = 1u << 20;
// The size limit of a scatter file, for one read through the callbacks too.
constexpr size_t kMaxScatterBytes = 1u << 20;

// The match is exact and case-sensitive. Plan stores the result in the bootloader flag of each
// planned region.
bool IsBootloaderRegion(const std::string& name) {
    return name == "PRELOADER" || name == "DSP_BL";
}

// The whole content of a file given by name, through the callbacks.
int FetchRemoteBytes(const RemoteFileCallbacks& callbacks, const std::string& name,
                     std::vector<uint8_t>& bytes) {
    // The caller must have checked HasRemoteReader first: length is called without a null test,
    // and readPart is taken to be set when read is not.
    uint32_t length = 0;
    if (callbacks.length(name.c_str(), &length, callbacks.arg) != 0)
        return status::kRemoteLengthFailed;
    if (length == 0) return status::kZeroLength;
    try {
        // New elements are zero, so bytes that a callback leaves unwritten read as zeros.
        bytes.resize(length);
    } catch (const std::bad_alloc&) {
        return status::kOutOfMemory;
    }
    if (callbacks.read) {
        if (callbacks.read(name.c_str(), bytes.data(), length, callbacks.arg) != 0)
            return status::kRemoteReadFailed;
    } else {
        for (uint32_t offset = 0; offset < length;) {
            // A file of 2.5 MiB is asked for at offsets 0, 1 MiB and 2 MiB, the last piece being
            // 0.5 MiB. The length has 32 bits, so the high half of the offset is 0 here.
            uint32_t piece = std::min(kRemotePiece, length - offset);
            if (callbacks.readPart(name.c_str(), offset, 0, bytes.data() + offset, piece,
                                   callbacks.arg) != 0)
                return status::kRemoteReadFailed;
            offset += piece;
        }
    }
    return status::kOk;
}

// The length callback is required with either reader, because the size must be known before
// anything is read.
bool HasRemoteReader(const RemoteFileCallbacks& callbacks) {
    return callbacks.length && (callbacks.read || callbacks.readPart);
}

}  // namespace

void DownloadHandle::SetRemoteFileCallbacks(const RemoteFileCallbacks& callbacks) {
    std::unique_lock lock(m_mutex);
    m_remote = callbacks;
}

int DownloadHandle::SetRegionAttribute(const std::string& name, uint32_t attribute) {
    if (name.empty() || name.size() > kMaxScatterName) return status::kInvalidArgument;
    std::unique_lock lock(m_mutex);
    // Only staged: no region sees the value before ApplyRegionAttributes, and a second call for
    // the same name replaces the first. The name need not be in the current table.
    m_pendingAttributes[name] = attribute;
    return status::kOk;
}

int DownloadHandle::ApplyRegionAttributes() {
    std::unique_lock lock(m_mutex);
    // Names applied earlier and not staged again keep their value, so this map grows over the life
    // of the handle.
    for (const auto& [name, attribute] : m_pendingAttributes) m_appliedAttributes[name] = attribute;
    m_pendingAttributes.clear();
    for (Region& region : m_regions) {
        auto it = m_appliedAttributes.find(region.name);
        if (it != m_appliedAttributes.end()) region.attribute = it->second;
    }
    return status::kOk;
}

int DownloadHandle::LoadScatter(const std::string& path, const std::string& chipName) {
    std::vector<ScatterRegion> parsed;
    ScatterError error;
    // Parsing fills a local list without the lock, so a bad file leaves the current table and its
    // bindings as they were.
    int rc = ReadScatterFile(path, kMaxRegions, parsed, error);
    if (rc == status::kScatterNotOpened) {
        // A scatter file given by name (a downloaded package held in memory)
        // is read through the remote-file callbacks, as image files are.
        RemoteFileCallbacks callbacks;
        {
            // The callbacks are copied so that they run without the lock; a slow one would
            // otherwise hold up every writer of this handle.
            std::shared_lock lock(m_mutex);
            callbacks = m_remote;
        }
        std::vector<uint8_t> bytes;
        // When the fetch fails, rc keeps kScatterNotOpened, so the caller learns that the scatter
        // was not found and not which callback failed.
        if (HasRemoteReader(callbacks) && FetchRemoteBytes(callbacks, path, bytes) == status::kOk) {
            // Exactly 1048576 bytes are still parsed; one byte more gives kBadScatter.
            rc = bytes.size() > kMaxScatterBytes
                     ? status::kBadScatter
                     : ParseScatter(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size()),
                                    kMaxRegions, parsed, error);
        }
    }
    if (rc != status::kOk) return rc;
    std::vector<Region> regions;
    regions.reserve(parsed.size());
    std::unique_lock lock(m_mutex);
    // Each new region starts disabled and without an image. It takes attributes already applied to
    // its name; staged ones still wait for ApplyRegionAttributes.
    for (ScatterRegion& s : parsed) {
        Region region;
        region.name = std::move(s.name);
        region.begin = s.begin;
        auto it = m_appliedAttributes.find(region.name);
        if (it != m_appliedAttributes.end()) region.attribute = it->second;
        regions.push_back(std::move(region));
    }
    m_regions = std::move(regions);
    m_chipName = chipName;
    // Makes a SetRegionFile that is still reading its file fail, since its index was meant for the
    // old table.
    ++m_generation;
    return status::kOk;
}

uint32_t DownloadHandle::RegionCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<uint32_t>(m_regions.size());
}

void DownloadHandle::FillInfo(const Region& region, RegionInfo& info) {
    info = RegionInfo{};
    // A longer name is cut so that the last byte stays as the reset above left it, which ends the
    // string.
    size_t n = std::min(region.name.size(), sizeof(info.strName) - 1);
    std::memcpy(info.strName, region.name.data(), n);
    info.nBeginAddr = region.begin;
    // An unbound region reports 0. SetRegionFile refuses empty files, so a bound image has at
    // least one byte.
    info.nImageLength = region.image ? region.image->length() : 0;
    info.bEnabled = region.enabled ? 1 : 0;
    info.nAttribute = region.attribute;
}

int DownloadHandle::GetRegionInfo(uint32_t index, RegionInfo& info) const {
    std::shared_lock lock(m_mutex);
    if (index >= m_regions.size()) return status::kBadRegionIndex;
    FillInfo(m_regions[index], info);
    return status::kOk;
}

uint32_t DownloadHandle::GetAllRegionInfo(RegionInfo* infos, uint32_t maxCount) const {
    std::shared_lock lock(m_mutex);
    // With 10 regions and maxCount 4, the first 4 are filled and 4 is returned; entries past the
    // returned count are not touched.
    uint32_t n = std::min<uint32_t>(maxCount, static_cast<uint32_t>(m_regions.size()));
    for (uint32_t i = 0; i < n; ++i) FillInfo(m_regions[i], infos[i]);
    return n;
}

int DownloadHandle::FetchRemote(const RemoteFileCallbacks& callbacks, const std::string& name,
                                std::shared_ptr<const RegionImage>& out) const {
    // The part reader wins here even when the whole-file reader is set too, the reverse of the
    // choice in FetchRemoteBytes.
    if (callbacks.readPart) {
        // Read in parts while a download reads it: the tool holds the bytes,
        // so the library keeps no copy of its own.
        uint32_t length = 0;
        if (callbacks.length(name.c_str(), &length, callbacks.arg) != 0)
            return status::kRemoteLengthFailed;
        if (length == 0) return status::kZeroLength;
        // The callbacks and the name are captured by value because the image outlives this call.
        // The object behind arg must stay valid for as long as the image may be read.
        auto read = [callbacks, name](uint64_t offset, uint8_t* buffer, size_t n) {
            for (size_t done = 0; done < n;) {
                const uint64_t at = offset + done;
                // The minimum is taken in size_t before the cast, so the result is at most 1 MiB
                // and fits 32 bits.
                const uint32_t piece =
                    static_cast<uint32_t>(std::min<size_t>(kRemotePiece, n - done));
                // The position goes out as low and high 32-bit halves: 0x100000005 would be sent
                // as 5 and 1.
                if (callbacks.readPart(name.c_str(), static_cast<uint32_t>(at),
                                       static_cast<uint32_t>(at >> 32), buffer + done, piece,
                                       callbacks.arg) != 0)
                    return status::kRemoteReadFailed;
                done += piece;
            }
            return status::kOk;
        };
        // RegionImage::Open calls this and compares the answer with the length stored at binding.
        auto lengthNow = [callbacks, name](uint64_t* now) {
            uint32_t n = 0;
            if (callbacks.length(name.c_str(), &n, callbacks.arg) != 0)
                return status::kRemoteLengthFailed;
            *now = n;
            return status::kOk;
        };
        out = RegionImage::FromRemote(name, length, read, lengthNow);
        return status::kOk;
    }
    std::vector<uint8_t> bytes;
    if (int rc = FetchRemoteBytes(callbacks, name, bytes); rc != status::kOk) return rc;
    out = RegionImage::FromBytes(name, std::move(bytes));
    return status::kOk;
}

int DownloadHandle::SetRegionFile(uint32_t index, const std::string& file) {
    if (file.empty()) return status::kEmptyFileName;
    RemoteFileCallbacks callbacks;
    uint64_t generation;
    {
        std::shared_lock lock(m_mutex);
        // A bad index is refused before any file or callback is touched.
        if (index >= m_regions.size()) return status::kBadRegionIndex;
        callbacks = m_remote;
        generation = m_generation;
    }
    // The file is read outside the lock: a long remote fetch must not hold
    // up lanes that take a download plan from this handle.
    std::shared_ptr<const RegionImage> image;
    // The local file comes first. Only kFileNotFound leads to the callbacks; an empty local file
    // is an error at once, even if a remote file has the same name.
    int rc = RegionImage::FromLocalFile(file, image);
    if (rc == status::kFileNotFound && HasRemoteReader(callbacks))
        rc = FetchRemote(callbacks, file, image);
    if (rc != status::kOk) return rc;

    std::unique_lock lock(m_mutex);
    // The lock was released during the read. Without the generation check, a table loaded
    // meanwhile could get this image at the same index but on a different region.
    if (generation != m_generation || index >= m_regions.size()) return status::kHandleBusy;
    m_regions[index].image = std::move(image);
    return status::kOk;
}

// Enabling does not ask for data: an enabled region without an image is caught by Finalize, or
// left out by Plan.
int DownloadHandle::EnableRegion(uint32_t index, bool enable) {
    std::unique_lock lock(m_mutex);
    if (index >= m_regions.size()) return status::kBadRegionIndex;
    m_regions[index].enabled = enable;
    return status::kOk;
}

int DownloadHandle::Finalize() const {
    std::shared_lock lock(m_mutex);
    if (m_regions.empty()) return status::kNoRegions;
    for (const Region& region : m_regions) {
        bool optional = (region.attribute & kRegionAttributeOptional) != 0;
        if (region.enabled && !region.image && !optional && !IsNoDownloadRegion(region.name))
            return status::kFileNotLoaded;
    }
    // Layout check over every region in address order: an image must end
    // at or before the begin of the next region, written or not.
    std::vector<const Region*> ordered;
    for (const Region& region : m_regions) ordered.push_back(&region);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Region* a, const Region* b) { return a->begin < b->begin; });
    for (size_t i = 0; i < ordered.size(); ++i) {
        const Region& region = *ordered[i];
        // Only images that will be written are measured, but the inner loop compares them with
        // every other region, disabled and unbound ones included.
        if (!region.enabled || !region.image || IsNoDownloadRegion(region.name)) continue;
        uint64_t length = region.image->length();
        // Keeps the sum below from wrapping; a wrapped end would be small and hide an overlap.
        if (length > UINT64_MAX - region.begin) return status::kRegionsOverlap;
        uint64_t end = region.begin + length;
        // An image at 0x1000 of 0x800 bytes ends at 0x1800: another region may begin at 0x1800 but
        // not at 0x17FF. Two regions with the same begin also fail as soon as one of them has an
        // image to write.
        for (size_t j = 0; j < ordered.size(); ++j) {
            if (j == i) continue;
            const Region& other = *ordered[j];
            // Another region begins inside this image.
            if (other.begin >= region.begin && other.begin < end) return status::kRegionsOverlap;
        }
    }
    return status::kOk;
}

DownloadPlan DownloadHandle::Plan() const {
    DownloadPlan plan;
    std::shared_lock lock(m_mutex);
    for (const Region& region : m_regions) {
        // Regions without data are left out silently, so a missing mandatory image is reported by
        // Finalize and not here.
        if (!region.enabled || !region.image || IsNoDownloadRegion(region.name)) continue;
        // The plan shares ownership of the image, so rebinding the region or loading another
        // scatter does not free data that a download still reads.
        plan.regions.push_back(
            {region.name, region.begin, IsBootloaderRegion(region.name), region.image});
        plan.totalBytes += region.image->length();
    }
    return plan;
}

}  // namespace pelmo::flashlib
