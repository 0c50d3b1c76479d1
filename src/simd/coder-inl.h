// Body of the fast block coder, compiled once per instruction set: included
// by fast_coder.cpp (the build's default target) and by fast_coder_avx2.cpp
// (built for AVX2, BMI1, BMI2, POPCNT and, with GCC, LZCNT). Everything here
// has internal linkage, so no out-of-line copy built for one instruction set
// can stand in for another; for the same reason this file uses no library
// templates.
//
// Bit budget. A symbol with its extra bits takes at most 16 + 12 = 28 bits:
// code lengths are cut to 16, an AC value u (|u| < 2048) is coded with the
// magnitude |u| + 1 when negative, so in at most 12 extra bits, and a DC
// difference of two such values, |d| < 4096, in at most 12. The accumulator
// holds fewer than 8 bits after a flush, so two symbols always fit in its 64
// bits (7 + 2 * 28 = 63): the coder flushes once per two symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(__AVX2__) || defined(__BMI2__)
#include <immintrin.h>
#endif

#include "simd/coder.h"
#include "tables/zigzag.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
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

// Natural index of the coefficient at zig-zag position k. The pointer is
// taken at compile time, so no member of std::array is built into this file.
constexpr const std::uint8_t* kNaturalOf = kZigzag.data();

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

inline std::uint64_t ByteSwap64(std::uint64_t v) {
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | ((v >> (8 * i)) & 0xFF);
    return r;
#endif
}

// --- the non-zero mask in zig-zag order -----------------------------------

#if defined(__AVX2__)
// Byte j of the first vector holds, for zig-zag position j (and 32 + j in
// the second), the byte of the natural mask that has its bit and that bit.
struct ZigzagSelect {
    alignas(32) std::uint8_t byteOf[64];
    alignas(32) std::uint8_t bitOf[64];
};

constexpr ZigzagSelect MakeZigzagSelect() {
    ZigzagSelect select{};
    for (int k = 0; k < 64; ++k) {
        select.byteOf[k] = static_cast<std::uint8_t>(kNaturalOf[k] >> 3);
        select.bitOf[k] = static_cast<std::uint8_t>(1u << (kNaturalOf[k] & 7));
    }
    return select;
}

constexpr ZigzagSelect kZigzagSelect = MakeZigzagSelect();

// Every byte of the mask sits in each 16-byte lane, so one in-lane shuffle
// fetches the byte of each zig-zag bit; a compare with its bit sets the
// whole byte, and the byte signs make the mask.
inline std::uint64_t ToZigzag(std::uint64_t natural) {
    const __m256i all = _mm256_set1_epi64x(static_cast<long long>(natural));
    const auto* byteOf = reinterpret_cast<const __m256i*>(kZigzagSelect.byteOf);
    const auto* bitOf = reinterpret_cast<const __m256i*>(kZigzagSelect.bitOf);
    const __m256i bitLow = _mm256_load_si256(bitOf);
    const __m256i bitHigh = _mm256_load_si256(bitOf + 1);
    const __m256i low = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf)), bitLow), bitLow);
    const __m256i high = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf + 1)), bitHigh),
        bitHigh);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
               << 32 |
           static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
}
#else
// Moves a mask from natural order to zig-zag order one row (byte) at a
// time: entry [row][byte] holds the zig-zag bits of that row's bits.
struct ZigzagBits {
    std::uint64_t of[8][256];
};

constexpr ZigzagBits MakeZigzagBits() {
    std::uint8_t position[64] = {};
    for (int k = 0; k < 64; ++k) position[kNaturalOf[k]] = static_cast<std::uint8_t>(k);
    ZigzagBits table{};
    for (int row = 0; row < 8; ++row) {
        for (int byte = 0; byte < 256; ++byte) {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                if ((byte >> i) & 1) bits |= std::uint64_t{1} << position[8 * row + i];
            }
            table.of[row][byte] = bits;
        }
    }
    return table;
}

constexpr ZigzagBits kZigzagBits = MakeZigzagBits();

inline std::uint64_t ToZigzag(std::uint64_t natural) {
    std::uint64_t mask = 0;
    for (int row = 0; row < 8; ++row) mask |= kZigzagBits.of[row][(natural >> (8 * row)) & 0xFF];
    return mask;
}
#endif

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

// Whether any byte of word is 0xFF.
inline bool HasFFByte(std::uint64_t word) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_set_epi64x(0, static_cast<long long>(word));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(-1))) != 0;
#else
    // The top bit of each 0xFF byte, and perhaps of a 0xFE byte above one.
    return (~(word + 0x0101010101010101u) & word & 0x8080808080808080u) != 0;
#endif
}
#endif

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

// --- block coding -----------------------------------------------------------

// Category and extra bits of every AC value u in -2048 ... 2047, entry
// u & 4095: the extra bits and 16 times the category. A negative u is coded
// as u - 1, so with the magnitude |u| + 1 and the extra bits of u - 2.
// Values outside the range wrap into it: wrong bits, never a read out of
// bounds.
struct AcValueCode {
    std::uint16_t extra;
    std::uint16_t category16;
};

struct AcValueCodes {
    AcValueCode of[4096];
};

constexpr AcValueCodes MakeAcValueCodes() {
    AcValueCodes codes{};
    for (std::int32_t i = 1; i < 4096; ++i) {
        const std::int32_t u = i < 2048 ? i : i - 4096;
        const std::int32_t magnitude = u > 0 ? u : 1 - u;
        std::uint32_t category = 0;
        while ((magnitude >> category) != 0) ++category;
        const auto extra =
            static_cast<std::uint32_t>(u > 0 ? u : u - 2) & ((1u << category) - 1u);
        codes.of[i] = AcValueCode{static_cast<std::uint16_t>(extra),
                                  static_cast<std::uint16_t>(16 * category)};
    }
    return codes;
}

constexpr AcValueCodes kAcValueCodes = MakeAcValueCodes();

// Puts the symbol of the non-zero AC value at zig-zag position k after a run
// of zeros since position `next`, with its ZRLs, and its extra bits. The AC
// table is laid out by category, then run: entry category * 16 + run.
template <bool kFlushed>
inline void PutAcValue(BitWriter& writer, const std::int32_t* block, const CodeEntry* codes,
                       std::size_t k, std::size_t next) {
    std::size_t run = k - next;
    if (ZEL_CODER_UNLIKELY(run >= 16)) {
        // Up to three ZRLs, 48 bits at most, between flushes (kFlushed: the
        // writer holds fewer than 8 bits already).
        if constexpr (!kFlushed) writer.Flush();
        do {
            writer.Put(codes[15].bits, codes[15].length);
            run -= 16;
        } while (run >= 16);
        writer.Flush();
    }
    const AcValueCode& value =
        kAcValueCodes.of[static_cast<std::uint32_t>(block[kNaturalOf[k]]) & 4095u];
    const CodeEntry entry = codes[std::size_t{value.category16} + run];
    writer.Put(entry.bits | value.extra, entry.length);
}

// The DC difference d of a component: category |d|, extra bits d or d - 1.
inline void PutDc(BitWriter& writer, std::uint32_t diff, const CodeEntry* codes) {
    const std::uint32_t sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(diff) >> 31);
    const std::uint32_t magnitude = (diff ^ sign) - sign;
    const std::uint32_t category = BitWidth(magnitude);
    const CodeEntry entry = codes[category & 15];
    writer.Put(entry.bits | LowBits(diff + sign, category), entry.length);
}

// Codes the blocks of one scan: DC when the band starts at 0 (kDc), AC
// values of the band [max(Ss, 1), Se] when it has any (kAc).
template <bool kDc, bool kAc>
void CodeScanRowWith(const ScanBlocks& in, std::uint32_t scan, ScanState& state,
                     const ScanScript& script, const CoderTables& tables) {
    const CodeEntry* dcCodes[4] = {};
    const CodeEntry* acCodes[4] = {};
    std::int32_t lastDc[4] = {};
    for (int j = 0; j < kMaxComponents; ++j) {
        dcCodes[j] = tables.dc[script.dcTableSelector[j][scan] & 1];
        acCodes[j] = tables.ac[script.acTableSelector[j][scan] & 1];
        lastDc[j] = state.lastDc[j];
    }
    const std::uint32_t start = script.scanSs[scan] == 0 ? 1u : script.scanSs[scan];
    const std::uint32_t end = script.scanSe[scan];
    std::uint64_t band = ~std::uint64_t{0} << start;
    if (end < 63) band &= (std::uint64_t{1} << (end + 1)) - 1u;

    BitWriter writer;
    writer.Load(state, scan);
    const std::uint32_t* const order = in.order;
    const std::uint32_t count = in.count;
    const std::int32_t* const blocks = in.blocks;
    const std::uint64_t* const masks = in.masks;
    // The zig-zag mask of the next block is made while this one is coded:
    // it heads the longest chain of a block's work.
    std::uint64_t nextMask = 0;
    if (kAc && count != 0) nextMask = ToZigzag(masks[order[0] >> 2]) & band;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (ZEL_CODER_UNLIKELY(!writer.HasRoom())) {
            writer.Store(state, scan);
            ReserveRoom(state, scan, BitWriter::kRoom);
            writer.Load(state, scan);
        }
        const std::uint32_t entry = order[i];
        const std::uint32_t index = entry >> 2;
        const std::uint32_t j = entry & 3;
        const std::int32_t* block = blocks + std::size_t{64} * index;
        [[maybe_unused]] std::uint64_t mask = nextMask;
        if constexpr (kAc) {
            const std::uint32_t following = order[i + 1 < count ? i + 1 : i];
            nextMask = ToZigzag(masks[following >> 2]) & band;
        }

        if constexpr (kDc) {
            const std::int32_t u = block[0];
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) +
                                                     static_cast<std::uint32_t>(u >> 31));
            PutDc(writer, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(lastDc[j]),
                  dcCodes[j]);
            lastDc[j] = v;
        }
        if constexpr (kAc) {
            const CodeEntry* codes = acCodes[j];
            std::size_t next = start;  // first position not yet covered
            if constexpr (kDc) {
                // The first value pairs with the DC symbol.
                if (mask != 0) {
                    const std::size_t k = LowestBit(mask);
                    mask &= mask - 1;
                    PutAcValue<false>(writer, block, codes, k, next);
                    next = k + 1;
                    writer.Flush();
                }
            }
            while (mask != 0) {
                const std::size_t k = LowestBit(mask);
                mask &= mask - 1;
                PutAcValue<true>(writer, block, codes, k, next);
                next = k + 1;
                if (mask == 0) break;
                const std::size_t k2 = LowestBit(mask);
                mask &= mask - 1;
                PutAcValue<false>(writer, block, codes, k2, next);
                next = k2 + 1;
                writer.Flush();
            }
            // The band does not end on a value: EOB.
            if (next <= end) writer.Put(codes[0].bits, codes[0].length);
        }
        writer.Flush();
    }
    writer.Store(state, scan);
    for (int j = 0; j < kMaxComponents; ++j) state.lastDc[j] = lastDc[j];
}

void CodeScanRowImpl(const ScanBlocks& in, std::uint32_t scan, ScanState& state,
                     const ScanScript& script, const CoderTables& tables) {
    const bool dc = script.scanSs[scan] == 0;
    const std::uint32_t start = dc ? 1u : script.scanSs[scan];
    const bool ac = script.scanSe[scan] >= start;
    if (dc) {
        if (ac) {
            CodeScanRowWith<true, true>(in, scan, state, script, tables);
        } else {
            CodeScanRowWith<true, false>(in, scan, state, script, tables);
        }
    } else if (ac) {
        CodeScanRowWith<false, true>(in, scan, state, script, tables);
    } else {
        CodeScanRowWith<false, false>(in, scan, state, script, tables);
    }
}

constexpr BlockCoder MakeBlockCoder(const char* name) {
#if defined(__LZCNT__)
    constexpr bool usesLzcnt = true;
#else
    constexpr bool usesLzcnt = false;
#endif
    return BlockCoder{name, &CodeScanRowImpl, usesLzcnt};
}

}  // namespace
}  // namespace zel
