#include "link/device_channel.h"

#include <chrono>

namespace pelmo::link {
namespace {

// Type 0 and types above 0x3F are not commands, so they neither interrupt a transfer nor earn a
// NAK when damaged.
bool IsCommand(uint8_t type) {
    return type >= 0x01 && type <= 0x3F;
}

}  // namespace

// Stores the reply before sending it, so a resent command can still be answered if this send
// fails.
LinkError DeviceChannel::ReplyRaw(uint8_t type, std::vector<uint8_t> payload) {
    lastReplyType_ = type;
    lastReply_ = std::move(payload);
    haveReply_ = true;
    return transport_->Send(type, seq_, lastReply_);
}

LinkError DeviceChannel::NextCommand(Frame& out, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole call: frames handled on the way do not extend the wait. With a
    // timeout of zero it returns kTimeout at once and leaves a parked frame in place.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return LinkError::kTimeout;
        Frame frame;
        LinkError e = LinkError::kOk;
        // The parked frame passes through the same checks as a received one, so a SyncCmd that
        // ended a transfer is answered here.
        if (havePending_) {
            frame = std::move(pending_);
            havePending_ = false;
        } else {
            e = transport_->Receive(frame, static_cast<int>(left.count()));
        }
        if (e == LinkError::kCorrupt) {
            if (IsCommand(frame.header.type)) transport_->SendMessage(NakRsp{}, frame.header.seq);
            continue;
        }
        if (e != LinkError::kOk) return e;

        const uint8_t type = frame.header.type;
        const uint16_t seq = frame.header.seq;
        if (type == static_cast<uint8_t>(MsgType::kSyncCmd)) {
            SyncCmd sync;
            if (!SyncCmd::Decode(frame.payload, sync)) continue;
            // After a handshake the host may reuse a sequence number; with these cleared the
            // command counts as new.
            haveLast_ = haveReply_ = bulkDone_ = false;
            transport_->SendMessage(SyncRsp{sync.token}, seq);
            continue;
        }
        if (type == static_cast<uint8_t>(MsgType::kDataFrame)) {
            // The host did not hear our last acknowledgement of a transfer.
            if (bulkDone_ && seq == seq_) transport_->SendMessage(DataAck{bulkLength_}, seq);
            continue;
        }
        if (!IsCommand(type)) continue;  // late replies and acknowledgements
        if (haveLast_ && seq == seq_) {
            // While no final reply exists the repeat is simply dropped.
            if (haveReply_) transport_->Send(lastReplyType_, seq_, lastReply_);
            continue;
        }
        if (!IsKnownType(type)) {
            // Leaves `seq_` and the stored reply alone, so the previous command can still be
            // answered again.
            transport_->SendMessage(StatusRsp{status::kInvalidArgument}, seq);
            continue;
        }
        seq_ = seq;
        haveLast_ = true;
        // Otherwise a resend of the new command would be given the previous command's reply.
        haveReply_ = bulkDone_ = false;
        out = std::move(frame);
        return LinkError::kOk;
    }
}

BulkHooks DeviceChannel::Hooks() {
    BulkHooks hooks;
    hooks.other = [this](const Frame& f) {
        // The announcing command again: its acceptance was lost.
        if (IsCommand(f.header.type) && f.header.seq == seq_ && haveReply_)
            transport_->Send(lastReplyType_, seq_, lastReply_);
    };
    hooks.interrupt = [this](const Frame& f) {
        if (!IsCommand(f.header.type)) return false;
        // One slot is enough, because returning true ends the transfer.
        pending_ = f;
        havePending_ = true;
        return true;
    };
    return hooks;
}

LinkError DeviceChannel::ReceiveBulk(uint64_t length, const BulkSink& sink,
                                     const BulkParams& params, int32_t* abortStatus,
                                     const BulkFill& fill, const BulkKeep& keep) {
    BulkHooks hooks = Hooks();
    hooks.fill = fill;
    hooks.keep = keep;
    BulkOutcome outcome = link::ReceiveBulk(*transport_, seq_, length, sink, {}, params, hooks);
    if (abortStatus) *abortStatus = outcome.status;
    if (outcome.error == LinkError::kOk) {
        bulkDone_ = true;
        bulkLength_ = length;
    }
    return outcome.error;
}

LinkError DeviceChannel::SendBulk(uint64_t length, const BulkSource& source,
                                  const BulkParams& params, int32_t* abortStatus) {
    BulkOutcome outcome = link::SendBulk(*transport_, seq_, length, source, {}, params, Hooks());
    // Written on every outcome, and zero unless the transfer was aborted.
    if (abortStatus) *abortStatus = outcome.status;
    return outcome.error;
}

}  // namespace pelmo::link
