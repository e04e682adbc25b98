// The host end of the link: request and reply with retries, handshake and
// the composite operations the flash library needs. Every operation blocks
// on the calling thread within its timeouts and the transport's stop flag,
// and returns 0 or a flash-library status code (link failures mapped with
// ToStatus for the current stage; statuses sent by the handset unchanged).
// Not thread-safe: one channel per connection, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "link/bulk.h"
#include "link/digest.h"
#include "link/messages.h"
#include "link/read_ahead_feed.h"
#include "link/shared_digest.h"
#include "link/transport.h"

namespace pelmo::link {

// Runs of one fill value at least this long are not sent in a region
// download: the handset writes them itself.
constexpr uint64_t kMinFillRun = 64 * 1024;

struct ChannelParams {
    int replyTimeoutMs = 3000;  // per attempt; interim replies restart it
    int retries = 3;            // resends of a command after the first try
    BulkParams bulk;
};

class HostChannel {
  public:
    explicit HostChannel(Transport& transport, const ChannelParams& params = {});

    // After a port switch: talk over `transport` from now on.
    void Rebind(Transport& transport) { transport_ = &transport; }
    Transport& transport() { return *transport_; }
    void SetStage(Stage stage) { stage_ = stage; }
    Stage stage() const { return stage_; }
    ChannelParams& params() { return params_; }

    // Flushes the line and probes with SyncCmd until the matching SyncRsp
    // arrives, skipping garbage and stale frames; at most `attempts` probes.
    int Handshake(int attempts = 5);

    // Sends `command` and waits for its reply. Returns 0 with `reply` set; the
    // handset's status when it answered StatusRsp instead; a mapped link
    // status when retries ran out.
    template <class C, class R>
    int Call(const C& command, R& reply) {
        Frame frame;
        int rc = Exchange(static_cast<uint8_t>(C::kType), Encoded(command), R::kType, frame, {});
        if (rc != 0) return rc;
        return R::Decode(frame.payload, reply) ? 0 : ToStatus(LinkError::kProtocol, stage_);
    }
    // For commands answered by a plain StatusRsp.
    template <class C>
    int Call(const C& command) {
        StatusRsp reply;
        return Call(command, reply);
    }

    // Boot-ROM start, attempt `attempt` (from 1).
    int BromStart(uint32_t attempt, BromStartRsp& reply);
    // Fetches the nonce, has `sign` answer it, sends the answer.
    // `sign` returns 0 and the signature, or a status that aborts.
    int SecurityChallenge(const std::function<int(std::span<const uint8_t> nonce,
                                                  std::vector<uint8_t>& answer)>& sign);
    // Sends the whole DA file and starts it.
    int DownloadDa(std::span<const uint8_t> daFile, const BulkProgress& progress);
    // Erases a range, reporting each interim progress reply.
    int Format(const FormatCmd& command, FormatRsp& reply,
               const std::function<void(const FormatProgressRsp&)>& progress);
    // Reads [address, address + length) into `out` (at least `length` bytes)
    // and checks the handset's CRC-32 and SHA-256 against what arrived.
    int Readback(uint64_t address, uint64_t length, std::span<uint8_t> out,
                 const BulkProgress& progress);
    // Writes `data` (1..kMaxChunk bytes) and compares the handset's checksum
    // of what it read back with `data`.
    int WriteMemory(uint64_t address, std::span<const uint8_t> data);
    // Streams one region: begin, bulk data from `source`, end; compares the
    // handset's checksum of its flash with the checksum of what was sent.
    // `handset` (may be null) receives the handset's answer.
    // `verifying`, when set, gets the handset's progress while it reads the
    // region back (bytes read so far, of `length`). `sharedSha`, when set,
    // is the SHA-256 of the same `length` bytes that other downloads compute
    // at the same time (the channel offers it every byte it reads).
    // `held`, when given, is what the handset holds there (BlockDigests):
    // blocks that equal it are not sent, and `keptBytes` (may be null)
    // receives how many bytes that spared. The handset's checksum still
    // covers the whole region as it reads it back.
    int DownloadRegion(const std::string& name, uint64_t address, uint64_t length,
                       const BulkSource& source, const BulkProgress& progress,
                       ChecksumRsp* handset = nullptr, const BulkProgress& verifying = {},
                       SharedSha256* sharedSha = nullptr, std::span<const BlockDigest> held = {},
                       uint64_t* keptBytes = nullptr);
    // The handset's digests of what it holds in [address, address + length),
    // one per kDigestBlockSize block, asked kMaxDigestBlocks blocks at a
    // time. 0 with `out` filled; else the status of the handset that cannot
    // answer (kInvalidArgument from one that does not know the command) or
    // of the link.
    int BlockDigests(uint64_t address, uint64_t length, std::vector<BlockDigest>& out);

    // Lower layer of Call: sends a payload of type `type` under a fresh
    // sequence number and waits for a reply of `expected` type (or
    // StatusRsp). `interim`, when set, receives other reply types the
    // command may send meanwhile (they restart the timeout).
    int Exchange(uint8_t type, std::span<const uint8_t> payload, MsgType expected, Frame& reply,
                 const std::function<void(const Frame&)>& interim);

    uint16_t lastSeq() const { return seq_; }

  private:
    // Waits for the reply to the command under seq_, resending `payload`
    // (same sequence number) on loss. `sendFirst` sends it before waiting.
    int Transact(uint8_t type, std::span<const uint8_t> payload, MsgType expected, Frame& reply,
                 const std::function<void(const Frame&)>& interim, bool sendFirst);
    int FromOutcome(const BulkOutcome& outcome) const;

    template <class M>
    std::span<const uint8_t> Encoded(const M& message) {
        encoded_.clear();
        message.Encode(encoded_);
        return encoded_;
    }

    Transport* transport_;
    ChannelParams params_;
    Stage stage_ = Stage::kBootRom;
    uint16_t seq_;
    std::vector<uint8_t> encoded_;
    // A bulk frame that arrived as the reply to a readback command (its
    // StatusRsp was lost); handed to the bulk receiver first.
    bool havePending_ = false;
    Frame pending_;
    // Length of the transfer just received under seq_: chunks of it that
    // arrive again are acknowledged again (the last DataAck was lost).
    bool reack_ = false;
    uint64_t reackLength_ = 0;
    // The read-ahead buffers, kept from one region download to the next.
    ReadAheadFeed::Memory feedMemory_;
};

}  // namespace pelmo::link
