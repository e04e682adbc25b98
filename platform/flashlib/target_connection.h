// One connection to a handset: the serial port, the link over it and the
// operations the flash library runs on it. Used by one lane at a time (a
// lock makes misuse from a second thread wait instead of race). Every
// operation blocks on the calling thread within the link's timeouts. The
// stop flag reaches only the connect: reading STOP_SIGNAL there gives up
// with 1014; once connected, every operation runs to its own end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/flash_library.h"
#include "link/host_channel.h"
#include "link/transport.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/debug_log.h"
#include "platform/flashlib/download_handle.h"
#include "platform/flashlib/serial_port.h"

namespace pelmo::flashlib {

struct LinkConfig {
    int replyTimeoutMs = 3000;   // per attempt of one command
    int retries = 3;             // resends of a command after the first try
    int handshakeAttempts = 5;   // sync probes before a connect gives up
    int goodbyeTimeoutMs = 500;  // the disconnect command at close, one try
    link::BulkParams bulk;       // chunk size, window, silence timeout, retries
    // Before a region is sent, ask the handset for digests of what it holds
    // there and do not send the blocks that equal the image's; false sends
    // every byte.
    bool skipUnchangedBlocks = true;
};

// What the last download on a connection moved, however it ended:
// `verifiedBytes` of its regions were written and verified; `keptBytes` of
// what it reported done (a failed region's too) the handset already held
// and was not sent.
struct DownloadTally {
    uint64_t verifiedBytes = 0;
    uint64_t keptBytes = 0;
};

struct ConnectInputs {
    const ConnectArg* arg = nullptr;
    std::shared_ptr<const DaImage> da;
    std::string keyId;
    uint8_t comPort = 0;
    int storageCode = 0;
};

class TargetConnection {
  public:
    TargetConnection(const LinkConfig& config, DebugLog& log, const std::atomic<int32_t>* stopFlag);
    ~TargetConnection();
    TargetConnection(const TargetConnection&) = delete;
    TargetConnection& operator=(const TargetConnection&) = delete;

    // Opens the device (1013 when it cannot be had) and runs the whole
    // connect: handshake, boot-ROM start, authentication key, security
    // challenge, DA download and start, connect information. Forgets the
    // stop flag when it succeeds.
    int Connect(const std::string& devicePath, const ConnectInputs& inputs, ConnectResult* result);

    int BatteryVoltage(uint32_t* millivolts);
    int SetReadPosition(uint32_t position);
    int ReadIdBlock(IdBlockRequest* request);
    // kChipIdLength bytes into `chipId`.
    int ReadChipId(uint8_t* chipId);
    int Readback(const std::vector<ReadbackItemInfo>& items, const ReadbackArg& arg);
    int Format(const FormatArg& arg, FormatResult* result);
    int Download(const DownloadPlan& plan, const DownloadArg& arg);
    // Of the last Download, however it ended (zero before one).
    DownloadTally LastDownload();
    int WriteMemory(const WriteArg& arg);
    int StartHighSpeed(int enable);
    // 1 when the new device cannot be opened; the old one is kept then.
    int SwitchTo(const std::string& devicePath);
    int Reboot(const RebootArg& arg);
    // Says goodbye when the handset can still hear it, then closes.
    void Close();

    const std::string& devicePath() const { return m_port.path(); }

  private:
    bool Stopped() const;
    // Status of a failed operation; remembers a lost device.
    int Failed(int status, const char* what);
    int Handshake();
    int SecurityChallenge(const ConnectArg& arg);
    // What the handset holds in the region, block by block; empty when it
    // cannot say (or skipping is off): the region is then sent whole.
    std::vector<link::BlockDigest> HeldBlocks(const PlannedRegion& region);

    const LinkConfig m_config;
    DebugLog& m_log;
    const std::atomic<int32_t>* m_stopFlag;  // null once connected
    std::mutex m_mutex;
    SerialPort m_port;
    std::unique_ptr<link::Transport> m_transport;
    std::unique_ptr<link::HostChannel> m_channel;
    // False once the handset cannot answer on this port any more (reboot,
    // high-speed switch asked, device gone): nothing is sent then.
    bool m_listening = false;
    // The handset answered the block-digest request as an unknown command:
    // it is not asked again on this connection.
    bool m_noBlockDigests = false;
    DownloadTally m_lastDownload;
};

}  // namespace pelmo::flashlib
