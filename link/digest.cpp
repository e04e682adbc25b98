#include "link/digest.h"

#include <openssl/evp.h>

#include "link/frame.h"

namespace pelmo::link {

DigestBuilder::DigestBuilder(bool sha256) : sha_(sha256 ? EVP_MD_CTX_new() : nullptr) {
    if (sha_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha_), EVP_sha256(), nullptr);
}

DigestBuilder::~DigestBuilder() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
}

void DigestBuilder::Update(std::span<const uint8_t> data) {
    // The running CRC goes on over the bytes: no combine step.
    digest_.length += data.size();
    digest_.crc32 = Crc32(data, digest_.crc32);
    if (sha_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), data.data(), data.size());
}

void DigestBuilder::Update(std::span<const uint8_t> data, uint32_t dataCrc) {
    digest_.length += data.size();
    digest_.crc32 = Crc32Combine(digest_.crc32, dataCrc, data.size());
    if (sha_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), data.data(), data.size());
}

Digest DigestBuilder::Finish() {
    unsigned int n = 0;
    // Without a context the SHA-256 stays zero and can never match.
    if (sha_) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), digest_.sha256.data(), &n);
    return digest_;
}

Digest DigestOf(std::span<const uint8_t> data) {
    DigestBuilder builder;
    builder.Update(data);
    return builder.Finish();
}

bool Matches(const Digest& digest, const ChecksumRsp& reply) {
    return digest.length == reply.length && digest.crc32 == reply.crc32 &&
           digest.sha256 == reply.sha256;
}

}  // namespace pelmo::link
