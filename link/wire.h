// Little-endian writer and bounds-checked reader of message payloads.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace pelmo::link::wire {

// Appends to a vector it only refers to, so the vector must outlive the writer, and what it
// already holds stays in front.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void Str(const std::string& s) {
        U16(static_cast<uint16_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void Blob(std::span<const uint8_t> b) {
        U32(static_cast<uint32_t>(b.size()));
        Bytes(b);
    }

  private:
    // Takes the lowest byte first: 0x1234 with n = 2 appends 34, then 12.
    void Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

// Every getter fails (and keeps failing) once the input runs short.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool U8(uint8_t& v) {
        uint64_t x;
        if (!Le(x, 1)) return false;
        v = static_cast<uint8_t>(x);
        return true;
    }
    bool U16(uint16_t& v) {
        uint64_t x;
        if (!Le(x, 2)) return false;
        v = static_cast<uint16_t>(x);
        return true;
    }
    bool U32(uint32_t& v) {
        uint64_t x;
        if (!Le(x, 4)) return false;
        v = static_cast<uint32_t>(x);
        return true;
    }
    bool U64(uint64_t& v) { return Le(v, 8); }
    bool Bytes(uint8_t* out, size_t n) {
        // `pos_` does not pass the end, so the subtraction cannot wrap, while `pos_ + n` could for
        // a huge n. A failure clears `ok_` and moves nothing.
        if (!ok_ || in_.size() - pos_ < n) return ok_ = false;
        // memcpy with a null pointer is undefined even for 0 bytes, and an empty span may give
        // one.
        if (n) std::memcpy(out, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool Str(std::string& s, size_t maxLength) {
        uint16_t n;
        // The limit is tested before the copy, so a wrong length costs no allocation. The length
        // prefix stays consumed on failure.
        if (!U16(n) || n > maxLength || in_.size() - pos_ < n) return ok_ = false;
        s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool Blob(std::vector<uint8_t>& b, size_t maxLength) {
        uint32_t n;
        if (!U32(n) || n > maxLength || in_.size() - pos_ < n) return ok_ = false;
        b.assign(in_.begin() + pos_, in_.begin() + pos_ + n);
        pos_ += n;
        return true;
    }
    // The result points into the input, which must outlive it. It does not look at `ok_`, so after
    // a failed read only Done tells that the bytes are out of place.
    std::span<const uint8_t> Rest() {
        auto r = in_.subspan(pos_);
        pos_ = in_.size();
        return r;
    }
    // True when every read succeeded and the input is used up exactly.
    bool Done() const { return ok_ && pos_ == in_.size(); }

  private:
    bool Le(uint64_t& v, int n) {
        // `v` is written only past this check, so U64 leaves the caller's value alone on failure.
        if (!ok_ || in_.size() - pos_ < static_cast<size_t>(n)) return ok_ = false;
        v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace pelmo::link::wire
