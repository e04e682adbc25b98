// Windowed bulk transfer of one byte range, either direction.
//
// The sender keeps up to `window` chunks in flight; the receiver takes them
// strictly in order, acknowledges each with DataAck(next) and answers a
// damaged or out-of-order chunk with DataNak(next); the sender then goes
// back to `next` (go-back-N). A sender that hears nothing within the
// timeout goes back to the last acknowledged byte. Each going back counts
// as one retry; when `retries` run out the transfer fails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "link/transport.h"

namespace pelmo::link {

struct BulkParams {
    uint32_t chunk = 256 * 1024;  // bytes per DataFrame, at most kMaxChunk
    uint32_t window = 8;          // chunks in flight
    int timeoutMs = 5000;         // silence that counts as a loss
    int retries = 4;
};

// Fills `out` with the bytes at `offset` of the transfer; may be asked for
// the same offset again after a loss. Returns 0 or a status that aborts.
using BulkSource = std::function<int(uint64_t offset, std::span<uint8_t> out)>;
// Takes the bytes at `offset`, each offset exactly once and in order.
// Returns 0 or a status that aborts.
using BulkSink = std::function<int(uint64_t offset, std::span<const uint8_t> data)>;
// Writes `length` bytes of `value` at `offset` (a DataFill). Returns 0 or a
// status that aborts.
using BulkFill = std::function<int(uint64_t offset, uint64_t length, uint8_t value)>;
// Keeps the `length` bytes at `offset` that the receiver already holds (a
// DataKeep). Returns 0 or a status that aborts.
using BulkKeep = std::function<int(uint64_t offset, uint64_t length)>;
// Bytes delivered (sender: acknowledged) so far.
using BulkProgress = std::function<void(uint64_t done)>;

struct BulkOutcome {
    LinkError error = LinkError::kOk;
    // With kAborted: the status of the callback that failed, or the one the
    // peer sent in a StatusRsp under the transfer's sequence number.
    int32_t status = 0;
};

// Sends [0, length) from `source` under sequence number `seq`. Ends when
// every byte is acknowledged. A StatusRsp from the peer under `seq` aborts.
BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSource& source,
                     const BulkProgress& progress, const BulkParams& params = {});

// Receives [0, length) into `sink` under `seq`. When the sink fails, the
// peer is told with StatusRsp(status) and the outcome is kAborted.
BulkOutcome ReceiveBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSink& sink,
                        const BulkProgress& progress, const BulkParams& params = {});

// One piece of a transfer as the sender sends it: bytes with their CRC-32,
// a run of one value that the receiver writes itself (DataFill), or bytes
// the receiver already holds (DataKeep).
struct BulkPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool fill = false;
    bool keep = false;
    uint8_t value = 0;              // with `fill`
    std::span<const uint8_t> data;  // `length` bytes, without `fill`
    uint32_t crc = 0;               // CRC-32 of `data`
};

// Where a sender takes its pieces from; the pieces tile [0, length) in order.
class BulkFeed {
  public:
    virtual ~BulkFeed() = default;
    // The piece that starts at `offset` (or the rest of the one that holds
    // it). Its data stays valid until the next call, or for a feed that works
    // ahead until Release has passed its end. Returns 0 or a status.
    virtual int Piece(uint64_t offset, BulkPiece& out) = 0;
    // Every byte before `offset` has been acknowledged: it is not asked for
    // again.
    virtual void Release(uint64_t offset) { (void)offset; }
};

// Optional extras of a transfer.
struct BulkHooks {
    // Gets every frame that is neither bulk traffic of this transfer nor a
    // StatusRsp under its sequence number (for instance a resent command).
    std::function<void(const Frame&)> other;
    // A frame already received that belongs to the transfer (receiver only).
    const Frame* first = nullptr;
    // Asked about every frame under another sequence number before `other`:
    // true ends the transfer at once with kProtocol (the peer has moved on,
    // for instance to a new handshake); the caller keeps the frame.
    std::function<bool(const Frame&)> interrupt;
    // Takes the DataFill pieces of the transfer (receiver only); without it a
    // DataFill aborts the transfer as malformed.
    BulkFill fill;
    // Takes the DataKeep pieces the same way.
    BulkKeep keep;
};

BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSource& source,
                     const BulkProgress& progress, const BulkParams& params,
                     const BulkHooks& hooks);
BulkOutcome ReceiveBulk(Transport& transport, uint16_t seq, uint64_t length, const BulkSink& sink,
                        const BulkProgress& progress, const BulkParams& params,
                        const BulkHooks& hooks);
// Sends the pieces of `feed`; at most `params.window` chunks' worth of bytes
// on the line and 4 x window pieces unacknowledged.
BulkOutcome SendBulk(Transport& transport, uint16_t seq, uint64_t length, BulkFeed& feed,
                     const BulkProgress& progress, const BulkParams& params,
                     const BulkHooks& hooks);

}  // namespace pelmo::link
