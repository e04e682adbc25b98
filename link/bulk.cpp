#include "link/bulk.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "link/messages.h"

namespace pelmo::link {
namespace {

bool IsType(const Frame& f, MsgType t) {
    return f.header.type == static_cast<uint8_t>(t);
}

// A frame of another exchange arrived mid-transfer: the hooks decide whether
// it ends the transfer or is handed on.
bool StrayFrameEnds(const Frame& frame, const BulkHooks& hooks) {
    if (hooks.interrupt && hooks.interrupt(frame)) return true;
    if (hooks.other) hooks.other(frame);
    return false;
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

BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSource& source,
                     const BulkProgress& progress, const BulkParams& params,
                     const BulkHooks& hooks) {
    const uint64_t chunk = std::clamp<uint32_t>(params.chunk, 1, kMaxChunk);
    const uint64_t inFlight = chunk * std::max<uint32_t>(params.window, 1);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(chunk, length)));
    uint64_t acked = 0;
    uint64_t next = 0;
    int retries = 0;
    Frame frame;

    auto abort = [&](int32_t status) {
        transport.SendMessage(StatusRsp{status}, seq, params.timeoutMs);
        return BulkOutcome{LinkError::kAborted, status};
    };

    while (acked < length) {
        while (next < length && next - acked < inFlight) {
            size_t n = static_cast<size_t>(std::min(chunk, length - next));
            std::span<uint8_t> piece{buffer.data(), n};
            if (int rc = source(next, piece); rc != 0) return abort(rc);
            DataFrame data{next, piece};
            uint8_t prefix[DataFrame::kPrefixSize];
            data.EncodePrefix(prefix);
            LinkError e = transport.SendGathered(static_cast<uint8_t>(MsgType::kDataFrame), seq,
                                                 {prefix, sizeof prefix}, piece, params.timeoutMs);
            if (e != LinkError::kOk) return {e, 0};
            next += n;
        }

        LinkError e = transport.Receive(frame, params.timeoutMs);
        if (e == LinkError::kCorrupt) continue;  // acknowledgements are cumulative
        if (e == LinkError::kTimeout) {
            if (++retries > params.retries) return {LinkError::kTimeout, 0};
            next = acked;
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
                acked = ack.next;
                next = std::max(next, acked);
                retries = 0;
                if (progress) progress(acked);
            }
        } else if (IsType(frame, MsgType::kDataNak)) {
            DataNak nak;
            if (!DataNak::Decode(frame.payload, nak) || nak.next > length) continue;
            if (nak.next < acked) continue;
            if (++retries > params.retries) return {LinkError::kCorrupt, 0};
            if (nak.next > acked) {
                acked = nak.next;
                if (progress) progress(acked);
            }
            next = acked;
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
    Frame frame;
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
            frame = *hooks.first;
            useFirst = false;
        } else {
            e = transport.Receive(frame, params.timeoutMs);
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
            if (StrayFrameEnds(frame, hooks)) return {LinkError::kProtocol, 0};
            continue;
        }
        if (IsType(frame, MsgType::kDataFrame)) {
            DataFrame data;
            if (!DataFrame::Decode(frame.payload, data)) return abort(status::kInvalidArgument);
            if (data.offset == expected) {
                if (data.data.size() > length - expected) return abort(status::kInvalidArgument);
                if (int rc = sink(expected, data.data); rc != 0) return abort(rc);
                expected += data.data.size();
                nakSentFor = kNone;
                silences = 0;
                if (LinkError s = transport.SendMessage(DataAck{expected}, seq, params.timeoutMs);
                    s != LinkError::kOk)
                    return {s, 0};
                if (progress) progress(expected);
            } else if (data.offset < expected) {
                // A resent chunk we already have: say again where we are.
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
            hooks.other(frame);
        }
    }
    return {};
}

}  // namespace pelmo::link
