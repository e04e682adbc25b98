// One SHA-256 of a byte range that several downloads of the same bytes (the
// same file, sent to several handsets at once) compute together, so that the
// host hashes each byte once instead of once per lane.
//
// Every download offers each piece it reads, in order. The bytes of a piece
// that lie past what has been hashed so far are hashed there and then (by
// whichever download reaches them first); the rest is skipped. A download
// that has offered all of [0, length) finds the digest complete, whichever
// lanes hashed it. Each download keeps its own CRC-32 of what it sent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "link/messages.h"

namespace pelmo::link {

class SharedSha256 {
  public:
    explicit SharedSha256(uint64_t length);
    ~SharedSha256();
    SharedSha256(const SharedSha256&) = delete;
    SharedSha256& operator=(const SharedSha256&) = delete;

    uint64_t length() const { return length_; }

    // The bytes at `offset`; every byte before `offset` was offered before
    // by the same caller. Any thread.
    void Offer(uint64_t offset, std::span<const uint8_t> data);
    // After the caller offered all of [0, length): the digest. False when it
    // is not complete (a caller that skipped bytes) or could not be made.
    bool Result(std::array<uint8_t, kSha256Size>& out);

  private:
    const uint64_t length_;
    std::mutex mutex_;
    void* sha_;  // EVP_MD_CTX, under mutex_
    uint64_t hashed_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    std::array<uint8_t, kSha256Size> digest_{};
};

}  // namespace pelmo::link
