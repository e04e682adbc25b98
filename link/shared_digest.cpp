/*
 * Hashes one byte range for several callers at once: whoever brings bytes past the hashed prefix
 * extends it, and the mutex keeps these extensions in order. A failed OpenSSL call is remembered,
 * after which Result refuses.
 */
#include "link/shared_digest.h"

#include <openssl/evp.h>

namespace pelmo::link {

SharedSha256::SharedSha256(uint64_t length) : length_(length), sha_(EVP_MD_CTX_new()) {
    if (!sha_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha_), EVP_sha256(), nullptr) != 1)
        failed_ = true;
}

SharedSha256::~SharedSha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
}

void SharedSha256::Offer(uint64_t offset, std::span<const uint8_t> data) {
    const uint64_t end = offset + data.size();
    std::lock_guard<std::mutex> lock(mutex_);
    // Offsets come in order from each caller, so what lies before `offset`
    // has been hashed already; a gap would leave the digest incomplete.
    if (failed_ || finished_ || end <= hashed_ || offset > hashed_ || end > length_) return;
    // With 100 bytes hashed, an offer of 50 at offset 80 skips 20, hashes 30 and moves `hashed_`
    // to 130.
    const auto fresh = data.subspan(static_cast<size_t>(hashed_ - offset));
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), fresh.data(), fresh.size()) != 1)
        failed_ = true;
    hashed_ = end;
}

bool SharedSha256::Result(std::array<uint8_t, kSha256Size>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || hashed_ != length_) return false;
    // OpenSSL finalises a context once, so later callers get the stored copy.
    if (!finished_) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), digest_.data(), &n) != 1 ||
            n != digest_.size())
            return (failed_ = true), false;
        finished_ = true;
    }
    out = digest_;
    return true;
}

}  // namespace pelmo::link
