// The length, CRC-32 and SHA-256 of a byte range, as either end of the link
// computes them over what it sent, received or holds, and their comparison
// with a handset's checksum reply.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/messages.h"

namespace pelmo::link {

// Checksums of a byte range as the host computes them over what it sent.
struct Digest {
    uint64_t length = 0;
    uint32_t crc32 = 0;
    std::array<uint8_t, kSha256Size> sha256{};
};

// Checksums of a byte range (for the host's side of a comparison).
Digest DigestOf(std::span<const uint8_t> data);

// Incremental form, for data that arrives in pieces.
class DigestBuilder {
  public:
    // Without `sha256` only the length and the CRC-32 are made; the SHA-256
    // of the result stays zero (for a caller that takes it elsewhere).
    explicit DigestBuilder(bool sha256 = true);
    ~DigestBuilder();
    DigestBuilder(const DigestBuilder&) = delete;
    DigestBuilder& operator=(const DigestBuilder&) = delete;
    void Update(std::span<const uint8_t> data);
    // Same, with the CRC-32 of `data` already known.
    void Update(std::span<const uint8_t> data, uint32_t dataCrc);
    Digest Finish();

  private:
    void* sha_;  // EVP_MD_CTX
    Digest digest_;
};

bool Matches(const Digest& digest, const ChecksumRsp& reply);

}  // namespace pelmo::link
