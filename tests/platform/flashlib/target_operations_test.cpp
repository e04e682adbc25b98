// The target operations of the library against virtual handsets on
// pseudo-terminals: a whole session, and the faults a bench sees.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "fake_lane_callbacks.h"
#include "handset_bench.h"
#include "link/link_status.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/status_codes.h"
#include "platform/sla/sla_keys.h"

namespace pelmo::flashlib {
namespace {

using testing::HandsetBench;
using testing::Lane;

// WholeSession addresses regions by their position here, counted from 0: CACHE is 4 and __NODL_FAT
// is 5. The begins must leave room for the images below: ANDROID starts at 4 MiB, takes a little
// over 3 MiB and so ends well before CACHE at 16 MiB.
constexpr char kScatter[] =
    "PRELOADER   0x0\n"
    "MBR         0x100000\n"
    "UBOOT       0x200000\n"
    "ANDROID     0x400000\n"
    "CACHE       0x1000000\n"
    "__NODL_FAT  0x2000000\n"
    "USRDATA     0x4000000\n";

// In the order of kScatter, which the expected checksum events follow. PRELOADER (71683 bytes) and
// ANDROID (3146505 bytes) are not multiples of 512, so their ends are uneven; MBR is exactly 512.
const std::vector<std::pair<std::string, size_t>> kImages = {{"PRELOADER", 70 * 1024 + 3},
                                                             {"MBR", 512},
                                                             {"UBOOT", 300 * 1024},
                                                             {"ANDROID", 3 * 1024 * 1024 + 777}};

// Repeats the begins of kScatter and must change with it. Any name not listed gets ANDROID's
// begin, so a new image needs its own line here.
uint64_t BeginOf(const std::string& name) {
    if (name == "PRELOADER") return 0;
    if (name == "MBR") return 0x100000;
    if (name == "UBOOT") return 0x200000;
    return 0x400000;
}

// Adds nothing to the bench; it gives these tests their own suite name. Each test runs on a fresh
// fixture object.
class TargetOperationsTest : public HandsetBench {};

TEST_F(TargetOperationsTest, WholeSession) {
    sim::HandsetProfile profile = Profile("whole");
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);

    FtlConnection conn = nullptr;
    ConnectResult result;
    ASSERT_EQ(Connect(com, 2, &conn, &result), 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(result.strChipName, "MT6589");
    EXPECT_EQ(result.nEmmcUserSize, profile.emmc.userSize);
    EXPECT_EQ(result.nEmmcPartSize[0], profile.emmc.partSize[0]);
    EXPECT_EQ(result.nDaVersionMajor, 3u);
    EXPECT_EQ(Lane(2).slaContext, &Lane(2));
    EXPECT_EQ(Lane(2).events, (std::vector<std::string>{"brom", "sla", "da-init", "pre-process"}));
    const uint32_t daFileSize = uint32_t(m_daPayload.size() + 52);
    ASSERT_FALSE(Lane(2).da.empty());
    EXPECT_EQ(Lane(2).da.front().done, 0u);
    EXPECT_EQ(Lane(2).da.back().percent, 100);
    EXPECT_EQ(Lane(2).da.back().done, daFileSize);
    EXPECT_EQ(Lane(2).da.back().total, daFileSize);

    uint32_t millivolts = 0;
    ASSERT_EQ(m_lib->FTL_GetBatteryVoltage(conn, 0, &millivolts), 0);
    EXPECT_EQ(millivolts, profile.batteryMillivolts);

    ASSERT_EQ(m_lib->FTL_SetReadPosition(conn, 0xFFFF0200, 0), 0);
    uint8_t id[16] = {};
    IdBlockRequest request{0, 16, id};
    ASSERT_EQ(m_lib->FTL_ReadIdBlock(conn, &request), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), sim::PackImei(profile.imei));

    // Information block and the block after it, in one readback.
    FtlReadbackHandle rb = nullptr;
    ASSERT_EQ(m_lib->FTL_CreateReadbackHandle(&rb), 0);
    std::vector<uint8_t> info(4096), second(512);
    uint64_t infoAddr = profile.infoBlock.address;
    ASSERT_EQ(m_lib->FTL_AppendReadbackItem(rb, uint32_t(infoAddr), uint32_t(infoAddr >> 32), 4096,
                                            info.data(), 4096),
              0);
    ASSERT_EQ(m_lib->FTL_AppendReadbackItem(rb, uint32_t(infoAddr + 0x200000), 0, 512,
                                            second.data(), 512),
              0);
    ReadbackArg rbArg = testing::MakeReadbackArg(2, rb);
    uint8_t rbResult = 0xEE;
    ASSERT_EQ(m_lib->FTL_Readback(conn, &rbArg, &rbResult), 0);
    EXPECT_EQ(rbResult, 0);
    EXPECT_EQ(info, sim::BuildInfoBlock(profile));
    EXPECT_EQ(info, FlashBytes(0, infoAddr, 4096));
    EXPECT_EQ(second, FlashBytes(0, infoAddr + 0x200000, 512));
    ASSERT_FALSE(Lane(2).readback.empty());
    EXPECT_EQ(Lane(2).readback.back().done, 4096u + 512u);
    EXPECT_EQ(Lane(2).readback.back().percent, 100);

    // Format a range that holds data: it reads back as zeros.
    FormatArg fmt = testing::MakeFormatArg(2, infoAddr, 0x400000);
    FormatResult fmtResult;
    ASSERT_EQ(m_lib->FTL_Format(conn, &fmt, &fmtResult), 0);
    EXPECT_EQ(fmtResult.nFormattedBytes, 0x400000u);
    EXPECT_EQ(FlashBytes(0, infoAddr, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_NE(std::find(Lane(2).events.begin(), Lane(2).events.end(), "format-init"),
              Lane(2).events.end());

    // The chip id the DA reports; a short buffer is refused.
    const std::array<uint8_t, 16> chip = sim::ChipIdOf(profile);
    std::array<uint8_t, 16> seen{};
    ASSERT_EQ(m_lib->FTL_ReadChipId(conn, seen.data(), 16), 0);
    EXPECT_EQ(seen, chip);
    EXPECT_EQ(m_lib->FTL_ReadChipId(conn, seen.data(), 15), status::kInvalidArgument);
    EXPECT_EQ(m_lib->FTL_ReadChipId(conn, nullptr, 16), status::kInvalidArgument);
    auto locationOf = [&](uint16_t port) {
        for (const auto& e : registry::ListDevices(m_registry))
            if (e.comNumber == port) return e.location;
        return std::string("(none)");
    };
    const std::string location = locationOf(com);
    EXPECT_EQ(location, Handset(0).State().location);
    EXPECT_FALSE(location.empty());

    // High-speed switch: the handset comes back on another port, at the same
    // location, with the same chip id.
    ASSERT_EQ(m_lib->FTL_StartHighSpeedSwitch(&conn, 1), 0);
    ASSERT_TRUE(Handset(0).WaitForPort(sim::kHardwareIdHighSpeed, 10000));
    uint16_t hsCom = Handset(0).State().comNumber;
    EXPECT_EQ(locationOf(hsCom), location);
    ASSERT_EQ(m_lib->FTL_SwitchComPort(&conn, hsCom), 0);
    seen = {};
    ASSERT_EQ(m_lib->FTL_ReadChipId(conn, seen.data(), 16), 0);
    EXPECT_EQ(seen, chip);

    // Download: the bootloader callbacks report PRELOADER, the flash ones the rest.
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, kImages);
    // A region with data but switched off is not written.
    ASSERT_EQ(m_lib->FTL_SetRegionFile(dl, 4, m_dir.Write("cache.img", "CACHE").c_str()), 0);
    ASSERT_EQ(m_lib->FTL_EnableRegion(dl, 5, 1), 0);  // __NODL_FAT: never written
    ASSERT_EQ(m_lib->FTL_FinalizeDownloadHandle(dl, 0), 0);
    Lane(2).Clear();
    DownloadArg dlArg = testing::MakeDownloadArg(2, dl);
    uint8_t dlResult = 0xEE;
    ASSERT_EQ(m_lib->FTL_Download(conn, &dlArg, &dlResult), 0);
    EXPECT_EQ(dlResult, 0);
    for (const auto& [name, size] : kImages)
        EXPECT_EQ(FlashBytes(0, BeginOf(name), size), ImageBytes(name, size)) << name;
    EXPECT_EQ(FlashBytes(0, 0x1000000, 5), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(Lane(2).events,
              (std::vector<std::string>{"bootloader-init", "checksum PRELOADER", "flash-init",
                                        "checksum MBR", "checksum UBOOT", "checksum ANDROID",
                                        "post-process"}));
    const uint32_t flashTotal = 512 + 300 * 1024 + 3 * 1024 * 1024 + 777;
    ASSERT_FALSE(Lane(2).flash.empty());
    EXPECT_EQ(Lane(2).flash.back().done, flashTotal);
    EXPECT_EQ(Lane(2).flash.back().total, flashTotal);
    EXPECT_EQ(Lane(2).flash.back().percent, 100);
    EXPECT_TRUE(std::is_sorted(Lane(2).flash.begin(), Lane(2).flash.end(),
                               [](auto& a, auto& b) { return a.done < b.done; }));
    ASSERT_FALSE(Lane(2).bootloader.empty());
    EXPECT_EQ(Lane(2).bootloader.back().done, 70u * 1024 + 3);
    ASSERT_FALSE(Lane(2).checksum.empty());
    EXPECT_EQ(Lane(2).checksum.back().done, 3u * 1024 * 1024 + 777);
    EXPECT_EQ(Lane(2).checksum.back().percent, 100);

    // Information block written back.
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ 0x3C);
    WriteArg write;
    write.nStorageKind = 2;
    write.nWriteType = 2;
    write.nAddress = infoAddr;
    write.nContainerLength = 0x20000;
    write.pBuffer = block.data();
    write.nBufferLength = 4096;
    ASSERT_EQ(m_lib->FTL_WriteMemory(conn, &write), 0);
    EXPECT_EQ(FlashBytes(0, infoAddr, 4096), block);

    RebootArg reboot{500, 0, 0};
    ASSERT_EQ(m_lib->FTL_RebootTarget(conn, &reboot), 0);
    EXPECT_TRUE(Handset(0).WaitGone(10000));
    ASSERT_EQ(m_lib->FTL_DisconnectTarget(&conn), 0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(m_lib->FTL_DisconnectTarget(&conn), 0);  // again: harmless
    EXPECT_EQ(m_lib->FTL_DestroyDownloadHandle(dl), 0);
}

// Connect makes a single start by default, so each refusal reaches the caller, who may simply call
// again. A failed connect leaves the connection null.
TEST_F(TargetOperationsTest, RefusedTwiceThenAccepted) {
    sim::HandsetProfile profile = Profile("refusing");
    profile.faults.refuseConnects = 2;
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    EXPECT_EQ(Connect(com, 0, &conn), link::status::kBromRefused);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(Connect(com, 0, &conn), link::status::kBromRefused);
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    EXPECT_EQ(Handset(0).State().connectAttempts, 3u);
    m_lib->FTL_DisconnectTarget(&conn);
}

// The same two refusals as above, but with three starts allowed in one call: the first two are
// used up inside the library and the caller sees only success.
TEST_F(TargetOperationsTest, RetryCountOfTheRecordIsTheNumberOfStarts) {
    sim::HandsetProfile profile = Profile("refusing");
    profile.faults.refuseConnects = 2;
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn, nullptr, nullptr, 3), 0);
    EXPECT_EQ(Handset(0).State().connectAttempts, 3u);
    m_lib->FTL_DisconnectTarget(&conn);
}

TEST_F(TargetOperationsTest, StopFlagAbandonsTheConnect) {
    uint16_t com = Plug(Profile("stopped"));
    ASSERT_NE(com, 0);
    std::atomic<int32_t> stop{0};
    // Stop is pressed while the lane answers the security challenge.
    Lane(1).duringChallenge = [&stop] { stop.store(link::kStopSignal); };
    FtlConnection conn = nullptr;
    // A stop has no status of its own here; it is reported as a timeout.
    EXPECT_EQ(Connect(com, 1, &conn, nullptr, &stop), status::kTimeout);
    EXPECT_EQ(conn, nullptr);
    // The flag is raised during the challenge, which comes before da-init, so the DA stage must
    // not begin.
    EXPECT_EQ(std::count(Lane(1).events.begin(), Lane(1).events.end(), "da-init"), 0);
    // Already set before the call: nothing is opened at all.
    EXPECT_EQ(Connect(com, 1, &conn, nullptr, &stop), status::kTimeout);
    // The port is free again for the next lane.
    Lane(1).duringChallenge = nullptr;
    // `stop` is still set, so this connect is made without it.
    ASSERT_EQ(Connect(com, 1, &conn), 0);
    m_lib->FTL_DisconnectTarget(&conn);
}

TEST_F(TargetOperationsTest, HandlesInUseByAConnectRefuseAReload) {
    uint16_t com = Plug(Profile("busy"));
    ASSERT_NE(com, 0);
    // -1 stands for a reload that never ran, which keeps a callback that was not called from
    // passing as busy.
    int authReload = -1, daReload = -1;
    // The UI thread reloads while the lane is inside the connect.
    Lane(3).duringChallenge = [&] {
        std::thread ui([&] {
            authReload = m_lib->FTL_LoadAuthFile(m_auth, m_dir.File("model.auth").c_str());
            daReload = m_lib->FTL_LoadDAFile(m_da, m_daPath.c_str(), 1, 0);
        });
        // Joined inside the callback, so both reloads finish while the connect still holds the
        // handles. It also means a reload has to refuse at once: if it waited for the handle,
        // neither the callback nor the connect could return.
        ui.join();
    };
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 3, &conn), 0);
    EXPECT_EQ(authReload, status::kHandleBusy);
    EXPECT_EQ(daReload, status::kHandleBusy);
    // Once connected the handles are free again.
    EXPECT_EQ(m_lib->FTL_LoadAuthFile(m_auth, m_dir.File("model.auth").c_str()), 0);
    EXPECT_EQ(m_lib->FTL_LoadDAFile(m_da, m_daPath.c_str(), 1, 0), 0);
    m_lib->FTL_DisconnectTarget(&conn);
}

TEST_F(TargetOperationsTest, UnplugInTheMiddleOfADownload) {
    sim::HandsetProfile profile = Profile("unplugged");
    // The DA payload is added so that the connect completes first. The images before ANDROID take
    // 379395 bytes, so a break 2 MiB into the image stream falls within ANDROID.
    profile.faults.unplugAfterBytes = m_daPayload.size() + 2 * 1024 * 1024;
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, kImages);
    DownloadArg arg = testing::MakeDownloadArg(0, dl);
    int rc = m_lib->FTL_Download(conn, &arg, nullptr);
    // The loss may show as a broken link or as a timeout, and either is accepted. What matters is
    // that the download fails and post-process is never reported.
    EXPECT_TRUE(rc == link::status::kDaLinkLost || rc == link::status::kTimeout) << rc;
    EXPECT_EQ(std::count(Lane(0).events.begin(), Lane(0).events.end(), "post-process"), 0);
    // Nothing is sent to a handset that is gone: the disconnect returns at once.
    EXPECT_EQ(m_lib->FTL_DisconnectTarget(&conn), 0);
    m_lib->FTL_DestroyDownloadHandle(dl);
}

TEST_F(TargetOperationsTest, CorruptedFrameIsResentAndFlashIsRight) {
    sim::HandsetProfile profile = Profile("flipping");
    // A byte in the middle of the image stream, after the DA.
    profile.faults.flipByteAt = m_daPayload.size() + 1024 * 1024 + 5;
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, kImages);
    DownloadArg arg = testing::MakeDownloadArg(0, dl);
    // The flipped byte must not surface as an error, and the comparison below makes sure that it
    // did not reach the flash either.
    ASSERT_EQ(m_lib->FTL_Download(conn, &arg, nullptr), 0);
    for (const auto& [name, size] : kImages)
        EXPECT_EQ(FlashBytes(0, BeginOf(name), size), ImageBytes(name, size)) << name;
    m_lib->FTL_DisconnectTarget(&conn);
    m_lib->FTL_DestroyDownloadHandle(dl);
}

TEST_F(TargetOperationsTest, FailedFlashWriteFailsTheDownload) {
    sim::HandsetProfile profile = Profile("failing");
    // UBOOT comes after PRELOADER and MBR, so there are regions already written when the failure
    // occurs.
    profile.faults.failWriteRegion = "UBOOT";
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, kImages);
    DownloadArg arg = testing::MakeDownloadArg(0, dl);
    // Starts at 0, the value of a good download, so the 1 below must have been set by the failed
    // call.
    uint8_t result = 0;
    EXPECT_EQ(m_lib->FTL_Download(conn, &arg, &result), link::status::kFlashWriteFailed);
    EXPECT_EQ(result, 1);
    // The regions before it were written; the connection still works.
    EXPECT_EQ(FlashBytes(0, 0x100000, 512), ImageBytes("MBR", 512));
    uint32_t mv = 0;
    EXPECT_EQ(m_lib->FTL_GetBatteryVoltage(conn, 0, &mv), 0);
    m_lib->FTL_DisconnectTarget(&conn);
    m_lib->FTL_DestroyDownloadHandle(dl);
}

TEST_F(TargetOperationsTest, LocalImageChangedAfterBindingIsNotWritten) {
    uint16_t com = Plug(Profile("changed"));
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, {{"MBR", 512}});
    // Replaces the bound 512-byte file with one of 600 bytes, so both size and content differ from
    // what the handle was given.
    m_dir.Write("MBR.img", std::string(600, 'x'));
    DownloadArg arg = testing::MakeDownloadArg(0, dl);
    EXPECT_EQ(m_lib->FTL_Download(conn, &arg, nullptr), status::kFileChanged);
    // Still zero, so the change is noticed before any byte of the region is written.
    EXPECT_EQ(FlashBytes(0, 0x100000, 512), std::vector<uint8_t>(512, 0));
    m_lib->FTL_DisconnectTarget(&conn);
    m_lib->FTL_DestroyDownloadHandle(dl);
}

TEST_F(TargetOperationsTest, PortsThatCannotBeHad) {
    uint16_t com = Plug(Profile("locked"));
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    // Not in the registry.
    EXPECT_EQ(Connect(uint16_t(com + 50), 0, &conn), status::kPortBusy);
    // Held by another program.
    int other = ::open(Handset(0).State().devicePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file, not to the process, so this second open stands in for
    // another program even though the test itself holds it.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Connect(com, 0, &conn), status::kPortBusy);
    ::close(other);
    // Closing the descriptor gave up the lock, so the same port can now be had.
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    // A second lane on the same port while the first holds it.
    FtlConnection second = nullptr;
    EXPECT_EQ(Connect(com, 1, &second), status::kPortBusy);
    // A switch that cannot open the new port must not give up the old one; the voltage read below
    // goes through the same connection.
    EXPECT_EQ(m_lib->FTL_SwitchComPort(&conn, uint16_t(com + 50)), status::kPortNotOpened);
    uint32_t mv = 0;
    EXPECT_EQ(m_lib->FTL_GetBatteryVoltage(conn, 0, &mv), 0);  // still on the old port
    m_lib->FTL_DisconnectTarget(&conn);
}

TEST_F(TargetOperationsTest, WrongKeysAreRefusedByTheHandset) {
    uint16_t com = Plug(Profile("secure"));
    ASSERT_NE(com, 0);
    std::string error;
    // A second, valid key pair that the handset does not know. The two halves below use it one at
    // a time, first in the authentication file and then in the signer.
    ASSERT_TRUE(sla::GenerateKeyPair(m_dir.File("other.key"), m_dir.File("other.pub"), &error));
    // Authentication file of another key.
    ASSERT_EQ(WriteAuthFile(m_dir.File("other.auth"), m_dir.File("other.pub")), 0);
    ASSERT_EQ(m_lib->FTL_LoadAuthFile(m_auth, m_dir.File("other.auth").c_str()), 0);
    FtlConnection conn = nullptr;
    EXPECT_EQ(Connect(com, 0, &conn), link::status::kAuthMismatch);
    // Challenge answered with another private key.
    ASSERT_EQ(m_lib->FTL_LoadAuthFile(m_auth, m_dir.File("model.auth").c_str()), 0);
    // The matching authentication file was loaded again just before, so the signature is the only
    // thing wrong and the status changes from kAuthMismatch to kSlaFailed.
    OpenSslSlaLibrary other(SlaConfig{m_dir.File("other.key")});
    // Both functions hold `other` by reference, so it must outlive every connect made with this
    // signer.
    testing::SetSigner([&other](uint32_t a, const uint8_t* c, uint32_t l, uint8_t** ans,
                                uint32_t* len) { return other.SlaEntry1(a, c, l, ans, len); },
                       [&other](uint32_t a, uint8_t* ans) { return other.SlaEntry2(a, ans); });
    EXPECT_EQ(Connect(com, 0, &conn), link::status::kSlaFailed);
    EXPECT_EQ(conn, nullptr);
}

TEST_F(TargetOperationsTest, ConnectNeedsLoadedHandles) {
    FtlDaHandle emptyDa = nullptr;
    FtlAuthHandle emptyAuth = nullptr;
    // Created but never given a file: such a handle is valid to pass, yet not ready for a connect.
    ASSERT_EQ(m_lib->FTL_CreateDAHandle(&emptyDa), 0);
    ASSERT_EQ(m_lib->FTL_CreateAuthHandle(&emptyAuth), 0);
    static const std::atomic<int32_t> stop{0};
    FtlConnection conn = nullptr;
    ConnectResult result;
    // Only the DA handle is empty here and only the authentication handle in the next call, so
    // each status can have just one cause.
    ConnectArg arg = testing::MakeConnectArg(0, emptyDa, m_auth);
    EXPECT_EQ(m_lib->FTL_ConnectTarget(3, &arg, &result, 0, &stop, &conn, 0), status::kDaNotReady);
    arg = testing::MakeConnectArg(0, m_da, emptyAuth);
    EXPECT_EQ(m_lib->FTL_ConnectTarget(3, &arg, &result, 0, &stop, &conn, 0),
              status::kAuthNotReady);
    EXPECT_EQ(m_lib->FTL_ConnectTarget(3, nullptr, &result, 0, &stop, &conn, 0),
              status::kInvalidArgument);
    uint32_t mv = 0;
    EXPECT_EQ(m_lib->FTL_GetBatteryVoltage(nullptr, 0, &mv), status::kInvalidConnection);
    // A null pointer and a pointer to a null connection both count as already disconnected, so
    // clean-up code need not test for either.
    EXPECT_EQ(m_lib->FTL_DisconnectTarget(nullptr), 0);
    EXPECT_EQ(m_lib->FTL_DisconnectTarget(&conn), 0);
}

// Lanes sending one file at the same time share its SHA-256: each lane's
// read-back is still checked against it, and one lane's bad flash cell
// fails that lane alone.
TEST_F(TargetOperationsTest, LanesDownloadFromOneHandleAtOnce) {
    constexpr int kLanesHere = 3;
    constexpr int kBadLane = 1;
    std::vector<uint16_t> coms;
    for (int i = 0; i < kLanesHere; ++i) {
        sim::HandsetProfile profile = Profile("lane" + std::to_string(i));
        // 2 MiB into ANDROID, at address 0x600000. The image is a little over 3 MiB long, so the
        // bad cell lies inside the data that is written and checked.
        if (i == kBadLane) profile.faults.stuckByteAddress = BeginOf("ANDROID") + 2 * 1024 * 1024;
        coms.push_back(Plug(profile));
        // All handsets are plugged before any thread starts; handset i therefore belongs to lane
        // i, which the FlashBytes calls below rely on.
        ASSERT_NE(coms.back(), 0);
    }
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, kImages);
    // Sized in advance so that each thread writes only its own element and the vector never moves;
    // no lock is needed.
    std::vector<int> results(kLanesHere, -1);
    std::vector<std::thread> lanes;
    for (int i = 0; i < kLanesHere; ++i) {
        // `i` is captured by value, since the loop goes on changing it while the threads run.
        lanes.emplace_back([&, i] {
            FtlConnection conn = nullptr;
            results[i] = Connect(coms[i], uint32_t(i), &conn);
            if (results[i] == 0) {
                DownloadArg arg = testing::MakeDownloadArg(uint32_t(i), dl);
                results[i] = m_lib->FTL_Download(conn, &arg, nullptr);
            }
            // Also reached after a failed connect, when the connection is null and the call does
            // nothing.
            m_lib->FTL_DisconnectTarget(&conn);
        });
    }
    // Meanwhile the UI thread reads the table.
    for (int k = 0; k < 50; ++k) {
        RegionInfo infos[kMaxRegions];
        uint32_t count = 0;
        ASSERT_EQ(m_lib->FTL_GetAllRegionInfo(dl, infos, kMaxRegions, &count), 0);
    }
    // The results and the flash may be read only once every lane has ended, and the shared handle
    // must not be destroyed before that.
    for (auto& lane : lanes) lane.join();
    for (int i = 0; i < kLanesHere; ++i) {
        if (i == kBadLane) {
            // The write itself is accepted; it is the check of what was read back that fails this
            // lane.
            EXPECT_EQ(results[i], link::status::kChecksumMismatch);
            continue;
        }
        EXPECT_EQ(results[i], 0) << "lane " << i;
        for (const auto& [name, size] : kImages)
            EXPECT_EQ(FlashBytes(size_t(i), BeginOf(name), size), ImageBytes(name, size))
                << "lane " << i << " " << name;
    }
    m_lib->FTL_DestroyDownloadHandle(dl);
}

}  // namespace
}  // namespace pelmo::flashlib
