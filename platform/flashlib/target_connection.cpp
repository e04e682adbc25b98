#include "platform/flashlib/target_connection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "link/link_status.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

// Stands for a missing callback, a callback that succeeds without a usable signature, and a
// callback code outside 6000 to 6129.
constexpr int kSlaCallbackFailed = 6000;

// Rounds down and stops at 100: 1 of 3 gives 33. An empty total counts as complete, which also
// avoids a division by zero.
uint8_t Percent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    return static_cast<uint8_t>(std::min<uint64_t>(100, done * 100 / total));
}

// Byte counts of the callbacks are 32-bit; larger totals saturate.
uint32_t Clamp32(uint64_t value) {
    // A total of 5368709120 bytes (5 GiB) is reported as 4294967295 instead of wrapping round to
    // 1073741824.
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// Only these two codes mean that nobody is left on the port. After other errors, such as a refused
// command, the handset may still take a disconnect.
bool DeviceGone(int status) {
    return status == link::status::kBromLinkLost || status == link::status::kDaLinkLost;
}

}  // namespace

TargetConnection::TargetConnection(const LinkConfig& config, DebugLog& log,
                                   const std::atomic<int32_t>* stopFlag)
    : m_config(config), m_log(log), m_stopFlag(stopFlag) {}

TargetConnection::~TargetConnection() {
    Close();
}

bool TargetConnection::Stopped() const {
    // Relaxed order is enough because the flag carries nothing but its own value. A null flag
    // means no stop can be asked for, and values other than the stop signal are ignored.
    return m_stopFlag && m_stopFlag->load(std::memory_order_relaxed) == link::kStopSignal;
}

// Returns the status it was given, so that callers can log and return in one statement. It changes
// m_listening, so it has to be called with the mutex held.
int TargetConnection::Failed(int status, const char* what) {
    if (DeviceGone(status)) m_listening = false;
    m_log.Line("%s failed on %s: %d", what, m_port.path().c_str(), status);
    return status;
}

// Runs under the lock Connect already holds. The mutex is not recursive, so locking again in here
// would hang.
int TargetConnection::Handshake() {
    if (Stopped()) return status::kTimeout;
    int rc = m_channel->Handshake(m_config.handshakeAttempts);
    if (rc != 0) return Failed(rc, "handshake");
    return status::kOk;
}

int TargetConnection::SecurityChallenge(const ConnectArg& arg) {
    if (!arg.pfnSlaChallenge) return Failed(kSlaCallbackFailed, "security challenge (no callback)");
    auto sign = [&arg](std::span<const uint8_t> nonce, std::vector<uint8_t>& answer) -> int {
        uint8_t* signature = nullptr;
        uint32_t signatureLength = 0;
        int rc =
            arg.pfnSlaChallenge(arg.pContext, nonce.data(), static_cast<uint32_t>(nonce.size()),
                                &signature, &signatureLength);
        if (rc == 0 && signature && signatureLength > 0 &&
            signatureLength <= link::kMaxSignatureSize)
            answer.assign(signature, signature + signatureLength);
        else if (rc == 0)
            rc = kSlaCallbackFailed;
        if (signature && arg.pfnSlaChallengeEnd) arg.pfnSlaChallengeEnd(arg.pContext, signature);
        // The challenge library's own 6000-range codes say more than 6000.
        if (rc != 0 && (rc < 6000 || rc > 6129)) rc = kSlaCallbackFailed;
        return rc;
    };
    m_channel->SetStage(link::Stage::kSecurity);
    int rc = m_channel->SecurityChallenge(sign);
    if (rc != 0) return Failed(rc, "security challenge");
    // Lengths only: the nonce and the answer are never logged.
    m_log.Line("security challenge answered");
    return status::kOk;
}

int TargetConnection::Connect(const std::string& devicePath, const ConnectInputs& in,
                              ConnectResult* result) {
    std::lock_guard lock(m_mutex);
    const ConnectArg& arg = *in.arg;
    if (Stopped()) return status::kTimeout;
    if (int rc = m_port.Open(devicePath); rc != status::kOk) {
        m_log.Line("COM%u: %s cannot be opened exclusively", in.comPort, devicePath.c_str());
        return rc;
    }
    m_transport = std::make_unique<link::Transport>(m_port.fd(), m_stopFlag);
    link::ChannelParams params;
    params.replyTimeoutMs = m_config.replyTimeoutMs;
    params.retries = m_config.retries;
    params.bulk = m_config.bulk;
    m_channel = std::make_unique<link::HostChannel>(*m_transport, params);
    m_listening = true;
    m_log.Line("COM%u: connecting on %s (storage code %d)", in.comPort, devicePath.c_str(),
               in.storageCode);

    m_channel->SetStage(link::Stage::kBootRom);
    if (int rc = Handshake(); rc != 0) return rc;

    // The record's retry count is the number of start commands sent.
    uint32_t attempts = std::max<uint32_t>(1, arg.nBromStartCmdRetryCount);
    link::BromStartRsp brom;
    int rc = 0;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        if (Stopped()) return status::kTimeout;
        rc = m_channel->BromStart(attempt, brom);
        if (rc != link::status::kBromRefused) break;
        m_log.Line("boot-ROM start %u of %u refused", attempt, attempts);
    }
    if (rc != 0) return Failed(rc, "boot-ROM start");
    if (arg.pfnBromStage) arg.pfnBromStage(arg.pContext, brom.hardwareCode, brom.hardwareVersion);

    // The boot ROM trusts the key of the authentication file only after the
    // challenge proved that we hold its private half.
    if (Stopped()) return status::kTimeout;
    if (rc = SecurityChallenge(arg); rc != 0) return rc;
    if (Stopped()) return status::kTimeout;
    if (rc = m_channel->Call(link::AuthCheckCmd{in.keyId}); rc != 0)
        return Failed(rc, "authentication key check");

    if (Stopped()) return status::kTimeout;
    m_channel->SetStage(link::Stage::kDaDownload);
    const std::vector<uint8_t>& daFile = in.da->file;
    const uint64_t daTotal = daFile.size();
    if (arg.pfnDaDownloadInit) arg.pfnDaDownloadInit(arg.pContext);
    auto daProgress = [&arg, daTotal](uint64_t done) {
        if (arg.pfnDaDownloadProgress)
            arg.pfnDaDownloadProgress(arg.pContext, Percent(done, daTotal), Clamp32(done),
                                      Clamp32(daTotal));
    };
    daProgress(0);
    if (rc = m_channel->DownloadDa(daFile, daProgress); rc != 0) return Failed(rc, "DA download");
    m_log.Line("DA %s sent (%zu bytes)", in.da->version.c_str(), daFile.size());

    if (Stopped()) return status::kTimeout;
    m_channel->SetStage(link::Stage::kDa);
    if (arg.pfnPreProcess) arg.pfnPreProcess(arg.pContext);
    link::ConnectInfoRsp info;
    if (rc = m_channel->Call(link::ConnectInfoCmd{}, info); rc != 0)
        return Failed(rc, "connect information");

    ConnectResult filled;
    filled.nBromVersion = info.bromVersion;
    filled.nHardwareCode = info.hardwareCode;
    filled.nHardwareVersion = info.hardwareVersion;
    filled.nDaVersionMajor = info.daVersionMajor;
    filled.nDaVersionMinor = info.daVersionMinor;
    std::memcpy(filled.strChipName, info.chipName.data(),
                std::min(info.chipName.size(), sizeof(filled.strChipName) - 1));
    for (size_t i = 0; i < link::kEmmcParts; ++i) filled.nEmmcPartSize[i] = info.emmcPartSize[i];
    filled.nEmmcUserSize = info.emmcUserSize;
    *result = filled;
    m_log.Line("COM%u: connected to %s", in.comPort, filled.strChipName);
    // Stop abandons only the connect: what follows writes the handset and
    // runs to its own end, or a stopped download would leave it half-written.
    m_stopFlag = nullptr;
    m_transport->SetStopFlag(nullptr);
    return status::kOk;
}

// Like the operations after it, needs a channel from Connect; before that, or after Close, the
// pointer is null.
int TargetConnection::BatteryVoltage(uint32_t* millivolts) {
    std::lock_guard lock(m_mutex);
    link::BatteryRsp reply;
    if (int rc = m_channel->Call(link::BatteryCmd{}, reply); rc != 0)
        return Failed(rc, "battery voltage");
    *millivolts = reply.millivolts;
    return status::kOk;
}

int TargetConnection::SetReadPosition(uint32_t position) {
    std::lock_guard lock(m_mutex);
    if (int rc = m_channel->Call(link::SetReadPositionCmd{position}); rc != 0)
        return Failed(rc, "set read position");
    return status::kOk;
}

// The caller's buffer must have room for nLength bytes. A position of 0 sends no move, so the read
// then starts wherever the handset's read position stands.
int TargetConnection::ReadIdBlock(IdBlockRequest* request) {
    std::lock_guard lock(m_mutex);
    // A position in the request moves the read position first.
    if (request->nPosition != 0) {
        if (int rc = m_channel->Call(link::SetReadPositionCmd{request->nPosition}); rc != 0)
            return Failed(rc, "set read position");
    }
    link::IdBlockRsp reply;
    if (int rc = m_channel->Call(link::ReadIdBlockCmd{request->nLength}, reply); rc != 0)
        return Failed(rc, "identity block");
    // A reply of another length is refused as a whole: a longer one would overrun the buffer, a
    // shorter one leave its tail stale.
    if (reply.bytes.size() != request->nLength)
        return Failed(link::status::kDaNotReady, "identity block (length)");
    std::memcpy(request->pBuffer, reply.bytes.data(), reply.bytes.size());
    return status::kOk;
}

int TargetConnection::ReadChipId(uint8_t* chipId) {
    std::lock_guard lock(m_mutex);
    if (Stopped()) return status::kTimeout;
    link::ChipIdRsp reply;
    if (int rc = m_channel->Call(link::ChipIdCmd{}, reply); rc != 0) return Failed(rc, "chip id");
    // Makes the build fail if the link's chip id and the caller's buffer size ever differ, since
    // the copy below relies on both being equal.
    static_assert(link::kChipIdSize == kChipIdLength);
    std::memcpy(chipId, reply.chipId.data(), kChipIdLength);
    return status::kOk;
}

int TargetConnection::Readback(const std::vector<ReadbackItemInfo>& items, const ReadbackArg& arg) {
    std::lock_guard lock(m_mutex);
    uint64_t total = 0;
    for (const ReadbackItemInfo& item : items) total += item.nLength;
    if (arg.pfnReadbackInit)
        arg.pfnReadbackInit(arg.pContext, static_cast<uint32_t>(items.size()), Clamp32(total), 0, 0,
                            0);
    uint64_t before = 0;
    for (const ReadbackItemInfo& item : items) {
        auto progress = [&](uint64_t done) {
            if (arg.pfnReadbackProgress)
                arg.pfnReadbackProgress(arg.pContext, Percent(before + done, total),
                                        Clamp32(before + done), Clamp32(total));
        };
        int rc =
            m_channel->Readback(item.nAddress, item.nLength,
                                std::span<uint8_t>(item.pBuffer, item.nBufferLength), progress);
        if (rc != 0) return Failed(rc, "readback");
        before += item.nLength;
    }
    m_log.Line("readback of %zu items, %llu bytes", items.size(),
               static_cast<unsigned long long>(total));
    return status::kOk;
}

int TargetConnection::Format(const FormatArg& arg, FormatResult* result) {
    std::lock_guard lock(m_mutex);
    if (arg.pfnFormatInit) arg.pfnFormatInit(arg.pContext, arg.nOption, 0, 0, 0, 0);
    link::FormatRsp reply;
    auto progress = [&arg](const link::FormatProgressRsp& p) {
        if (arg.pfnFormatProgress) arg.pfnFormatProgress(arg.pContext, p.percent);
    };
    int rc = m_channel->Format(link::FormatCmd{arg.nBeginAddr, arg.nLength}, reply, progress);
    if (rc != 0) return Failed(rc, "format");
    if (result) {
        *result = FormatResult{};
        result->nFormattedBytes = reply.formattedBytes;
    }
    m_log.Line("formatted 0x%llx + 0x%llx (option %u)",
               static_cast<unsigned long long>(arg.nBeginAddr),
               static_cast<unsigned long long>(arg.nLength), arg.nOption);
    return status::kOk;
}

std::vector<link::BlockDigest> TargetConnection::HeldBlocks(const PlannedRegion& region) {
    std::vector<link::BlockDigest> held;
    if (!m_config.skipUnchangedBlocks || m_noBlockDigests) return held;
    const int rc = m_channel->BlockDigests(region.begin, region.image->length(), held);
    if (rc == 0) return held;
    held.clear();
    m_noBlockDigests = rc == status::kInvalidArgument;
    m_log.Line("region %s: the handset cannot tell what it holds (status %d); sent whole",
               region.name.c_str(), rc);
    return held;
}

DownloadTally TargetConnection::LastDownload() {
    std::lock_guard lock(m_mutex);
    return m_lastDownload;
}

int TargetConnection::Download(const DownloadPlan& plan, const DownloadArg& arg) {
    std::lock_guard lock(m_mutex);
    m_lastDownload = DownloadTally{};
    DownloadTally& tally = m_lastDownload;
    uint64_t bootTotal = 0, flashTotal = 0;
    for (const PlannedRegion& region : plan.regions)
        (region.bootloader ? bootTotal : flashTotal) += region.image->length();
    uint64_t bootDone = 0, flashDone = 0;
    bool bootStarted = false, flashStarted = false;

    for (const PlannedRegion& region : plan.regions) {
        const uint64_t length = region.image->length();
        RegionImage::Reader reader;
        if (int rc = region.image->Open(reader); rc != 0) return Failed(rc, region.name.c_str());

        uint64_t& done = region.bootloader ? bootDone : flashDone;
        const uint64_t total = region.bootloader ? bootTotal : flashTotal;
        FtlProgressCallback progressCb =
            region.bootloader ? arg.pfnBootloaderDownloadProgress : arg.pfnFlashDownloadProgress;
        bool& started = region.bootloader ? bootStarted : flashStarted;
        if (!started) {
            started = true;
            if (region.bootloader && arg.pfnBootloaderDownloadInit)
                arg.pfnBootloaderDownloadInit(arg.pContext);
            if (!region.bootloader && arg.pfnFlashDownloadInit)
                arg.pfnFlashDownloadInit(arg.pContext);
            if (progressCb) progressCb(arg.pContext, 0, 0, Clamp32(total));
        }

        const uint64_t before = done;
        bool checksumAnnounced = false;
        auto announceChecksum = [&]() {
            if (checksumAnnounced) return;
            checksumAnnounced = true;
            if (arg.pfnChecksumInit) arg.pfnChecksumInit(arg.pContext, region.name.c_str());
            if (arg.pfnChecksumProgress)
                arg.pfnChecksumProgress(arg.pContext, 0, 0, Clamp32(length));
        };
        auto progress = [&](uint64_t sent) {
            done = before + sent;
            if (progressCb)
                progressCb(arg.pContext, Percent(done, total), Clamp32(done), Clamp32(total));
        };
        // The handset reads the region back from its flash and reports how far.
        auto verifying = [&](uint64_t read) {
            announceChecksum();
            if (arg.pfnChecksumProgress)
                arg.pfnChecksumProgress(arg.pContext, Percent(read, length), Clamp32(read),
                                        Clamp32(length));
        };
        auto source = [&reader](uint64_t offset, std::span<uint8_t> out) {
            return reader.Read(offset, out.data(), out.size());
        };
        // Lanes sending this file at the same time hash it once between them.
        const std::shared_ptr<link::SharedSha256> sharedSha = region.image->SharedDigest();
        const std::vector<link::BlockDigest> held = HeldBlocks(region);
        link::ChecksumRsp handset;
        handset.length = ~uint64_t{0};  // no answer yet
        uint64_t kept = 0;
        int rc = m_channel->DownloadRegion(region.name, region.begin, length, source, progress,
                                           &handset, verifying, sharedSha.get(), held, &kept);
        tally.verifiedBytes += rc == 0 ? length : 0;
        tally.keptBytes += kept;
        // What the region holds, as the handset hashed it: the bytes sent
        // when rc is 0, other bytes on a mismatch (a shared digest hashes
        // each piece as the first lane read it). The caller judges both.
        const bool answered =
            rc == 0 || (rc == link::status::kChecksumMismatch && handset.length == length);
        if (answered && arg.pfnRegionWritten) {
            const int refused =
                arg.pfnRegionWritten(arg.pContext, region.name.c_str(),
                                     region.image->source().c_str(), handset.sha256.data());
            if (refused != 0) return Failed(refused, region.name.c_str());
        }
        if (rc != 0) return Failed(rc, region.name.c_str());
        announceChecksum();
        if (arg.pfnChecksumProgress)
            arg.pfnChecksumProgress(arg.pContext, 100, Clamp32(length), Clamp32(length));
        m_log.Line("region %s: %llu bytes at 0x%llx written and verified (crc %08x), %llu of "
                   "them unchanged and not sent",
                   region.name.c_str(), static_cast<unsigned long long>(length),
                   static_cast<unsigned long long>(region.begin), handset.crc32,
                   static_cast<unsigned long long>(kept));
    }
    m_log.Line("download: %llu bytes written and verified, %llu sent, %llu skipped as unchanged",
               static_cast<unsigned long long>(tally.verifiedBytes),
               static_cast<unsigned long long>(tally.verifiedBytes - tally.keptBytes),
               static_cast<unsigned long long>(tally.keptBytes));
    if (arg.pfnPostProcess) arg.pfnPostProcess(arg.pContext);
    return status::kOk;
}

// Sends the buffer in pieces of at most kMaxChunk: two and a half chunks go out as two full pieces
// and one half. An empty buffer sends nothing and succeeds. After a failure the earlier pieces
// stay written.
int TargetConnection::WriteMemory(const WriteArg& arg) {
    std::lock_guard lock(m_mutex);
    uint64_t offset = 0;
    while (offset < arg.nBufferLength) {
        size_t piece =
            static_cast<size_t>(std::min<uint64_t>(link::kMaxChunk, arg.nBufferLength - offset));
        std::span<const uint8_t> data(arg.pBuffer + offset, piece);
        if (int rc = m_channel->WriteMemory(arg.nAddress + offset, data); rc != 0)
            return Failed(rc, "write memory");
        offset += piece;
    }
    m_log.Line("wrote %u bytes at 0x%llx", arg.nBufferLength,
               static_cast<unsigned long long>(arg.nAddress));
    return status::kOk;
}

int TargetConnection::StartHighSpeed(int enable) {
    std::lock_guard lock(m_mutex);
    if (int rc = m_channel->Call(link::HighSpeedCmd{static_cast<uint32_t>(enable)}); rc != 0)
        return Failed(rc, "high-speed switch");
    // The handset leaves this port now; the next word goes to the new one.
    m_listening = false;
    m_log.Line("high-speed port asked on %s", m_port.path().c_str());
    return status::kOk;
}

// Opens the new port while the old one is still held, so a failed open changes nothing. Once the
// move is made there is no way back: a failed handshake leaves the connection on the new port.
int TargetConnection::SwitchTo(const std::string& devicePath) {
    std::lock_guard lock(m_mutex);
    SerialPort port;
    if (port.Open(devicePath) != status::kOk) {
        m_log.Line("new port %s cannot be opened", devicePath.c_str());
        return status::kPortNotOpened;
    }
    auto transport = std::make_unique<link::Transport>(port.fd(), m_stopFlag);
    // The channel is pointed at the new transport before the next line destroys the old one, so it
    // never refers to a dead object.
    m_channel->Rebind(*transport);
    m_transport = std::move(transport);
    std::string old = m_port.path();
    // Closes the old device, which its transport no longer uses. The move keeps the descriptor's
    // number, so the new transport stays valid.
    m_port = std::move(port);
    m_listening = true;
    m_log.Line("moved from %s to %s", old.c_str(), m_port.path().c_str());
    // The handset keeps its session; the probe only lines the two ends up.
    link::Stage stage = m_channel->stage();
    int rc = m_channel->Handshake(m_config.handshakeAttempts);
    // Put back before the result is looked at, so the stage survives a failed probe as well.
    m_channel->SetStage(stage);
    if (rc != 0) return Failed(rc, "handshake on the new port");
    return status::kOk;
}

int TargetConnection::Reboot(const RebootArg& arg) {
    std::lock_guard lock(m_mutex);
    if (int rc = m_channel->Call(link::RebootCmd{arg.nDelayMs}); rc != 0)
        return Failed(rc, "reboot");
    // Only an accepted reboot silences the port; after a failed one Close still tries to
    // disconnect, unless the device is gone.
    m_listening = false;
    m_log.Line("reboot in %u ms asked", arg.nDelayMs);
    return status::kOk;
}

// May be called repeatedly: a second call finds no channel and a closed port. The destructor
// relies on this.
void TargetConnection::Close() {
    std::lock_guard lock(m_mutex);
    if (m_channel && m_listening && !Stopped()) {
        link::ChannelParams& params = m_channel->params();
        // One try with the short timeout keeps a silent handset from delaying the close. The old
        // values need no restoring, because the channel is destroyed right after, and the
        // command's result is ignored because closing goes on either way.
        params.replyTimeoutMs = m_config.goodbyeTimeoutMs;
        params.retries = 0;
        m_channel->Call(link::DisconnectCmd{});
    }
    m_listening = false;
    // Channel, transport, port: each uses the next, so the user goes before what it uses.
    m_channel.reset();
    m_transport.reset();
    if (m_port.isOpen()) m_log.Line("closed %s", m_port.path().c_str());
    m_port.Close();
}

}  // namespace pelmo::flashlib
