// zel/detail/scan_bits.hpp - bytes and bits of a JPEG stream being re-coded.
//
// ByteInput reads a stream from memory or, a chunk at a time, from a file
// (so that a file of any size is read in bounded memory, and read again
// from the start for a second pass). BitReader takes entropy-coded data
// from it, removing the stuffed zero bytes and stopping at the marker that
// ends the scan. ByteOutput collects bytes in a vector or writes them to a
// file through a buffer; BitWriter packs codes into it with the stuffing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// The bit reader's and writer's steps run once per symbol: inlined into
// the loop, their state stays in registers.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_RECODE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ZEL_RECODE_INLINE __forceinline
#else
#define ZEL_RECODE_INLINE inline
#endif

namespace zel::detail {

class ByteInput {
public:
    ByteInput(const std::uint8_t* data, std::size_t size) : begin_(data), p_(data), end_(data + size) {}
    explicit ByteInput(std::FILE* file) : file_(file), buffer_(1u << 16) {}

    // The next byte; false at the end (or when the file cannot be read).
    bool next(std::uint8_t& b) {
        if (p_ == end_ && !fill()) return false;
        b = *p_++;
        return true;
    }
    bool read(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!next(out[i])) return false;
        }
        return true;
    }
    // Back to the first byte.
    bool rewind() {
        if (file_ == nullptr) {
            p_ = begin_;
            return true;
        }
        p_ = end_ = nullptr;
        return std::fseek(file_, 0, SEEK_SET) == 0;
    }
    bool failed() const { return file_ != nullptr && std::ferror(file_) != 0; }

    // The bytes at hand without another read.
    std::size_t available() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* at() const { return p_; }
    void advance(std::size_t n) { p_ += n; }

private:
    bool fill() {
        if (file_ == nullptr) return false;
        const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        if (n == 0) return false;
        p_ = buffer_.data();
        end_ = p_ + n;
        return true;
    }

    const std::uint8_t* begin_ = nullptr;
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::FILE* file_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
#if defined(__GNUC__) || defined(__clang__)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
#else
    w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | p[i];
    return w;
#endif
}

// Entropy-coded data, most significant bit first. Past the data (at a
// marker or the end of the input) it reads 0-bits and counts them, so that
// a scan that needs more bits than it has is found out at its end.
class BitReader {
public:
    explicit BitReader(ByteInput& in) : in_(&in) {}

    // At least 32 bits ready in the accumulator: a code and its extra
    // bits (at most 16 + 15) for one symbol. Topped up to more than 56 bits
    // when it runs low, several bytes at a time.
    ZEL_RECODE_INLINE void refill() {
        if (count_ >= 32) return;
        if (marker_ < 0 && in_->available() >= 8) {
            // Eight bytes at once when none of them is 0xFF.
            std::uint64_t w = LoadBigEndian64(in_->at());
            const std::uint64_t x = ~w;
            if (((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) == 0) {
                const int bytes = (64 - count_) >> 3;
                if (bytes < 8) w = (w >> (64 - 8 * bytes)) << (64 - 8 * bytes);
                acc_ |= w >> count_;
                count_ += 8 * bytes;
                in_->advance(static_cast<std::size_t>(bytes));
                return;
            }
        }
        while (count_ <= 56) {
            std::uint8_t b = 0;
            if (marker_ < 0) {
                if (!in_->next(b)) {
                    marker_ = 0;
                    b = 0;
                } else if (b == 0xFF) {
                    std::uint8_t n = 0xFF;
                    while (n == 0xFF) {
                        if (!in_->next(n)) {
                            n = 0;
                            marker_ = 0;
                            break;
                        }
                    }
                    if (n != 0) {
                        marker_ = n;
                        b = 0;
                    }
                }
            }
            if (marker_ >= 0) fed_ += 8;
            acc_ |= std::uint64_t{b} << (56 - count_);
            count_ += 8;
        }
    }
    ZEL_RECODE_INLINE std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(acc_ >> (64 - n)); }
    ZEL_RECODE_INLINE void skip(int n) {
        acc_ <<= n;
        count_ -= n;
    }
    // n = 0 ... 16 bits (call refill first).
    ZEL_RECODE_INLINE std::uint32_t take(int n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // The scan used no bit past its data.
    bool within_data() const { return fed_ <= count_; }
    // Reads on to the marker that ends the data (past the padding of the
    // last byte): its second byte, 0 for the end of the input.
    int seek_marker() {
        while (marker_ < 0) {
            acc_ = 0;
            count_ = 0;
            refill();
        }
        return marker_;
    }

private:
    ByteInput* in_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
    int fed_ = 0;  // 0-bits read past the data
    int marker_ = -1;
};

// Bytes out: into a vector, or to a file through a buffer.
class ByteOutput {
public:
    explicit ByteOutput(std::vector<std::uint8_t>& out) : vector_(&out) {}
    explicit ByteOutput(std::FILE* file) : file_(file) {}
    ByteOutput(const ByteOutput&) = delete;
    ByteOutput& operator=(const ByteOutput&) = delete;

    void put(std::uint8_t b) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = b;
    }
    // Four bytes, most significant first, with a 0x00 after each 0xFF.
    ZEL_RECODE_INLINE void put_stuffed(std::uint32_t word) {
        const std::uint32_t x = ~word;
        if (((x - 0x01010101u) & ~x & 0x80808080u) == 0 && buffer_.size() - used_ >= 4) {
            buffer_[used_] = static_cast<std::uint8_t>(word >> 24);
            buffer_[used_ + 1] = static_cast<std::uint8_t>(word >> 16);
            buffer_[used_ + 2] = static_cast<std::uint8_t>(word >> 8);
            buffer_[used_ + 3] = static_cast<std::uint8_t>(word);
            used_ += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto b = static_cast<std::uint8_t>(word >> shift);
            put(b);
            if (b == 0xFF) put(0);
        }
    }
    void write(const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(data[i]);
    }
    // False when the file could not be written.
    bool flush() {
        if (used_ == 0) return ok_;
        if (vector_ != nullptr) {
            vector_->insert(vector_->end(), buffer_.data(), buffer_.data() + used_);
        } else if (std::fwrite(buffer_.data(), 1, used_, file_) != used_) {
            ok_ = false;
        }
        used_ = 0;
        return ok_;
    }

private:
    std::vector<std::uint8_t>* vector_ = nullptr;
    std::FILE* file_ = nullptr;
    std::array<std::uint8_t, 1u << 16> buffer_{};
    std::size_t used_ = 0;
    bool ok_ = true;
};

// Codes packed most significant bit first, a 0x00 after every 0xFF byte.
class BitWriter {
public:
    explicit BitWriter(ByteOutput& out) : out_(out) {}

    // The low n bits of value, n = 0 ... 32.
    ZEL_RECODE_INLINE void put(std::uint32_t value, int n) {
        acc_ = (acc_ << n) | value;
        count_ += n;
        if (count_ >= 32) {
            count_ -= 32;
            out_.put_stuffed(static_cast<std::uint32_t>(acc_ >> count_));
        }
    }
    // The last partial byte filled with 1-bits.
    void finish() {
        while (count_ >= 8) {
            count_ -= 8;
            byte(static_cast<std::uint32_t>(acc_ >> count_));
        }
        if (count_ > 0) {
            const std::uint32_t pad = (1u << (8 - count_)) - 1;
            byte((static_cast<std::uint32_t>(acc_) << (8 - count_)) | pad);
        }
        acc_ = 0;
        count_ = 0;
    }

private:
    void byte(std::uint32_t v) {
        const auto b = static_cast<std::uint8_t>(v);
        out_.put(b);
        if (b == 0xFF) out_.put(0);
    }

    ByteOutput& out_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
};

}  // namespace zel::detail
