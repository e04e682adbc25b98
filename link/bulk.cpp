#include "link/bulk.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include "link/messages.h"

namespace pelmo::link {
namespace {

bool IsType(const FrameHeader& h, MsgType t) {
    return h.type == static_cast<uint8_t>(t);
}
bool IsType(const Frame& f, MsgType t) {
    return IsType(f.header, t);
}
bool IsType(const FrameView& f, MsgType t) {
    return IsType(f.header, t);
}

// A frame of another exchange arrived mid-transfer: the hooks decide whether
// it ends the transfer or is handed on.
bool StrayFrameEnds(const Frame& frame, const BulkHooks& hooks) {
    // A frame that `interrupt` claims is not shown to `other` as well. With neither hook set the
    // frame is dropped and the transfer goes on.
    if (hooks.interrupt && hooks.interrupt(frame)) return true;
    if (hooks.other) hooks.other(frame);
    return false;
}

// Copies the payload out of the view, because the hooks take a Frame and may keep it after the
// view's bytes have been reused.
Frame Owned(const FrameView& view) {
    return Frame{view.header, {view.payload.begin(), view.payload.end()}};
}

}  // namespace

BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSource& source,
                     const BulkProgress& progress, const BulkParams& params) {
    return SendBulk(transport, seq, length, source, progress, params, {});
}

BulkOutcome ReceiveBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSink& sink,
                        const BulkProgress& progress, const BulkParams& params) {
    return ReceiveBulk(transport, seq, length, sink, progress, params, {});
}

namespace {

// Reads each piece from a BulkSource into one buffer when it is sent.
class SourceFeed final : public BulkFeed {
  public:
    // Keeps only a reference to `source`, which must outlive the feed. The buffer holds one piece,
    // and no more than the whole transfer when that is shorter than a chunk.
    SourceFeed(const BulkSource& source, uint64_t length, uint64_t chunk)
        : source_(source),
          length_(length),
          chunk_(chunk),
          buffer_(static_cast<size_t>(std::min(chunk, length))) {}
    int Piece(uint64_t offset, BulkPiece& out) override {
        // The last piece is whatever remains: 600000 bytes in chunks of 262144 give 262144, 262144
        // and 75712. `offset` must not exceed the length or the subtraction wraps; SendBulk asks
        // only for offsets below it.
        const size_t n = static_cast<size_t>(std::min(chunk_, length_ - offset));
        std::span<uint8_t> piece{buffer_.data(), n};
        if (int rc = source_(offset, piece); rc != 0) return rc;
        out = BulkPiece{};
        out.offset = offset;
        out.length = n;
        out.data = piece;
        out.crc = Crc32(piece);
        return 0;
    }

  private:
    const BulkSource& source_;
    const uint64_t length_;
    const uint64_t chunk_;
    std::vector<uint8_t> buffer_;
};

}  // namespace

BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSource& source,
                     const BulkProgress& progress, const BulkParams& params,
                     const BulkHooks& hooks) {
    SourceFeed feed(source, length, std::clamp<uint32_t>(params.chunk, 1, kMaxChunk));
    return SendBulk(transport, seq, length, feed, progress, params, hooks);
}

BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, BulkFeed& feed,
                     const BulkProgress& progress, const BulkParams& params,
                     const BulkHooks& hooks) {
    const uint64_t chunk = std::clamp<uint32_t>(params.chunk, 1, kMaxChunk);
    const uint64_t window = std::max<uint32_t>(params.window, 1);
    // What is unacknowledged: line bytes bound the data, a piece count the
    // fills (which cost the receiver time but the line almost nothing).
    struct Sent {
        uint64_t end;
        uint64_t lineBytes;
    };
    std::deque<Sent> inFlight;
    uint64_t lineBytes = 0;
    uint64_t acked = 0;
    uint64_t next = 0;
    int retries = 0;
    Frame frame;

    auto abort = [&](int32_t status) {
        transport.SendMessage(StatusRsp{status}, seq, params.timeoutMs);
        return BulkOutcome{LinkError::kAborted, status};
    };
    auto goBack = [&]() {
        next = acked;
        inFlight.clear();
        lineBytes = 0;
    };
    auto acknowledged = [&](uint64_t upTo) {
        acked = upTo;
        while (!inFlight.empty() && inFlight.front().end <= acked) {
            lineBytes -= inFlight.front().lineBytes;
            inFlight.pop_front();
        }
        feed.Release(acked);
        if (progress) progress(acked);
    };

    while (acked < length) {
        while (next < length && lineBytes < chunk * window && inFlight.size() < 4 * window) {
            BulkPiece piece;
            if (int rc = feed.Piece(next, piece); rc != 0) return abort(rc);
            if (piece.offset != next || piece.length == 0 || piece.length > length - next ||
                (!piece.fill && !piece.keep && piece.data.size() != piece.length))
                return abort(status::kInvalidArgument);
            LinkError e;
            uint64_t cost;
            if (piece.keep) {
                e = transport.SendMessage(DataKeep{next, piece.length}, seq, params.timeoutMs);
                cost = kFrameOverhead + 16;
            } else if (piece.fill) {
                e = transport.SendMessage(DataFill{next, piece.length, piece.value}, seq,
                                          params.timeoutMs);
                cost = kFrameOverhead + 17;
            } else {
                DataFrame data{next, piece.data};
                uint8_t prefix[DataFrame::kPrefixSize];
                data.EncodePrefix(prefix);
                e = transport.SendGatheredCrc(static_cast<uint8_t>(MsgType::kDataFrame), seq,
                                              {prefix, sizeof prefix}, piece.data, piece.crc,
                                              params.timeoutMs);
                cost = kFrameOverhead + sizeof prefix + piece.length;
            }
            if (e != LinkError::kOk) return {e, 0};
            next += piece.length;
            inFlight.push_back({next, cost});
            lineBytes += cost;
        }

        LinkError e = transport.Receive(frame, params.timeoutMs);
        if (e == LinkError::kCorrupt) continue;  // acknowledgements are cumulative
        if (e == LinkError::kTimeout) {
            if (++retries > params.retries) return {LinkError::kTimeout, 0};
            goBack();
            continue;
        }
        if (e != LinkError::kOk) return {e, 0};
        if (frame.header.seq != seq) {
            if (StrayFrameEnds(frame, hooks)) return {LinkError::kProtocol, 0};
            continue;
        }
        if (IsType(frame, MsgType::kDataAck)) {
            DataAck ack;
            if (!DataAck::Decode(frame.payload, ack) || ack.next > length) continue;
            if (ack.next > acked) {
                // May pass `next` after a going back: those pieces had landed.
                acknowledged(ack.next);
                next = std::max(next, acked);
                retries = 0;
            }
        } else if (IsType(frame, MsgType::kDataNak)) {
            DataNak nak;
            if (!DataNak::Decode(frame.payload, nak) || nak.next > length) continue;
            if (nak.next < acked) continue;
            if (++retries > params.retries) return {LinkError::kCorrupt, 0};
            if (nak.next > acked) acknowledged(nak.next);
            goBack();
        } else if (IsType(frame, MsgType::kStatusRsp)) {
            StatusRsp status;
            if (StatusRsp::Decode(frame.payload, status) && status.status != 0)
                return {LinkError::kAborted, status.status};
        } else if (hooks.other) {
            hooks.other(frame);
        }
    }
    return {};
}

BulkOutcome ReceiveBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSink& sink,
                        const BulkProgress& progress, const BulkParams& params,
                        const BulkHooks& hooks) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    uint64_t expected = 0;
    uint64_t nakSentFor = kNone;
    int silences = 0;
    // Chunks are taken where they were received, without a copy.
    FrameView frame;
    bool useFirst = hooks.first != nullptr;

    auto nak = [&]() {
        nakSentFor = expected;
        return transport.SendMessage(DataNak{expected}, seq, params.timeoutMs);
    };
    auto abort = [&](int32_t status) {
        transport.SendMessage(StatusRsp{status}, seq, params.timeoutMs);
        return BulkOutcome{LinkError::kAborted, status};
    };

    while (expected < length) {
        LinkError e = LinkError::kOk;
        if (useFirst) {
            frame = {hooks.first->header, hooks.first->payload};
            useFirst = false;
        } else {
            e = transport.ReceiveView(frame, params.timeoutMs);
        }
        if (e == LinkError::kCorrupt) {
            if (LinkError s = nak(); s != LinkError::kOk) return {s, 0};
            continue;
        }
        if (e == LinkError::kTimeout) {
            if (++silences > params.retries) return {LinkError::kTimeout, 0};
            if (LinkError s = nak(); s != LinkError::kOk) return {s, 0};
            continue;
        }
        if (e != LinkError::kOk) return {e, 0};
        if (frame.header.seq != seq) {
            if (StrayFrameEnds(Owned(frame), hooks)) return {LinkError::kProtocol, 0};
            continue;
        }
        const bool isData = IsType(frame, MsgType::kDataFrame);
        const bool isKeep = IsType(frame, MsgType::kDataKeep);
        if (isData || isKeep || IsType(frame, MsgType::kDataFill)) {
            // A chunk, a fill or a keep: taken when it is the next piece,
            // else the sender is told where we are.
            DataFrame data;
            DataFill fill;
            DataKeep keep;
            const bool decoded = isData   ? DataFrame::Decode(frame.payload, data)
                                 : isKeep ? DataKeep::Decode(frame.payload, keep) && hooks.keep
                                          : DataFill::Decode(frame.payload, fill) && hooks.fill;
            if (!decoded) return abort(status::kInvalidArgument);
            const uint64_t offset = isData ? data.offset : isKeep ? keep.offset : fill.offset;
            const uint64_t size = isData ? data.data.size() : isKeep ? keep.length : fill.length;
            if (offset == expected) {
                if (size > length - expected) return abort(status::kInvalidArgument);
                int rc = isData   ? sink(expected, data.data)
                         : isKeep ? hooks.keep(expected, keep.length)
                                  : hooks.fill(expected, fill.length, fill.value);
                if (rc != 0) return abort(rc);
                expected += size;
                nakSentFor = kNone;
                silences = 0;
                if (LinkError s = transport.SendMessage(DataAck{expected}, seq, params.timeoutMs);
                    s != LinkError::kOk)
                    return {s, 0};
                if (progress) progress(expected);
            } else if (offset < expected) {
                // A resent piece we already have: say again where we are.
                if (LinkError s = transport.SendMessage(DataAck{expected}, seq, params.timeoutMs);
                    s != LinkError::kOk)
                    return {s, 0};
            } else if (nakSentFor != expected) {
                if (LinkError s = nak(); s != LinkError::kOk) return {s, 0};
            }
        } else if (IsType(frame, MsgType::kStatusRsp)) {
            StatusRsp status;
            if (StatusRsp::Decode(frame.payload, status) && status.status != 0)
                return {LinkError::kAborted, status.status};
        } else if (hooks.other) {
            hooks.other(Owned(frame));
        }
    }
    return {};
}

}  // namespace pelmo::link
