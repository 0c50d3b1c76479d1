// The fast block coder's bit packing and its small helpers, for the
// instruction set of the including file (coder-inl.h): the bit accumulator
// of 64 bits, in a general register where they are 64 bits wide and in a
// vector register on 32-bit x86, emptied of its whole bytes with a zero
// stuffed after every 0xFF byte. Internal linkage and no library
// templates, as in coder-inl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(__AVX2__) || defined(__BMI2__)
#include <immintrin.h>
#endif

#include "common/ff_byte-inl.h"
#include "simd/coder.h"
#include "stream/scan_state.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The accumulator in a vector register and the masks in 32-bit halves
// where the registers are 32 bits wide (see coder-inl.h).
#if defined(__i386__) && defined(__SSE2__)
#define ZEL_CODER_HALVES 1
#else
#define ZEL_CODER_HALVES 0
#endif

#if defined(__GNUC__)
#define ZEL_CODER_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ZEL_CODER_NOINLINE __attribute__((noinline))
#else
#define ZEL_CODER_UNLIKELY(x) (x)
#define ZEL_CODER_NOINLINE
#endif

namespace zel {
namespace {

// Number of significant bits of v (0 for 0).
inline std::uint32_t BitWidth(std::uint32_t v) {
#if defined(__LZCNT__)
    return 32u - _lzcnt_u32(v);
#elif defined(__GNUC__)
    // 2v + 1 has one significant bit more than v, and one at least.
    return 31u - static_cast<std::uint32_t>(__builtin_clz(2 * v + 1));
#else
    std::uint32_t n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
#endif
}

// The low n bits (n <= 32) of v.
inline std::uint32_t LowBits(std::uint32_t v, std::uint32_t n) {
#if defined(__BMI2__)
    return _bzhi_u32(v, n);
#else
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << n) - 1u));
#endif
}

inline std::size_t LowestBit(std::uint64_t mask) {
#if defined(__GNUC__)
    return static_cast<std::size_t>(__builtin_ctzll(mask));
#else
    std::size_t n = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++n;
    }
    return n;
#endif
}

inline std::uint32_t LowestBit32(std::uint32_t mask) {
#if defined(__GNUC__)
    return static_cast<std::uint32_t>(__builtin_ctz(mask));
#else
    std::uint32_t n = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++n;
    }
    return n;
#endif
}

inline std::uint64_t ByteSwap64(std::uint64_t v) {
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | ((v >> (8 * i)) & 0xFF);
    return r;
#endif
}

// --- bit packing ----------------------------------------------------------

#if defined(__AVX2__)
// Byte shuffles that write the bytes of a little-endian word most
// significant first with a zero after each one whose bit is set in the
// index (the word's 0xFF bytes).
struct StuffShuffles {
    alignas(16) std::uint8_t of[256][16];
};

constexpr StuffShuffles MakeStuffShuffles() {
    StuffShuffles shuffles{};
    for (int m = 0; m < 256; ++m) {
        int out = 0;
        for (int byte = 7; byte >= 0; --byte) {
            shuffles.of[m][out++] = static_cast<std::uint8_t>(byte);
            if ((m >> byte) & 1) shuffles.of[m][out++] = 0x80;
        }
        while (out < 16) shuffles.of[m][out++] = 0x80;
    }
    return shuffles;
}

constexpr StuffShuffles kStuffShuffles = MakeStuffShuffles();
#else
// Writes the `count` leading bytes of word at buffer[position], each 0xFF
// followed by a zero; returns the new position.
ZEL_CODER_NOINLINE std::size_t PutStuffed(std::uint8_t* buffer, std::size_t position,
                                          std::uint64_t word, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto byte = static_cast<std::uint8_t>(word >> (56 - 8 * i));
        buffer[position++] = byte;
        if (byte == 0xFF) buffer[position++] = 0x00;
    }
    return position;
}

#endif

#if ZEL_CODER_HALVES
// The bit state of one scan while a run of blocks is coded, as below, with
// the accumulator in the low 64-bit lane of a vector register (the high
// lane stays zero) and the count of free bits in the low lane of another,
// where the lane shifts take their counts from: the general registers, of
// which there are few, hold the block's mask and positions. The byte
// position is a pointer.
class BitWriter {
public:
    void Load(const ScanState& state, std::uint32_t scan) {
        const ScanBuffer& block = state.scanBuffer[scan];
        buffer_ = block.data();
        end_ = buffer_ + block.size();
        out_ = buffer_ + state.scanBytePos[scan];
        const std::uint32_t used = static_cast<std::uint32_t>(state.scanBitPos[scan]) & 7u;
        free_ = _mm_cvtsi32_si128(static_cast<int>(64 - used));
        accumulator_ = _mm_slli_epi64(
            _mm_cvtsi32_si128(static_cast<int>(out_[0] & ~(0xFFu >> used) & 0xFFu)), 56);
    }

    void Store(ScanState& state, std::uint32_t scan) const {
        *out_ = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm_srli_epi64(accumulator_, 56)));
        state.scanBytePos[scan] = static_cast<std::int32_t>(out_ - buffer_);
        const auto freeBits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(free_));
        state.scanBitPos[scan] = static_cast<std::int32_t>((64u - freeBits) & 7u);
    }

    static constexpr std::size_t kRoom = 1024 + 16;
    static_assert(kRoom >= kMaxBlockBytes + 16);
    bool HasRoom() const { return static_cast<std::size_t>(end_ - out_) >= kRoom; }

    // A count of 64 clears the lane, as `value` has no bits then. The free
    // count never goes below zero, so its 32-bit arithmetic leaves the rest
    // of its lane zero.
    void Put(std::uint32_t value, std::uint32_t length) {
        free_ = _mm_sub_epi32(free_, _mm_cvtsi32_si128(static_cast<int>(length)));
        accumulator_ = _mm_or_si128(
            accumulator_, _mm_sll_epi64(_mm_cvtsi32_si128(static_cast<int>(value)), free_));
    }

    void Flush() {
        // (64 - free) & 56: the bits of the complete pending bytes.
        const __m128i complete =
            _mm_and_si128(_mm_sub_epi32(_mm_cvtsi32_si128(64), free_), _mm_cvtsi32_si128(56));
        const auto completeBits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(complete));
        const auto ff = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(accumulator_, _mm_set1_epi8(-1))));
#if defined(__AVX2__)
        const __m128i bytes = _mm_shuffle_epi8(
            accumulator_, _mm_load_si128(reinterpret_cast<const __m128i*>(kStuffShuffles.of[ff])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out_), bytes);
        out_ += (completeBits >> 3) + static_cast<std::uint32_t>(__builtin_popcount(ff));
#else
        // The lane's bytes reversed: bytes swapped within 16-bit words, then
        // the four words reversed.
        const __m128i swapped = _mm_shufflelo_epi16(
            _mm_or_si128(_mm_slli_epi16(accumulator_, 8), _mm_srli_epi16(accumulator_, 8)),
            0x1B);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_), swapped);
        if (ZEL_CODER_UNLIKELY(ff != 0)) {
            std::uint64_t word;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(&word), accumulator_);
            const std::size_t at = static_cast<std::size_t>(out_ - buffer_);
            out_ = buffer_ + PutStuffed(buffer_, at, word, completeBits >> 3);
        } else {
            out_ += completeBits >> 3;
        }
#endif
        accumulator_ = _mm_sll_epi64(accumulator_, complete);
        free_ = _mm_add_epi32(free_, complete);
    }

private:
    std::uint8_t* buffer_ = nullptr;
    std::uint8_t* out_ = nullptr;
    std::uint8_t* end_ = nullptr;
    __m128i accumulator_ = _mm_setzero_si128();
    __m128i free_ = _mm_setzero_si128();
};
#else
// The bit state of one scan while a run of blocks is coded. The pending
// bits sit at the top of the accumulator, oldest first, with zeros below
// them; `free_` counts the bits below them (64 - pending).
class BitWriter {
public:
    // The scan's state: complete bytes, the partial byte and its bit count
    // (the partial byte's unused bits are clear).
    void Load(const ScanState& state, std::uint32_t scan) {
        const ScanBuffer& block = state.scanBuffer[scan];
        buffer_ = block.data();
        limit_ = block.size();
        position_ = static_cast<std::size_t>(state.scanBytePos[scan]);
        const std::uint32_t used = static_cast<std::uint32_t>(state.scanBitPos[scan]) & 7u;
        free_ = 64 - used;
        accumulator_ = static_cast<std::uint64_t>(buffer_[position_] & ~(0xFFu >> used)) << 56;
    }

    // Gives the state back in the same form; the pending bits are fewer
    // than 8 (the state after a Flush).
    void Store(ScanState& state, std::uint32_t scan) const {
        buffer_[position_] = static_cast<std::uint8_t>(accumulator_ >> 56);
        state.scanBytePos[scan] = static_cast<std::int32_t>(position_);
        state.scanBitPos[scan] = static_cast<std::int32_t>((64 - free_) & 7u);
    }

    // Room for a block of the worst size, and for the 8- or 16-byte store
    // past its end. Values beyond the coder's range (see the top of this
    // file) give wrong bits but never more than 1024 bytes a block: under 40
    // flushes of at most 7 bytes, each byte perhaps with a stuffed zero.
    static constexpr std::size_t kRoom = 1024 + 16;
    static_assert(kRoom >= kMaxBlockBytes + 16);
    bool HasRoom() const { return limit_ - position_ >= kRoom; }

    // Appends the low `length` bits of value (no bits above them); at most
    // 64 bits may be pending after it.
    void Put(std::uint32_t value, std::uint32_t length) {
        free_ -= length;
        accumulator_ |= static_cast<std::uint64_t>(value) << (free_ & 63u);
    }

    // Writes out every complete pending byte; the zeros below the pending
    // bits are never a 0xFF byte. Without AVX2 the accumulator goes out as
    // one big-endian 8-byte store whatever the count, and only when one of
    // its bytes is 0xFF are the complete bytes written again one at a time
    // with the stuffed zeros.
    void Flush() {
        const std::uint32_t completeBits = (64u - free_) & 56u;
#if defined(__AVX2__)
        // Without a branch: the shuffle for the word's 0xFF bytes puts the
        // bytes in order with their stuffed zeros, and the position moves
        // past the complete ones and the zeros.
        const __m128i word = _mm_set_epi64x(0, static_cast<long long>(accumulator_));
        // The upper half of the vector is zero: ff < 256.
        const auto ff = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(word, _mm_set1_epi8(-1))));
        const __m128i bytes = _mm_shuffle_epi8(
            word, _mm_load_si128(reinterpret_cast<const __m128i*>(kStuffShuffles.of[ff])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + position_), bytes);
        position_ += (completeBits >> 3) + static_cast<std::uint32_t>(__builtin_popcount(ff));
#else
        const std::uint64_t swapped = ByteSwap64(accumulator_);
        std::memcpy(buffer_ + position_, &swapped, sizeof swapped);
        if (ZEL_CODER_UNLIKELY(HasFFByte(accumulator_))) {
            position_ = PutStuffed(buffer_, position_, accumulator_, completeBits >> 3);
        } else {
            position_ += completeBits >> 3;
        }
#endif
        accumulator_ <<= completeBits;
        free_ += completeBits;
    }

    std::uint8_t* buffer_ = nullptr;
    std::size_t position_ = 0;
    std::size_t limit_ = 0;
    std::uint64_t accumulator_ = 0;
    std::uint32_t free_ = 64;
};
#endif

}  // namespace
}  // namespace zel
