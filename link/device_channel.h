// The handset end of the link: takes commands, answers them, and handles by
// itself what is not a new command (handshake probes, damaged frames,
// resent commands, late bulk frames). Not thread-safe: one thread per
// handset.
#pragma once

#include <cstdint>
#include <vector>

#include "link/bulk.h"
#include "link/messages.h"
#include "link/transport.h"

namespace pelmo::link {

class DeviceChannel {
  public:
    explicit DeviceChannel(Transport& transport) : transport_(&transport) {}

    Transport& transport() { return *transport_; }

    // Waits at most `timeoutMs` for the next new command. Meanwhile answers
    // SyncCmd (which also forgets the last command), NAKs damaged frames,
    // resends the cached reply to a resent command and re-acknowledges
    // chunks of a transfer that already completed. kOk: `out` is the command.
    LinkError NextCommand(Frame& out, int timeoutMs);

    // Final reply to the current command; kept to answer a resend.
    template <class R>
    LinkError Reply(const R& reply) {
        std::vector<uint8_t> payload;
        reply.Encode(payload);
        return ReplyRaw(static_cast<uint8_t>(R::kType), std::move(payload));
    }
    // A reply that is not final (FormatProgressRsp); not kept.
    template <class R>
    LinkError Interim(const R& reply) {
        return transport_->SendMessage(reply, seq_);
    }

    // Transfers under the current command's sequence number. A handshake
    // probe or a new command arriving meanwhile ends the transfer (kProtocol)
    // and is the next thing NextCommand handles. kAborted: the sink or source
    // failed, or the peer sent a status; `abortStatus` tells which. `fill`
    // and `keep`, when set, take the transfer's DataFill and DataKeep pieces.
    LinkError ReceiveBulk(uint64_t length, const BulkSink& sink, const BulkParams& params,
                          int32_t* abortStatus, const BulkFill& fill = {},
                          const BulkKeep& keep = {});
    LinkError SendBulk(uint64_t length, const BulkSource& source, const BulkParams& params,
                       int32_t* abortStatus);

    uint16_t seq() const { return seq_; }

  private:
    LinkError ReplyRaw(uint8_t type, std::vector<uint8_t> payload);
    BulkHooks Hooks();

    Transport* transport_;
    uint16_t seq_ = 0;
    bool haveLast_ = false;  // a command with seq_ was taken
    uint8_t lastReplyType_ = 0;
    std::vector<uint8_t> lastReply_;
    bool haveReply_ = false;
    bool bulkDone_ = false;  // last transfer under seq_ completed
    uint64_t bulkLength_ = 0;
    bool havePending_ = false;  // a frame that interrupted a transfer
    Frame pending_;
};

}  // namespace pelmo::link
