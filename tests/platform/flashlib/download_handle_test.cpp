// Download and readback handles through the library's interface: scatter
// loading, the region table, file binding (local and remote), attributes
// and the finalize checks.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/flashlib/serial_flash_library.h"
#include "platform/flashlib/status_codes.h"
#include "platform/flashlib/status_text.h"
#include "scripted_remote_files.h"
#include "tests/support/temp_folder.h"

namespace pelmo::flashlib {
namespace {

using test::TempFolder;
using testing::ScriptedRemoteFiles;

// Indexes in the tests follow the order of these lines, from PRELOADER at 0 to __NODL_FAT at 5;
// the comment line makes no region. The last two addresses need more than 32 bits, so a truncated
// address would come out as 0.
constexpr char kScatter[] =
    "# test layout\n"
    "PRELOADER   0x0\n"
    "MBR         0x1000\n"
    "PRO_INFO    0x2000\n"
    "CUSTPACK1   0x3000\n"
    "ANDROID     0x100000000\n"
    "__NODL_FAT  0x200000000\n";

// Gives a test its own folder, library and download handle. The scatter file is written but not
// loaded, because some tests have to act on a handle that has no regions yet.
class DownloadHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lib.FTL_CreateDownloadHandle(&dl), 0);
        scatter = dir.Write("scatter.txt", kScatter);
    }
    // Returns the path of a file of exactly `size` bytes. The values count up from the seed and
    // wrap at 256.
    std::string Image(const std::string& name, size_t size, uint8_t seed = 1) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
        return dir.Write(name, bytes);
    }
    RegionInfo Info(uint32_t index) {
        RegionInfo info;
        EXPECT_EQ(lib.FTL_GetRegionInfo(dl, index, &info), 0);
        return info;
    }
    // The scatter must be loaded first, or the index is refused. The file name comes from the
    // index, so a second call for the same region overwrites its file and binds it again with the
    // new size. A failed ASSERT ends this helper, not the test that called it.
    void BindAndEnable(uint32_t index, size_t size) {
        ASSERT_EQ(
            lib.FTL_SetRegionFile(dl, index, Image("r" + std::to_string(index), size).c_str()), 0);
        ASSERT_EQ(lib.FTL_EnableRegion(dl, index, 1), 0);
    }

    TempFolder dir;
    // Declared after dir, so it is destroyed first and the folder still exists while the library
    // shuts down.
    SerialFlashLibrary lib{SerialFlashLibraryConfig{}};
    FtlDownloadHandle dl = nullptr;
    std::string scatter;
};

TEST_F(DownloadHandleTest, ScatterGivesTheRegionTable) {
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    uint32_t count = 0;
    ASSERT_EQ(lib.FTL_GetRegionCount(dl, &count), 0);
    EXPECT_EQ(count, 6u);
    RegionInfo android = Info(4);
    EXPECT_STREQ(android.strName, "ANDROID");
    EXPECT_EQ(android.nBeginAddr, 0x100000000ull);
    // A region fresh from the scatter has an address but no data, and stays disabled until it is
    // enabled explicitly.
    EXPECT_EQ(android.nImageLength, 0u);
    EXPECT_EQ(android.bEnabled, 0u);

    RegionInfo all[kMaxRegions];
    ASSERT_EQ(lib.FTL_GetAllRegionInfo(dl, all, kMaxRegions, &count), 0);
    ASSERT_EQ(count, 6u);
    EXPECT_STREQ(all[0].strName, "PRELOADER");
    EXPECT_STREQ(all[5].strName, "__NODL_FAT");
    EXPECT_EQ(all[5].nBeginAddr, 0x200000000ull);
    // A smaller array gets only what fits.
    RegionInfo two[2];
    // count returns the number of entries copied, not the size of the table: 2 here although there
    // are 6 regions. FTL_GetRegionCount gives the full number.
    ASSERT_EQ(lib.FTL_GetAllRegionInfo(dl, two, 2, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(two[1].strName, "MBR");

    RegionInfo info;
    // Six regions have indexes 0 to 5, so 6 is the first one out of range.
    EXPECT_EQ(lib.FTL_GetRegionInfo(dl, 6, &info), status::kBadRegionIndex);
    EXPECT_EQ(lib.FTL_SetRegionFile(dl, 6, scatter.c_str()), status::kBadRegionIndex);
    EXPECT_EQ(lib.FTL_EnableRegion(dl, 99, 1), status::kBadRegionIndex);
}

TEST_F(DownloadHandleTest, FailedScatterKeepsThePreviousTable) {
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    BindAndEnable(1, 100);
    // Two different failures: a file that cannot be opened, and one that opens but has a region
    // line without an address.
    EXPECT_EQ(lib.FTL_LoadScatter(dl, dir.File("absent.txt").c_str(), "MT6589"),
              status::kScatterNotOpened);
    EXPECT_EQ(lib.FTL_LoadScatter(dl, dir.Write("bad.txt", "MBR\n").c_str(), "MT6589"),
              status::kBadScatter);
    uint32_t count = 0;
    ASSERT_EQ(lib.FTL_GetRegionCount(dl, &count), 0);
    EXPECT_EQ(count, 6u);
    // The binding survives along with the table, which shows that a failed load changes nothing in
    // the handle.
    EXPECT_EQ(Info(1).nImageLength, 100u);
    // A new scatter drops every binding.
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    EXPECT_EQ(Info(1).nImageLength, 0u);
}

TEST_F(DownloadHandleTest, LocalFilesBind) {
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    BindAndEnable(0, 512);
    RegionInfo info = Info(0);
    EXPECT_EQ(info.nImageLength, 512u);
    EXPECT_EQ(info.bEnabled, 1u);
    // Three refusals with a status of their own: no such file, a file of 0 bytes, and an empty
    // name. None of them leaves region 1 with a length.
    EXPECT_EQ(lib.FTL_SetRegionFile(dl, 1, dir.File("absent.img").c_str()), status::kFileNotFound);
    EXPECT_EQ(lib.FTL_SetRegionFile(dl, 1, dir.Write("empty.img", "").c_str()),
              status::kZeroLength);
    EXPECT_EQ(lib.FTL_SetRegionFile(dl, 1, ""), status::kEmptyFileName);
    EXPECT_EQ(Info(1).nImageLength, 0u);
}

// The bytes of the image of region `name` in a plan, read as a download
// reads them; the reader's status in *rc.
std::vector<uint8_t> ReadImage(const DownloadHandle& handle, const std::string& name, int* rc) {
    // The handle is asked for a new plan on each call, so the test sees the bindings as they stand
    // at that moment.
    DownloadPlan plan = handle.Plan();
    for (const PlannedRegion& region : plan.regions) {
        if (region.name != name) continue;
        RegionImage::Reader reader;
        // Sized by the length noted at binding. After a failure the returned bytes mean nothing,
        // so callers look at *rc before they trust the content.
        std::vector<uint8_t> bytes(region.image->length());
        *rc = region.image->Open(reader);
        // One call asks for the whole image; splitting it into parts is left to the reader.
        if (*rc == 0) *rc = reader.Read(0, bytes.data(), bytes.size());
        return bytes;
    }
    *rc = -1;
    // Reached when the plan has no region of that name. The -1 keeps this apart from an empty
    // result with status 0.
    return {};
}

// A remote name is measured when it is bound and read in parts when it is
// downloaded, so the library holds no copy of a file the tool holds.
TEST_F(DownloadHandleTest, RemoteNamesAreReadInPartsWhenDownloaded) {
    ScriptedRemoteFiles remote;
    // Ten bytes more than 1 MiB, 1048586 in all, so that reading takes one full part and a short
    // one.
    std::vector<uint8_t> content((1u << 20) + 10);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    remote.files["ftp://server/a.img"] = content;
    // DownloadHandle is used directly, not through the library, because ReadImage needs its
    // Plan().
    DownloadHandle handle;
    handle.SetRemoteFileCallbacks({&ScriptedRemoteFiles::Length, &ScriptedRemoteFiles::Read,
                                   &ScriptedRemoteFiles::ReadPart, &remote});
    ASSERT_EQ(handle.LoadScatter(scatter, "MT6589"), 0);
    ASSERT_EQ(handle.SetRegionFile(4, "ftp://server/a.img"), 0);
    ASSERT_EQ(handle.EnableRegion(4, true), 0);
    // The length callback runs on the thread that binds the file, and binding asks for the length
    // without reading any content.
    EXPECT_EQ(remote.callerThread, std::this_thread::get_id());
    EXPECT_EQ(remote.calls, (std::vector<std::string>{"length ftp://server/a.img"}));
    RegionInfo info;
    ASSERT_EQ(handle.GetRegionInfo(4, info), 0);
    EXPECT_EQ(info.nImageLength, content.size());

    // Drops the call made at binding, so the list below holds just what the download itself asks
    // for.
    remote.calls.clear();
    int rc = -1;
    EXPECT_EQ(ReadImage(handle, "ANDROID", &rc), content);
    EXPECT_EQ(rc, 0);
    // The length is asked again before the first byte is read, which is how a changed file is
    // noticed. The parts then follow without a gap: 1048576 bytes from 0, and the last 10 from
    // 1048576.
    EXPECT_EQ(remote.calls, (std::vector<std::string>{"length ftp://server/a.img",
                                                      "part ftp://server/a.img 0 1048576",
                                                      "part ftp://server/a.img 1048576 10"}));

    // A read that fails, or a file that changed length since binding, fails
    // the download; failures at binding keep the binding that was there.
    remote.failRead = true;
    ReadImage(handle, "ANDROID", &rc);
    EXPECT_EQ(rc, status::kRemoteReadFailed);
    remote.failRead = false;
    // One byte longer than at binding, 1048587 against 1048586. Reads work again by now, so the
    // status can only come from the length comparison.
    remote.files["ftp://server/a.img"].push_back(0);
    ReadImage(handle, "ANDROID", &rc);
    EXPECT_EQ(rc, status::kFileChanged);
    remote.failLength = true;
    EXPECT_EQ(handle.SetRegionFile(4, "ftp://server/a.img"), status::kRemoteLengthFailed);
    EXPECT_EQ(handle.SetRegionFile(4, "ftp://server/absent.img"), status::kRemoteLengthFailed);
    ASSERT_EQ(handle.GetRegionInfo(4, info), 0);
    // Still the length from the first binding, although the remote file has grown since: a refused
    // rebind does not refresh it.
    EXPECT_EQ(info.nImageLength, content.size());
}

// Without a part reader the whole file is fetched once, at binding, and kept.
TEST_F(DownloadHandleTest, RemoteFilesAreFetchedWholeWithoutAPartReader) {
    ScriptedRemoteFiles remote;
    remote.files["ftp://server/a.img"] = std::vector<uint8_t>(5000, 0xA5);
    // The null argument is the part reader. With it missing, the library has to fall back on the
    // callback that reads a whole file.
    ASSERT_EQ(lib.FTL_SetRemoteFileCallbacks(dl, &ScriptedRemoteFiles::Length,
                                             &ScriptedRemoteFiles::Read, nullptr, &remote),
              0);
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    ASSERT_EQ(lib.FTL_SetRegionFile(dl, 4, "ftp://server/a.img"), 0);
    EXPECT_EQ(remote.calls, (std::vector<std::string>{"length ftp://server/a.img",
                                                      "read ftp://server/a.img 5000"}));
    EXPECT_EQ(Info(4).nImageLength, 5000u);
    remote.failRead = true;
    EXPECT_EQ(lib.FTL_SetRegionFile(dl, 4, "ftp://server/a.img"), status::kRemoteReadFailed);
    // The failed fetch must not replace the 5000 bytes already held, so the region keeps its
    // earlier binding.
    EXPECT_EQ(Info(4).nImageLength, 5000u);
}

TEST_F(DownloadHandleTest, AttributesSetBeforeTheScatterReachItsRegions) {
    // There is no region table yet. Attributes are recorded by region name, so they can wait for a
    // scatter that brings the name.
    ASSERT_EQ(lib.FTL_SetRegionAttribute(dl, "CUSTPACK1", kRegionAttributeOptional), 0);
    ASSERT_EQ(lib.FTL_ApplyRegionAttributes(dl), 0);
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    // Loading the scatter hands the applied attributes to matching regions, with no second apply;
    // MBR, which has none, stays at 0.
    EXPECT_EQ(Info(3).nAttribute, kRegionAttributeOptional);
    EXPECT_EQ(Info(1).nAttribute, 0u);
    // Recorded but not yet applied: the current table does not see it.
    ASSERT_EQ(lib.FTL_SetRegionAttribute(dl, "MBR", 4), 0);
    EXPECT_EQ(Info(1).nAttribute, 0u);
    ASSERT_EQ(lib.FTL_ApplyRegionAttributes(dl), 0);
    EXPECT_EQ(Info(1).nAttribute, 4u);
}

TEST_F(DownloadHandleTest, FinalizeChecksDataAndLayout) {
    // Before a scatter is loaded there is nothing to write, and that has its own status.
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), status::kNoRegions);
    ASSERT_EQ(lib.FTL_SetRegionAttribute(dl, "CUSTPACK1", kRegionAttributeOptional), 0);
    ASSERT_EQ(lib.FTL_ApplyRegionAttributes(dl), 0);
    ASSERT_EQ(lib.FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    BindAndEnable(0, 0x1000);  // exactly up to MBR
    BindAndEnable(1, 0x100);
    // Region 0 covers 0x0 up to but not including 0x1000, where MBR starts. Touching ranges are
    // allowed.
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), 0);

    // Enabled without data.
    ASSERT_EQ(lib.FTL_EnableRegion(dl, 4, 1), 0);
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), status::kFileNotLoaded);
    // Disabled again so that the missing ANDROID data does not hide the result of the next checks.
    ASSERT_EQ(lib.FTL_EnableRegion(dl, 4, 0), 0);
    // "__NODL_" regions and optional ones need no data.
    ASSERT_EQ(lib.FTL_EnableRegion(dl, 5, 1), 0);
    ASSERT_EQ(lib.FTL_EnableRegion(dl, 3, 1), 0);
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), 0);

    // One byte into the next region.
    BindAndEnable(0, 0x1001);
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), status::kRegionsOverlap);
    // A disabled image is not written and cannot overlap.
    ASSERT_EQ(lib.FTL_EnableRegion(dl, 0, 0), 0);
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), 0);
}

TEST_F(DownloadHandleTest, FinalizeFindsImagesRunningOverLaterRegionsInAddressOrder) {
    // Table order differs from address order.
    std::string s = dir.Write("s2.txt", "B 0x2000\nA 0x0\nC 0x1000\n");
    ASSERT_EQ(lib.FTL_LoadScatter(dl, s.c_str(), "MT6589"), 0);
    // A would end at 0x1800. C has no file and is not enabled, yet its start still limits A: what
    // counts is whether the image that runs over is enabled, not the region it runs into.
    BindAndEnable(1, 0x1800);  // A runs into C
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), status::kRegionsOverlap);
    BindAndEnable(1, 0x1000);
    BindAndEnable(2, 0x1000);
    // A fills 0x0 to 0x1000, C 0x1000 to 0x2000, and B starts at 0x2000, so the images touch
    // without overlapping. A check in table order would wrongly see B ending beyond the start of
    // A.
    BindAndEnable(0, 0x10);
    EXPECT_EQ(lib.FTL_FinalizeDownloadHandle(dl, 0), 0);
}

TEST_F(DownloadHandleTest, DestroyedAndForeignHandlesAreRefused) {
    uint32_t count = 0;
    EXPECT_EQ(lib.FTL_GetRegionCount(nullptr, &count), status::kInvalidHandle);
    int notAHandle = 0;
    // A pointer the library did not hand out gets the same answer as null.
    EXPECT_EQ(lib.FTL_GetRegionCount(reinterpret_cast<FtlDownloadHandle>(&notAHandle), &count),
              status::kInvalidHandle);
    // The handle is still good here, so the missing output pointer is reported as a bad argument
    // and not as a bad handle.
    EXPECT_EQ(lib.FTL_GetRegionCount(dl, nullptr), status::kInvalidArgument);
    ASSERT_EQ(lib.FTL_DestroyDownloadHandle(dl), 0);
    EXPECT_EQ(lib.FTL_GetRegionCount(dl, &count), status::kInvalidHandle);
    // Destroying twice is an error, not a silent success.
    EXPECT_EQ(lib.FTL_DestroyDownloadHandle(dl), status::kInvalidHandle);
}

TEST(ReadbackHandleTest, ItemsAreKeptWithTheirParameters) {
    SerialFlashLibrary lib{SerialFlashLibraryConfig{}};
    FtlReadbackHandle rb = nullptr;
    ASSERT_EQ(lib.FTL_CreateReadbackHandle(&rb), 0);
    uint8_t block[4096];
    uint8_t second[512];
    // These three are refused for a missing buffer, a length of 0 and a buffer one byte short. The
    // count of 2 further down proves that none of them was added.
    EXPECT_EQ(lib.FTL_AppendReadbackItem(rb, 0, 0, 16, nullptr, 16), status::kNullBuffer);
    EXPECT_EQ(lib.FTL_AppendReadbackItem(rb, 0, 0, 0, block, 4096), status::kZeroLength);
    EXPECT_EQ(lib.FTL_AppendReadbackItem(rb, 0, 0, 4096, block, 4095), status::kBufferTooSmall);
    // The address comes in two halves, low 32 bits first: 0x20000 and 0x1 make 0x100020000, as
    // checked below.
    ASSERT_EQ(lib.FTL_AppendReadbackItem(rb, 0x20000, 0x1, 4096, block, 4096), 0);
    ASSERT_EQ(lib.FTL_AppendReadbackItem(rb, 0x220000, 0, 512, second, 512), 0);
    ASSERT_EQ(lib.FTL_SetReadbackItemParamA(rb, 0, 1), 0);
    ASSERT_EQ(lib.FTL_SetReadbackItemParamB(rb, 1, 7), 0);
    ASSERT_EQ(lib.FTL_SetReadbackItemParamC(rb, 0, 3), 0);
    // Items are numbered from 0 in the order they were appended, so with two of them index 2 is
    // out of range.
    EXPECT_EQ(lib.FTL_SetReadbackItemParamB(rb, 2, 0), status::kInvalidArgument);
    ASSERT_EQ(lib.RB_SetNANDInfo(rb, 4096, 224), 0);

    uint32_t count = 0;
    ASSERT_EQ(lib.FTL_GetReadbackItemCount(rb, &count), 0);
    ASSERT_EQ(count, 2u);
    ReadbackItemInfo items[3];
    ASSERT_EQ(lib.FTL_GetReadbackItems(rb, items, 3), 0);
    EXPECT_EQ(items[0].nAddress, 0x100020000ull);
    EXPECT_EQ(items[0].nLength, 4096u);
    // The item refers to the caller's own buffer, which therefore has to stay alive for as long as
    // the item is used.
    EXPECT_EQ(items[0].pBuffer, block);
    EXPECT_EQ(items[0].nParamA, 1u);
    EXPECT_EQ(items[0].nParamC, 3u);
    EXPECT_EQ(items[1].nParamB, 7u);
    EXPECT_EQ(items[1].nBufferLength, 512u);

    ASSERT_EQ(lib.FTL_ClearReadbackList(rb), 0);
    ASSERT_EQ(lib.FTL_GetReadbackItemCount(rb, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(DaHandleTest, LoadsAndReportsItsVersion) {
    TempFolder dir;
    SerialFlashLibrary lib{SerialFlashLibraryConfig{}};
    FtlDaHandle da = nullptr;
    ASSERT_EQ(lib.FTL_CreateDAHandle(&da), 0);
    DaInfo info;
    // Asking before a file is loaded is an error, even though the handle itself is valid.
    EXPECT_EQ(lib.FTL_GetDAInfo(da, &info), status::kAuthNotReady);
    std::vector<uint8_t> payload(100, 0x5A);
    ASSERT_EQ(WriteDaFile(dir.File("da.bin"), "3.3001.2013.0", payload), 0);
    ASSERT_EQ(lib.FTL_LoadDAFile(da, dir.File("da.bin").c_str(), 1, 0), 0);
    ASSERT_EQ(lib.FTL_GetDAInfo(da, &info), 0);
    EXPECT_STREQ(info.strVersion, "3.3001.2013.0");
    // The payload length alone; the header of the DA file is not counted.
    EXPECT_EQ(info.nImageLength, 100u);
    // A refused file leaves the loaded one in place.
    EXPECT_EQ(lib.FTL_LoadDAFile(da, dir.Write("x.bin", "MZ not a DA").c_str(), 1, 0),
              status::kBadDaFile);
    ASSERT_EQ(lib.FTL_GetDAInfo(da, &info), 0);
    EXPECT_STREQ(info.strVersion, "3.3001.2013.0");
}

TEST(LibraryTest, VersionAndStatusText) {
    SerialFlashLibrary lib{SerialFlashLibraryConfig{}};
    uint32_t v[4] = {};
    ASSERT_EQ(lib.FTL_GetLibraryVersion(&v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], uint32_t(PELMO_VERSION_MAJOR));
    EXPECT_EQ(v[3], uint32_t(PELMO_VERSION_TWEAK));
    EXPECT_EQ(lib.FTL_GetLibraryVersion(nullptr, &v[1], &v[2], &v[3]), status::kInvalidArgument);
    EXPECT_EQ(lib.FTL_GetStatusText(1006), StatusText(1006));
    // An unknown status gives null and no placeholder text, so callers must test the result before
    // printing it.
    EXPECT_EQ(lib.FTL_GetStatusText(123456), nullptr);
}

TEST(LibraryTest, DebugLogHoldsOperationLinesOnlyWhileOn) {
    TempFolder dir;
    SerialFlashLibraryConfig config;
    config.debugLogPath = dir.File("flashlib.log");
    SerialFlashLibrary lib{config};
    FtlDaHandle da = nullptr;
    ASSERT_EQ(lib.FTL_CreateDAHandle(&da), 0);
    // The three files do not exist and the loads fail, which does not matter: the test looks for
    // the file names in the log.
    lib.FTL_LoadDAFile(da, dir.File("before.bin").c_str(), 1, 0);
    ASSERT_EQ(lib.FTL_DebugLogOnA(), 0);
    ASSERT_EQ(lib.FTL_DebugLogOnB(), 0);
    lib.FTL_LoadDAFile(da, dir.File("during.bin").c_str(), 1, 0);
    // One call ends logging although it was turned on through two.
    ASSERT_EQ(lib.FTL_DebugLogOff(), 0);
    lib.FTL_LoadDAFile(da, dir.File("after.bin").c_str(), 1, 0);
    // The library is still alive here, so the lines must have reached the file without waiting for
    // it to close.
    std::vector<uint8_t> bytes = test::ReadFileBytes(config.debugLogPath);
    std::string log(bytes.begin(), bytes.end());
    EXPECT_EQ(log.find("before.bin"), std::string::npos);
    EXPECT_NE(log.find("during.bin"), std::string::npos);
    EXPECT_EQ(log.find("after.bin"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::flashlib
