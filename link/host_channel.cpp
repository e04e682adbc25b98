#include "link/host_channel.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace pelmo::link {
namespace {

bool IsType(const Frame& f, MsgType t) {
    return f.header.type == static_cast<uint8_t>(t);
}

uint32_t RandomU32() {
    std::random_device rd;
    return rd();
}

}  // namespace

// The random first number makes it unlikely that a reply left over from an earlier channel matches
// the first commands of this one.
HostChannel::HostChannel(Transport& transport, const ChannelParams& params)
    : transport_(&transport), params_(params), seq_(static_cast<uint16_t>(RandomU32())) {}

// An aborted transfer already carries the status that explains it; mapping it by stage would lose
// that reason.
int HostChannel::FromOutcome(const BulkOutcome& outcome) const {
    if (outcome.error == LinkError::kAborted) return outcome.status;
    return ToStatus(outcome.error, stage_);
}

// A reply must match both the number and the token of the current probe, so a late answer to an
// earlier probe is passed over. Damaged and foreign frames cost no attempt but restart the wait; a
// timeout moves on to the next probe.
int HostChannel::Handshake(int attempts) {
    transport_->FlushInput();
    LinkError last = LinkError::kTimeout;
    for (int i = 0; i < attempts; ++i) {
        const uint32_t token = RandomU32();
        ++seq_;
        LinkError e = transport_->SendMessage(SyncCmd{token}, seq_, params_.replyTimeoutMs);
        // Other send errors fall through to the wait below, which then decides whether the probe
        // is repeated.
        if (e == LinkError::kStopped || e == LinkError::kClosed || e == LinkError::kIo)
            return ToStatus(e, stage_);
        Frame frame;
        for (;;) {
            e = transport_->Receive(frame, params_.replyTimeoutMs);
            if (e == LinkError::kCorrupt) continue;
            if (e != LinkError::kOk) break;
            SyncRsp reply;
            if (frame.header.seq == seq_ && IsType(frame, MsgType::kSyncRsp) &&
                SyncRsp::Decode(frame.payload, reply) && reply.token == token) {
                havePending_ = false;
                reack_ = false;
                return 0;
            }
        }
        if (e != LinkError::kTimeout) return ToStatus(e, stage_);
        last = e;
        transport_->FlushInput();
    }
    return ToStatus(last, stage_);
}

// Takes a new number and drops the readback state tied to the old one, so that a held data frame
// or a repeated DataAck cannot leak into this command.
int HostChannel::Exchange(uint8_t type, std::span<const uint8_t> payload, MsgType expected,
                          Frame& reply, const std::function<void(const Frame&)>& interim) {
    ++seq_;
    havePending_ = false;
    reack_ = false;
    return Transact(type, payload, expected, reply, interim, true);
}

// Loops until a reply, a final error or the end of the retries. With retries = 3 and sendFirst
// set, a silent line sees four sends and four waits: the fourth timeout makes resends 4, which is
// over the limit. Resends keep seq_, so a late reply to an earlier try is still accepted.
int HostChannel::Transact(uint8_t type, std::span<const uint8_t> payload, MsgType expected,
                          Frame& reply, const std::function<void(const Frame&)>& interim,
                          bool sendFirst) {
    // Our own copy: `payload` may live in encoded_, which interim callers reuse.
    std::vector<uint8_t> command(payload.begin(), payload.end());
    // Corruption sticks: once it is recorded, later timeouts do not overwrite it, and the caller
    // gets the status for a corrupted link.
    LinkError last = LinkError::kTimeout;
    int resends = 0;
    bool send = sendFirst;
    for (;;) {
        if (send) {
            LinkError e = transport_->Send(type, seq_, command, params_.replyTimeoutMs);
            if (e == LinkError::kStopped || e == LinkError::kClosed || e == LinkError::kIo)
                return ToStatus(e, stage_);
            send = false;
        }
        Frame frame;
        LinkError e = transport_->Receive(frame, params_.replyTimeoutMs);
        if (e == LinkError::kOk) {
            if (frame.header.seq != seq_) continue;  // stale reply of an earlier command
            if (IsType(frame, expected)) {
                reply = std::move(frame);
                if (expected == MsgType::kStatusRsp) {
                    StatusRsp status;
                    if (!StatusRsp::Decode(reply.payload, status))
                        return ToStatus(LinkError::kProtocol, stage_);
                    return status.status;
                }
                return 0;
            }
            // The command was answered by a status instead of the expected type; a nonzero one
            // ends it without a resend.
            if (IsType(frame, MsgType::kStatusRsp)) {
                StatusRsp status;
                if (!StatusRsp::Decode(frame.payload, status))
                    return ToStatus(LinkError::kProtocol, stage_);
                // A zero here is the resent acceptance of a readback.
                if (status.status != 0) return status.status;
                continue;
            }
            // A NAK counts against the same limit as timeouts and damaged replies.
            if (IsType(frame, MsgType::kNakRsp)) {
                last = LinkError::kCorrupt;
                if (++resends > params_.retries) return ToStatus(last, stage_);
                send = true;
                continue;
            }
            if (IsType(frame, MsgType::kDataFrame)) {
                // `reply` stays untouched on this path; the frame waits in pending_ for Readback
                // to pass on.
                if (expected == MsgType::kStatusRsp && !reack_) {
                    // The acceptance of a readback was lost but its data flows.
                    pending_ = std::move(frame);
                    havePending_ = true;
                    return 0;
                }
                // Acknowledges the full length, whichever chunk was repeated, because the whole
                // transfer has already been received.
                if (reack_) transport_->SendMessage(DataAck{reackLength_}, seq_);
                continue;
            }
            if (IsType(frame, MsgType::kFormatProgressRsp) || interim) {
                if (interim) interim(frame);
                continue;  // the command is alive: wait again in full
            }
            continue;
        }
        if (e == LinkError::kCorrupt) {
            // The header of a damaged frame can still be read, so one under another number costs
            // no resend.
            if (frame.header.seq != seq_) continue;
            last = LinkError::kCorrupt;
            if (++resends > params_.retries) return ToStatus(last, stage_);
            // Clears what is left of the damaged reply before the command goes out again.
            transport_->FlushInput();
            send = true;
            continue;
        }
        if (e == LinkError::kTimeout) {
            if (last != LinkError::kCorrupt) last = LinkError::kTimeout;
            if (++resends > params_.retries) return ToStatus(last, stage_);
            transport_->FlushInput();
            send = true;
            continue;
        }
        return ToStatus(e, stage_);
    }
}

int HostChannel::BromStart(uint32_t attempt, BromStartRsp& reply) {
    stage_ = Stage::kBootRom;
    return Call(BromStartCmd{attempt}, reply);
}

// A nonzero result of `sign` is returned as it is, before any answer is sent. A signature that is
// empty or over the limit is refused here as well.
int HostChannel::SecurityChallenge(
    const std::function<int(std::span<const uint8_t>, std::vector<uint8_t>&)>& sign) {
    stage_ = Stage::kSecurity;
    SlaChallengeRsp challenge;
    if (int rc = Call(SlaChallengeCmd{}, challenge); rc != 0) return rc;
    SlaAnswerCmd answer;
    if (int rc = sign(challenge.nonce, answer.signature); rc != 0) return rc;
    if (answer.signature.empty() || answer.signature.size() > kMaxSignatureSize)
        return status::kSlaFailed;
    return Call(answer);
}

// The size is announced in 32 bits, hence the upper bound. The stage becomes kDa only after
// DaStartCmd succeeds, so a link lost before that is reported as a failed DA download.
int HostChannel::DownloadDa(std::span<const uint8_t> daFile, const BulkProgress& progress) {
    stage_ = Stage::kDaDownload;
    if (daFile.empty() || daFile.size() > UINT32_MAX) return status::kInvalidArgument;
    if (int rc = Call(DaDownloadCmd{static_cast<uint32_t>(daFile.size())}); rc != 0) return rc;
    BulkSource source = [&](uint64_t offset, std::span<uint8_t> out) {
        std::memcpy(out.data(), daFile.data() + offset, out.size());
        return 0;
    };
    BulkOutcome outcome =
        SendBulk(*transport_, seq_, daFile.size(), source, progress, params_.bulk);
    if (outcome.error != LinkError::kOk) return FromOutcome(outcome);
    if (int rc = Call(DaStartCmd{}); rc != 0) return rc;
    stage_ = Stage::kDa;
    return 0;
}

int HostChannel::Format(const FormatCmd& command, FormatRsp& reply,
                        const std::function<void(const FormatProgressRsp&)>& progress) {
    Frame frame;
    // Frames that are not valid progress replies are ignored here, yet they still restart the wait
    // in Transact.
    auto interim = [&](const Frame& f) {
        FormatProgressRsp step;
        if (IsType(f, MsgType::kFormatProgressRsp) && FormatProgressRsp::Decode(f.payload, step) &&
            progress)
            progress(step);
    };
    int rc = Exchange(static_cast<uint8_t>(MsgType::kFormatCmd), Encoded(command),
                      MsgType::kFormatRsp, frame, interim);
    if (rc != 0) return rc;
    return FormatRsp::Decode(frame.payload, reply) ? 0 : ToStatus(LinkError::kProtocol, stage_);
}

// Runs in three steps under one sequence number: the command and its acceptance, the bulk data,
// then the handset's checksum. `out` is filled as data arrives, so it may hold partial or
// unverified bytes when the result is not 0.
int HostChannel::Readback(uint64_t address, uint64_t length, std::span<uint8_t> out,
                          const BulkProgress& progress) {
    if (out.size() < length) return 1010;  // buffer too small
    ReadbackCmd command{address, length};
    // Kept in a local buffer because the second Transact below may have to resend the same
    // command.
    std::vector<uint8_t> payload;
    command.Encode(payload);
    Frame frame;
    if (int rc = Exchange(static_cast<uint8_t>(MsgType::kReadbackCmd), payload, MsgType::kStatusRsp,
                          frame, {});
        rc != 0)
        return rc;

    DigestBuilder digest;
    // The digest takes no account of `offset`: it is right only when pieces arrive in order and
    // once each.
    BulkSink sink = [&](uint64_t offset, std::span<const uint8_t> data) {
        std::memcpy(out.data() + offset, data.data(), data.size());
        digest.Update(data);
        return 0;
    };
    BulkHooks hooks;
    // Declared outside the block because hooks.first points to it during ReceiveBulk.
    Frame first;
    if (havePending_) {
        first = std::move(pending_);
        havePending_ = false;
        hooks.first = &first;
    }
    BulkOutcome outcome =
        ReceiveBulk(*transport_, seq_, length, sink, progress, params_.bulk, hooks);
    if (outcome.error != LinkError::kOk) return FromOutcome(outcome);

    // From here, repeated chunks are answered with a DataAck for the whole length. The command is
    // not sent first, since it is already under way; it goes out again only if the checksum is
    // damaged, refused by a NAK or late.
    reack_ = true;
    reackLength_ = length;
    int rc = Transact(static_cast<uint8_t>(MsgType::kReadbackCmd), payload, MsgType::kChecksumRsp,
                      frame, {}, false);
    reack_ = false;
    if (rc != 0) return rc;
    ChecksumRsp handset;
    if (!ChecksumRsp::Decode(frame.payload, handset)) return ToStatus(LinkError::kProtocol, stage_);
    return Matches(digest.Finish(), handset) ? 0 : status::kChecksumMismatch;
}

// The handset's checksum must equal that of `data`, so 0 means more than that the command was
// accepted.
int HostChannel::WriteMemory(uint64_t address, std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kMaxChunk) return status::kInvalidArgument;
    WriteMemoryCmd command{address, std::vector<uint8_t>(data.begin(), data.end())};
    ChecksumRsp handset;
    if (int rc = Call(command, handset); rc != 0) return rc;
    return Matches(DigestOf(data), handset) ? 0 : status::kChecksumMismatch;
}

int HostChannel::DownloadRegion(const std::string& name, uint64_t address, uint64_t length,
                                const BulkSource& source, const BulkProgress& progress,
                                ChecksumRsp* handset, const BulkProgress& verifying,
                                SharedSha256* sharedSha, std::span<const BlockDigest> held,
                                uint64_t* keptBytes) {
    if (name.size() > kMaxRegionNameSize) return status::kInvalidArgument;
    if (int rc = Call(DownloadBeginCmd{name, address, length}); rc != 0) return rc;

    // The feed reads and checksums ahead on its own thread; each byte is
    // hashed once, in order, however often a lost chunk is sent again.
    ReadAheadFeed::Options options;
    options.chunk = params_.bulk.chunk;
    options.slots = params_.bulk.window + 2;
    options.minFill = kMinFillRun;
    options.sharedSha = sharedSha != nullptr && sharedSha->length() == length ? sharedSha : nullptr;
    options.memory = &feedMemory_;
    ReadAheadFeed feed(length, source, options, held);
    BulkOutcome outcome =
        SendBulk(*transport_, seq_, length, feed, progress, params_.bulk, BulkHooks{});
    if (keptBytes) *keptBytes = feed.keptBytes();
    if (outcome.error != LinkError::kOk) return FromOutcome(outcome);
    Digest sent;
    if (!feed.Finish(sent)) return status::kInvalidArgument;

    Frame frame;
    auto interim = [&](const Frame& f) {
        FormatProgressRsp step;
        if (verifying && IsType(f, MsgType::kFormatProgressRsp) &&
            FormatProgressRsp::Decode(f.payload, step))
            verifying(step.done);
    };
    int rc = Exchange(static_cast<uint8_t>(MsgType::kDownloadEndCmd), Encoded(DownloadEndCmd{}),
                      MsgType::kChecksumRsp, frame, interim);
    if (rc != 0) return rc;
    ChecksumRsp reply;
    if (!ChecksumRsp::Decode(frame.payload, reply)) return ToStatus(LinkError::kProtocol, stage_);
    if (handset) *handset = reply;
    return Matches(sent, reply) ? 0 : status::kChecksumMismatch;
}

int HostChannel::BlockDigests(uint64_t address, uint64_t length, std::vector<BlockDigest>& out) {
    out.clear();
    constexpr uint64_t kAsk = kMaxDigestBlocks * kDigestBlockSize;
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min(kAsk, length - done);
        BlockDigestsRsp reply;
        if (int rc = Call(BlockDigestsCmd{address + done, n}, reply); rc != 0) return rc;
        if (reply.blocks.size() != (n + kDigestBlockSize - 1) / kDigestBlockSize)
            return ToStatus(LinkError::kProtocol, stage_);
        out.insert(out.end(), reply.blocks.begin(), reply.blocks.end());
        done += n;
    }
    return 0;
}

}  // namespace pelmo::link
