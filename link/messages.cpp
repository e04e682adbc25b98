#include "link/messages.h"

#include "link/wire.h"

namespace pelmo::link {

using wire::Reader;
using wire::Writer;

bool IsKnownType(uint8_t type) {
    return (type >= 0x01 && type <= 0x15) || type == 0x1F || (type >= 0x40 && type <= 0x4C) ||
           type == 0x5F || (type >= 0x80 && type <= 0x84);
}

const char* TypeName(uint8_t type) {
    switch (static_cast<MsgType>(type)) {
        case MsgType::kSyncCmd:
            return "SyncCmd";
        case MsgType::kBromStartCmd:
            return "BromStartCmd";
        case MsgType::kSlaChallengeCmd:
            return "SlaChallengeCmd";
        case MsgType::kSlaAnswerCmd:
            return "SlaAnswerCmd";
        case MsgType::kAuthCheckCmd:
            return "AuthCheckCmd";
        case MsgType::kDaDownloadCmd:
            return "DaDownloadCmd";
        case MsgType::kDaStartCmd:
            return "DaStartCmd";
        case MsgType::kDaInfoCmd:
            return "DaInfoCmd";
        case MsgType::kConnectInfoCmd:
            return "ConnectInfoCmd";
        case MsgType::kBatteryCmd:
            return "BatteryCmd";
        case MsgType::kSetReadPositionCmd:
            return "SetReadPositionCmd";
        case MsgType::kReadIdBlockCmd:
            return "ReadIdBlockCmd";
        case MsgType::kReadbackCmd:
            return "ReadbackCmd";
        case MsgType::kFormatCmd:
            return "FormatCmd";
        case MsgType::kWriteMemoryCmd:
            return "WriteMemoryCmd";
        case MsgType::kDownloadBeginCmd:
            return "DownloadBeginCmd";
        case MsgType::kDownloadEndCmd:
            return "DownloadEndCmd";
        case MsgType::kHighSpeedCmd:
            return "HighSpeedCmd";
        case MsgType::kRebootCmd:
            return "RebootCmd";
        case MsgType::kDisconnectCmd:
            return "DisconnectCmd";
        case MsgType::kBlockDigestsCmd:
            return "BlockDigestsCmd";
        case MsgType::kChipIdCmd:
            return "ChipIdCmd";
        case MsgType::kStatusRsp:
            return "StatusRsp";
        case MsgType::kSyncRsp:
            return "SyncRsp";
        case MsgType::kBromStartRsp:
            return "BromStartRsp";
        case MsgType::kSlaChallengeRsp:
            return "SlaChallengeRsp";
        case MsgType::kDaInfoRsp:
            return "DaInfoRsp";
        case MsgType::kConnectInfoRsp:
            return "ConnectInfoRsp";
        case MsgType::kBatteryRsp:
            return "BatteryRsp";
        case MsgType::kIdBlockRsp:
            return "IdBlockRsp";
        case MsgType::kChecksumRsp:
            return "ChecksumRsp";
        case MsgType::kFormatProgressRsp:
            return "FormatProgressRsp";
        case MsgType::kFormatRsp:
            return "FormatRsp";
        case MsgType::kNakRsp:
            return "NakRsp";
        case MsgType::kBlockDigestsRsp:
            return "BlockDigestsRsp";
        case MsgType::kChipIdRsp:
            return "ChipIdRsp";
        case MsgType::kDataFrame:
            return "DataFrame";
        case MsgType::kDataAck:
            return "DataAck";
        case MsgType::kDataNak:
            return "DataNak";
        case MsgType::kDataFill:
            return "DataFill";
        case MsgType::kDataKeep:
            return "DataKeep";
    }
    return "unknown";
}

// Messages with no fields.
#define PELMO_EMPTY_MESSAGE(Name)                           \
    void Name::Encode(std::vector<uint8_t>&) const {}       \
    bool Name::Decode(std::span<const uint8_t> in, Name&) { \
        return in.empty();                                  \
    }

// An empty payload decodes as any message of this group; the type byte alone tells them apart. A
// single extra byte makes Decode fail.
PELMO_EMPTY_MESSAGE(SlaChallengeCmd)
PELMO_EMPTY_MESSAGE(DaStartCmd)
PELMO_EMPTY_MESSAGE(DaInfoCmd)
PELMO_EMPTY_MESSAGE(ConnectInfoCmd)
PELMO_EMPTY_MESSAGE(BatteryCmd)
PELMO_EMPTY_MESSAGE(DownloadEndCmd)
PELMO_EMPTY_MESSAGE(DisconnectCmd)
PELMO_EMPTY_MESSAGE(NakRsp)
PELMO_EMPTY_MESSAGE(ChipIdCmd)
#undef PELMO_EMPTY_MESSAGE

// Messages of one u32 field.
#define PELMO_U32_MESSAGE(Name, field)                          \
    void Name::Encode(std::vector<uint8_t>& out) const {        \
        Writer(out).U32(static_cast<uint32_t>(field));          \
    }                                                           \
    bool Name::Decode(std::span<const uint8_t> in, Name& out) { \
        Reader r(in);                                           \
        uint32_t v = 0;                                         \
        if (!r.U32(v) || !r.Done()) return false;               \
        out.field = static_cast<decltype(out.field)>(v);        \
        return true;                                            \
    }

PELMO_U32_MESSAGE(SyncCmd, token)
PELMO_U32_MESSAGE(BromStartCmd, attempt)
PELMO_U32_MESSAGE(DaDownloadCmd, length)
PELMO_U32_MESSAGE(SetReadPositionCmd, position)
PELMO_U32_MESSAGE(ReadIdBlockCmd, length)
PELMO_U32_MESSAGE(HighSpeedCmd, enable)
PELMO_U32_MESSAGE(RebootCmd, delayMs)
PELMO_U32_MESSAGE(StatusRsp, status)
PELMO_U32_MESSAGE(SyncRsp, token)
PELMO_U32_MESSAGE(BatteryRsp, millivolts)
#undef PELMO_U32_MESSAGE

// Messages of one u64 field.
#define PELMO_U64_MESSAGE(Name, field)                          \
    void Name::Encode(std::vector<uint8_t>& out) const {        \
        Writer(out).U64(field);                                 \
    }                                                           \
    bool Name::Decode(std::span<const uint8_t> in, Name& out) { \
        Reader r(in);                                           \
        return r.U64(out.field) && r.Done();                    \
    }

PELMO_U64_MESSAGE(FormatRsp, formattedBytes)
PELMO_U64_MESSAGE(DataAck, next)
PELMO_U64_MESSAGE(DataNak, next)
#undef PELMO_U64_MESSAGE

void SlaAnswerCmd::Encode(std::vector<uint8_t>& out) const {
    // The size limit is applied in Decode, not here, so the sender must keep the signature within
    // kMaxSignatureSize or the other end refuses it.
    Writer(out).Blob(signature);
}
bool SlaAnswerCmd::Decode(std::span<const uint8_t> in, SlaAnswerCmd& out) {
    Reader r(in);
    return r.Blob(out.signature, kMaxSignatureSize) && r.Done();
}

void AuthCheckCmd::Encode(std::vector<uint8_t>& out) const {
    Writer(out).Str(keyId);
}
bool AuthCheckCmd::Decode(std::span<const uint8_t> in, AuthCheckCmd& out) {
    Reader r(in);
    // The bound passed to Str is a maximum, and the final size test makes it exact: a well-formed
    // 63-character id is read in full and then refused. The characters themselves are not checked
    // here.
    return r.Str(out.keyId, kKeyIdSize) && r.Done() && out.keyId.size() == kKeyIdSize;
}

void ReadbackCmd::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(address);
    w.U64(length);
}
bool ReadbackCmd::Decode(std::span<const uint8_t> in, ReadbackCmd& out) {
    Reader r(in);
    // Checks form, not range: 16 bytes decode even if the length is zero or address + length wraps
    // past 64 bits, so whoever handles the command must judge the range.
    return r.U64(out.address) && r.U64(out.length) && r.Done();
}

void FormatCmd::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(begin);
    w.U64(length);
}
bool FormatCmd::Decode(std::span<const uint8_t> in, FormatCmd& out) {
    Reader r(in);
    // Same 16-byte form as ReadbackCmd, so a mistaken type would turn a read into an erase without
    // any decoding error.
    return r.U64(out.begin) && r.U64(out.length) && r.Done();
}

void WriteMemoryCmd::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(address);
    w.Blob(data);
}
bool WriteMemoryCmd::Decode(std::span<const uint8_t> in, WriteMemoryCmd& out) {
    Reader r(in);
    // With the 8-byte address and 4-byte blob length, a full chunk makes a payload of 1,048,588
    // bytes. An empty write is refused although its form is complete.
    return r.U64(out.address) && r.Blob(out.data, kMaxChunk) && r.Done() && !out.data.empty();
}

void DownloadBeginCmd::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.Str(regionName);
    w.U64(address);
    w.U64(length);
}
bool DownloadBeginCmd::Decode(std::span<const uint8_t> in, DownloadBeginCmd& out) {
    Reader r(in);
    // The name comes first and varies in size, so the two integers have no fixed position: for a
    // 4-character name they start at bytes 6 and 14 of a 22-byte payload.
    return r.Str(out.regionName, kMaxRegionNameSize) && r.U64(out.address) && r.U64(out.length) &&
           r.Done();
}

void BromStartRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U32(bromVersion);
    w.U32(hardwareCode);
    w.U32(hardwareVersion);
}
bool BromStartRsp::Decode(std::span<const uint8_t> in, BromStartRsp& out) {
    Reader r(in);
    // Reads stop at the first failure. An 8-byte payload fills the first two fields and fails on
    // the third, so the result must not be used after false.
    return r.U32(out.bromVersion) && r.U32(out.hardwareCode) && r.U32(out.hardwareVersion) &&
           r.Done();
}

void SlaChallengeRsp::Encode(std::vector<uint8_t>& out) const {
    Writer(out).Blob(nonce);
}
bool SlaChallengeRsp::Decode(std::span<const uint8_t> in, SlaChallengeRsp& out) {
    Reader r(in);
    return r.Blob(out.nonce, kNonceSize) && r.Done() && out.nonce.size() == kNonceSize;
}

void DaInfoRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.Str(version);
    w.U32(length);
}
bool DaInfoRsp::Decode(std::span<const uint8_t> in, DaInfoRsp& out) {
    Reader r(in);
    // The limit of 31 characters leaves room for a terminating NUL in a buffer of kDaVersionSize
    // bytes.
    return r.Str(out.version, kDaVersionSize - 1) && r.U32(out.length) && r.Done();
}

void ConnectInfoRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U32(bromVersion);
    w.U32(hardwareCode);
    w.U32(hardwareVersion);
    w.U32(daVersionMajor);
    w.U32(daVersionMinor);
    w.Str(chipName);
    // No count is sent: both ends rely on kEmmcParts, so changing that constant changes the
    // payload form.
    for (uint32_t size : emmcPartSize) w.U32(size);
    w.U64(emmcUserSize);
}
bool ConnectInfoRsp::Decode(std::span<const uint8_t> in, ConnectInfoRsp& out) {
    Reader r(in);
    bool ok = r.U32(out.bromVersion) && r.U32(out.hardwareCode) && r.U32(out.hardwareVersion) &&
              r.U32(out.daVersionMajor) && r.U32(out.daVersionMinor) &&
              r.Str(out.chipName, kChipNameSize - 1);
    // Once a read has failed, ok stays false and the remaining rounds read nothing, which keeps a
    // later field from being taken from the wrong place.
    for (uint32_t& size : out.emmcPartSize) ok = ok && r.U32(size);
    return ok && r.U64(out.emmcUserSize) && r.Done();
}

void IdBlockRsp::Encode(std::vector<uint8_t>& out) const {
    Writer(out).Blob(bytes);
}
bool IdBlockRsp::Decode(std::span<const uint8_t> in, IdBlockRsp& out) {
    Reader r(in);
    // Only the upper limit is tested. The reply may hold fewer bytes than were asked for, so the
    // requester has to compare the sizes itself.
    return r.Blob(out.bytes, kMaxIdBlockSize) && r.Done();
}

void ChecksumRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(length);
    w.U32(crc32);
    // The digest goes out without a length because its size is fixed, which makes the payload 8 +
    // 4 + 32 = 44 bytes.
    w.Bytes(sha256);
}
bool ChecksumRsp::Decode(std::span<const uint8_t> in, ChecksumRsp& out) {
    Reader r(in);
    return r.U64(out.length) && r.U32(out.crc32) && r.Bytes(out.sha256.data(), kSha256Size) &&
           r.Done();
}

void FormatProgressRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U8(percent);
    w.U64(done);
    w.U64(total);
}
bool FormatProgressRsp::Decode(std::span<const uint8_t> in, FormatProgressRsp& out) {
    Reader r(in);
    // A uint8_t can hold up to 255, so 101 to 255 are refused here. Whether percent agrees with
    // done and total is not checked.
    return r.U8(out.percent) && r.U64(out.done) && r.U64(out.total) && r.Done() &&
           out.percent <= 100;
}

void ChipIdRsp::Encode(std::vector<uint8_t>& out) const {
    Writer(out).Bytes(chipId);
}
bool ChipIdRsp::Decode(std::span<const uint8_t> in, ChipIdRsp& out) {
    Reader r(in);
    // Exactly 16 raw bytes pass; the array has the same constant as its size, so the read fills it
    // completely.
    return r.Bytes(out.chipId.data(), kChipIdSize) && r.Done();
}

void BlockDigestsCmd::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(address);
    w.U64(length);
}
bool BlockDigestsCmd::Decode(std::span<const uint8_t> in, BlockDigestsCmd& out) {
    Reader r(in);
    return r.U64(out.address) && r.U64(out.length) && r.Done() && out.length != 0 &&
           out.length <= kMaxDigestBlocks * kDigestBlockSize;
}

void BlockDigestsRsp::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U16(static_cast<uint16_t>(blocks.size()));
    for (const BlockDigest& b : blocks) {
        w.U32(b.crc32);
        w.Bytes(b.sha256);
    }
}
bool BlockDigestsRsp::Decode(std::span<const uint8_t> in, BlockDigestsRsp& out) {
    Reader r(in);
    uint16_t count = 0;
    if (!r.U16(count) || count == 0 || count > kMaxDigestBlocks) return false;
    out.blocks.assign(count, BlockDigest{});
    for (BlockDigest& b : out.blocks)
        if (!r.U32(b.crc32) || !r.Bytes(b.sha256.data(), kSha256Size)) return false;
    return r.Done();
}

void DataFrame::EncodePrefix(uint8_t out[kPrefixSize]) const {
    // Lowest byte first, whatever the host's byte order, and it must match what Encode writes for
    // the offset. Offset 0x100000 gives 00 00 10 00 00 00 00 00. The caller supplies room for all
    // 8 bytes, as the array parameter is really a pointer.
    for (size_t i = 0; i < kPrefixSize; ++i) out[i] = static_cast<uint8_t>(offset >> (8 * i));
}
void DataFrame::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(offset);
    // The chunk has no length of its own and runs to the end of the payload, so no field can be
    // added after it.
    w.Bytes(data);
}
bool DataFrame::Decode(std::span<const uint8_t> in, DataFrame& out) {
    Reader r(in);
    if (!r.U64(out.offset)) return false;
    // Takes all that is left, so no Done test is needed. The view is valid as long as the payload
    // buffer is: use or copy the bytes before that buffer is reused.
    out.data = r.Rest();
    // A payload of just the 8-byte offset is refused, as is a chunk of kMaxChunk + 1 bytes.
    return !out.data.empty() && out.data.size() <= kMaxChunk;
}

void DataFill::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(offset);
    w.U64(length);
    w.U8(value);
}
bool DataFill::Decode(std::span<const uint8_t> in, DataFill& out) {
    Reader r(in);
    // A zero-length run would cover nothing and not move the transfer forward. There is no upper
    // limit such as kMaxChunk here, because the payload stays at 17 bytes however long the run is.
    return r.U64(out.offset) && r.U64(out.length) && r.U8(out.value) && r.Done() && out.length != 0;
}

void DataKeep::Encode(std::vector<uint8_t>& out) const {
    Writer w(out);
    w.U64(offset);
    w.U64(length);
}
bool DataKeep::Decode(std::span<const uint8_t> in, DataKeep& out) {
    Reader r(in);
    return r.U64(out.offset) && r.U64(out.length) && r.Done() && out.length != 0;
}

}  // namespace pelmo::link
