// Commands and responses of the link: one type each, one encoder and one
// decoder each. Integers are little-endian; strings are a u16 length then
// the bytes (no NUL); byte blobs are a u32 length then the bytes. A decoder
// accepts only a payload of exactly its own form (no trailing bytes) and
// returns false otherwise, leaving `out` unspecified.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelmo::link {

enum class MsgType : uint8_t {
    // Host to handset.
    kSyncCmd = 0x01,
    kBromStartCmd = 0x02,
    kSlaChallengeCmd = 0x03,
    kSlaAnswerCmd = 0x04,
    kAuthCheckCmd = 0x05,
    kDaDownloadCmd = 0x06,
    kDaStartCmd = 0x07,
    kDaInfoCmd = 0x08,
    kConnectInfoCmd = 0x09,
    kBatteryCmd = 0x0A,
    kSetReadPositionCmd = 0x0B,
    kReadIdBlockCmd = 0x0C,
    kReadbackCmd = 0x0D,
    kFormatCmd = 0x0E,
    kWriteMemoryCmd = 0x0F,
    kDownloadBeginCmd = 0x10,
    kDownloadEndCmd = 0x11,
    kHighSpeedCmd = 0x12,
    kRebootCmd = 0x13,
    kDisconnectCmd = 0x14,
    kBlockDigestsCmd = 0x15,
    kChipIdCmd = 0x1F,
    // Handset to host.
    kStatusRsp = 0x40,
    kSyncRsp = 0x41,
    kBromStartRsp = 0x42,
    kSlaChallengeRsp = 0x43,
    kDaInfoRsp = 0x44,
    kConnectInfoRsp = 0x45,
    kBatteryRsp = 0x46,
    kIdBlockRsp = 0x47,
    kChecksumRsp = 0x48,
    kFormatProgressRsp = 0x49,
    kFormatRsp = 0x4A,
    kNakRsp = 0x4B,
    kBlockDigestsRsp = 0x4C,
    kChipIdRsp = 0x5F,
    // Bulk data, either direction.
    kDataFrame = 0x80,
    kDataAck = 0x81,
    kDataNak = 0x82,
    kDataFill = 0x83,
    kDataKeep = 0x84,
};

// True for every value listed above.
bool IsKnownType(uint8_t type);
const char* TypeName(uint8_t type);

constexpr size_t kNonceSize = 32;
constexpr size_t kMaxSignatureSize = 512;
constexpr size_t kKeyIdSize = 64;  // lower-case hex of a SHA-256
constexpr size_t kChipNameSize = 32;
constexpr size_t kDaVersionSize = 32;
constexpr size_t kMaxRegionNameSize = 63;
constexpr size_t kMaxIdBlockSize = 4096;
constexpr size_t kEmmcParts = 7;  // boot1, boot2, rpmb, gp1..gp4
constexpr size_t kSha256Size = 32;
constexpr size_t kChipIdSize = 16;
// Largest bulk chunk; a write-memory command carries at most this much.
constexpr uint32_t kMaxChunk = 1u << 20;
// A handset's block digests cover blocks of this size from the address
// asked (the last block of a range may be shorter), at most
// kMaxDigestBlocks of them per command.
constexpr uint64_t kDigestBlockSize = 1u << 20;
constexpr uint32_t kMaxDigestBlocks = 64;

#define PELMO_LINK_MESSAGE(Name)                                \
    static constexpr MsgType kType = MsgType::k##Name;          \
    void Encode(std::vector<uint8_t>& out) const;               \
    static bool Decode(std::span<const uint8_t> in, Name& out); \
    bool operator==(const Name&) const = default;

// ---- Commands -----------------------------------------------------------

// Handshake probe. The handset answers SyncRsp with the same token in every
// state; the host drops everything else until it sees it.
struct SyncCmd {
    uint32_t token = 0;
    PELMO_LINK_MESSAGE(SyncCmd)
};

// Boot-ROM start; `attempt` counts from 1. Answer: BromStartRsp, or
// StatusRsp(kBromRefused) while the boot ROM is not ready.
struct BromStartCmd {
    uint32_t attempt = 0;
    PELMO_LINK_MESSAGE(BromStartCmd)
};

// Asks for a fresh nonce. Answer: SlaChallengeRsp.
struct SlaChallengeCmd {
    PELMO_LINK_MESSAGE(SlaChallengeCmd)
};

// Signature of the last nonce. Answer: StatusRsp (0, or kSlaFailed).
struct SlaAnswerCmd {
    std::vector<uint8_t> signature;  // at most kMaxSignatureSize
    PELMO_LINK_MESSAGE(SlaAnswerCmd)
};

// Key id of the authentication file. Answer: StatusRsp (0, or kAuthMismatch).
struct AuthCheckCmd {
    std::string keyId;  // exactly kKeyIdSize characters
    PELMO_LINK_MESSAGE(AuthCheckCmd)
};

// Announces a DA file of `length` bytes, sent next as bulk data (host to
// handset). Answer: StatusRsp.
struct DaDownloadCmd {
    uint32_t length = 0;
    PELMO_LINK_MESSAGE(DaDownloadCmd)
};

// Checks the received DA (magic, length, CRC) and starts it. Answer:
// StatusRsp (0, or kDaDownloadFailed).
struct DaStartCmd {
    PELMO_LINK_MESSAGE(DaStartCmd)
};

struct DaInfoCmd {
    PELMO_LINK_MESSAGE(DaInfoCmd)
};

struct ConnectInfoCmd {
    PELMO_LINK_MESSAGE(ConnectInfoCmd)
};

struct BatteryCmd {
    PELMO_LINK_MESSAGE(BatteryCmd)
};

// Position inside the identity block for the next ReadIdBlockCmd.
struct SetReadPositionCmd {
    uint32_t position = 0;
    PELMO_LINK_MESSAGE(SetReadPositionCmd)
};

// Reads `length` bytes of the identity block from the read position.
// Answer: IdBlockRsp, or StatusRsp(kBadRange).
struct ReadIdBlockCmd {
    uint32_t length = 0;
    PELMO_LINK_MESSAGE(ReadIdBlockCmd)
};

// Reads flash bytes [address, address + length) of the user area. Answer:
// StatusRsp(0), then the bytes as bulk data (handset to host), then
// ChecksumRsp over what was sent; or StatusRsp(error) alone.
struct ReadbackCmd {
    uint64_t address = 0;
    uint64_t length = 0;
    PELMO_LINK_MESSAGE(ReadbackCmd)
};

// Erases [begin, begin + length) of the user area. Answers: any number of
// FormatProgressRsp, then FormatRsp, or StatusRsp(error).
struct FormatCmd {
    uint64_t begin = 0;
    uint64_t length = 0;
    PELMO_LINK_MESSAGE(FormatCmd)
};

// Writes `data` at `address` of the user area, then reads it back from
// flash. Answer: ChecksumRsp over what was read back, or StatusRsp(error).
struct WriteMemoryCmd {
    uint64_t address = 0;
    std::vector<uint8_t> data;  // 1..kMaxChunk bytes
    PELMO_LINK_MESSAGE(WriteMemoryCmd)
};

// Announces a region image of `length` bytes for `address`, sent next as
// bulk data (host to handset). Answer: StatusRsp.
struct DownloadBeginCmd {
    std::string regionName;  // at most kMaxRegionNameSize
    uint64_t address = 0;
    uint64_t length = 0;
    PELMO_LINK_MESSAGE(DownloadBeginCmd)
};

// Ends the region: the handset reads the region back from its flash and
// answers ChecksumRsp over what it read, or StatusRsp(error).
struct DownloadEndCmd {
    PELMO_LINK_MESSAGE(DownloadEndCmd)
};

// Asks for the high-speed port. Answer: StatusRsp; then the handset leaves
// this port and re-appears on a new one.
struct HighSpeedCmd {
    uint32_t enable = 1;
    PELMO_LINK_MESSAGE(HighSpeedCmd)
};

// Answer: StatusRsp; the handset restarts after `delayMs` and unplugs.
struct RebootCmd {
    uint32_t delayMs = 0;
    PELMO_LINK_MESSAGE(RebootCmd)
};

// Answer: StatusRsp; the session ends, the handset waits for a new start.
struct DisconnectCmd {
    PELMO_LINK_MESSAGE(DisconnectCmd)
};

// The chip's own 16-byte id, the same in the boot ROM and the DA and on
// every port. Answer: ChipIdRsp, or StatusRsp(kDaNotReady) before the
// boot-ROM start.
struct ChipIdCmd {
    PELMO_LINK_MESSAGE(ChipIdCmd)
};

// Asks what the handset holds in [address, address + length) of its user
// area, one digest per kDigestBlockSize block from `address` (length at
// most kMaxDigestBlocks blocks). Answer: BlockDigestsRsp; StatusRsp
// kBadRange outside the user area, kDaNotReady before the DA runs. A
// handset that does not know the command answers StatusRsp
// kInvalidArgument like any unknown one: the host then sends every block.
struct BlockDigestsCmd {
    uint64_t address = 0;
    uint64_t length = 0;  // 1 .. kMaxDigestBlocks * kDigestBlockSize
    PELMO_LINK_MESSAGE(BlockDigestsCmd)
};

// ---- Responses ----------------------------------------------------------

// Plain result of a command: 0 or a flash-library status code.
struct StatusRsp {
    int32_t status = 0;
    PELMO_LINK_MESSAGE(StatusRsp)
};

struct SyncRsp {
    uint32_t token = 0;
    PELMO_LINK_MESSAGE(SyncRsp)
};

struct BromStartRsp {
    uint32_t bromVersion = 0;
    uint32_t hardwareCode = 0;
    uint32_t hardwareVersion = 0;
    PELMO_LINK_MESSAGE(BromStartRsp)
};

struct SlaChallengeRsp {
    std::vector<uint8_t> nonce;  // kNonceSize bytes
    PELMO_LINK_MESSAGE(SlaChallengeRsp)
};

struct DaInfoRsp {
    std::string version;  // dotted four numbers, at most kDaVersionSize - 1
    uint32_t length = 0;  // bytes of the running DA file
    PELMO_LINK_MESSAGE(DaInfoRsp)
};

// What FTL_ConnectTarget reports in ConnectResult.
struct ConnectInfoRsp {
    uint32_t bromVersion = 0;
    uint32_t hardwareCode = 0;
    uint32_t hardwareVersion = 0;
    uint32_t daVersionMajor = 0;
    uint32_t daVersionMinor = 0;
    std::string chipName;  // at most kChipNameSize - 1
    std::array<uint32_t, kEmmcParts> emmcPartSize{};
    uint64_t emmcUserSize = 0;
    PELMO_LINK_MESSAGE(ConnectInfoRsp)
};

struct BatteryRsp {
    uint32_t millivolts = 0;
    PELMO_LINK_MESSAGE(BatteryRsp)
};

struct IdBlockRsp {
    std::vector<uint8_t> bytes;  // at most kMaxIdBlockSize
    PELMO_LINK_MESSAGE(IdBlockRsp)
};

// Checksums computed by the handset over bytes it read from its own flash.
struct ChecksumRsp {
    uint64_t length = 0;
    uint32_t crc32 = 0;
    std::array<uint8_t, kSha256Size> sha256{};
    PELMO_LINK_MESSAGE(ChecksumRsp)
};

struct FormatProgressRsp {
    uint8_t percent = 0;  // 0..100
    uint64_t done = 0;
    uint64_t total = 0;
    PELMO_LINK_MESSAGE(FormatProgressRsp)
};

struct FormatRsp {
    uint64_t formattedBytes = 0;
    PELMO_LINK_MESSAGE(FormatRsp)
};

// The frame with this header's sequence number arrived damaged: send again.
struct NakRsp {
    PELMO_LINK_MESSAGE(NakRsp)
};

struct ChipIdRsp {
    std::array<uint8_t, kChipIdSize> chipId{};
    PELMO_LINK_MESSAGE(ChipIdRsp)
};

// The CRC-32 and SHA-256 of one block as the handset read it from flash.
struct BlockDigest {
    uint32_t crc32 = 0;
    std::array<uint8_t, kSha256Size> sha256{};
    bool operator==(const BlockDigest&) const = default;
};

// One digest per block of the range asked, in order.
struct BlockDigestsRsp {
    std::vector<BlockDigest> blocks;  // 1..kMaxDigestBlocks
    PELMO_LINK_MESSAGE(BlockDigestsRsp)
};

// ---- Bulk data ----------------------------------------------------------

// One chunk at `offset` of the transfer. `data` does not own its bytes: the
// decoder points it into the payload it was given.
struct DataFrame {
    uint64_t offset = 0;
    std::span<const uint8_t> data;  // 1..kMaxChunk bytes
    static constexpr MsgType kType = MsgType::kDataFrame;
    static constexpr size_t kPrefixSize = 8;
    void Encode(std::vector<uint8_t>& out) const;
    // The 8-byte prefix alone, for a gathered write of the chunk.
    void EncodePrefix(uint8_t out[kPrefixSize]) const;
    static bool Decode(std::span<const uint8_t> in, DataFrame& out);
};

// Every byte before `next` has been received in order.
struct DataAck {
    uint64_t next = 0;
    PELMO_LINK_MESSAGE(DataAck)
};

// A chunk was damaged or missing: send again from `next`.
struct DataNak {
    uint64_t next = 0;
    PELMO_LINK_MESSAGE(DataNak)
};

// A run of one byte value at `offset` that stands for `length` bytes of the
// transfer without sending them; the receiver writes the fill itself and
// acknowledges it like a chunk. Host to handset in a region download only.
struct DataFill {
    uint64_t offset = 0;
    uint64_t length = 0;  // at least 1
    uint8_t value = 0;
    PELMO_LINK_MESSAGE(DataFill)
};

// `length` bytes at `offset` that the receiver already holds: it keeps
// them, counts them as received and acknowledges them like a chunk. Host to
// handset in a region download only, for blocks whose digest the handset
// reported equal to the image's.
struct DataKeep {
    uint64_t offset = 0;
    uint64_t length = 0;  // at least 1
    PELMO_LINK_MESSAGE(DataKeep)
};

#undef PELMO_LINK_MESSAGE

}  // namespace pelmo::link
