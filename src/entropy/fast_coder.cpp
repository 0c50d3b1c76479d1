#include "entropy/fast_coder.h"

#include <array>
#include <cstring>

#include "tables/zigzag.h"

namespace zel {

void BuildSymbolCodes(const HuffmanTableSet& set, SymbolCodes& codes) {
    for (int t = 0; t < 2; ++t) {
        for (int symbol = 0; symbol < 256; ++symbol) {
            const std::uint8_t position = set.symbolIndex[256 * static_cast<std::size_t>(t) +
                                                          static_cast<std::size_t>(symbol)];
            const std::size_t at = 256 * static_cast<std::size_t>(t) + position;
            std::uint32_t length = set.codeLengths[at];
            if (length > 16) length = 16;
            const std::uint32_t code =
                static_cast<std::uint32_t>(set.codes[at]) & 0xFFFFu & ((1u << length) - 1u);
            codes.entry[t][symbol] = code << 8 | length;
        }
    }
}

void BitWriter::Load(EncodeContext& context, std::uint32_t scan) {
    HeapBlock& block = context.scanBuffer[scan];
    buffer_ = block.data();
    limit_ = block.size();
    position_ = static_cast<std::size_t>(context.scanBytePos[scan]);
    pending_ = static_cast<std::uint32_t>(context.scanBitPos[scan]);
    accumulator_ = pending_ != 0 ? static_cast<std::uint64_t>(buffer_[position_] >> (8 - pending_)) : 0;
}

void BitWriter::Store(EncodeContext& context, std::uint32_t scan) {
    while (pending_ >= 8) {
        pending_ -= 8;
        PutByte(static_cast<std::uint8_t>(accumulator_ >> pending_));
    }
    accumulator_ &= (std::uint64_t{1} << pending_) - 1u;
    buffer_[position_] = static_cast<std::uint8_t>(accumulator_ << (8 - pending_));
    context.scanBytePos[scan] = static_cast<std::int32_t>(position_);
    context.scanBitPos[scan] = static_cast<std::int32_t>(pending_);
}

bool BitWriter::Grow(EncodeContext& context, std::uint32_t scan, std::size_t bytes) {
    Store(context, scan);
    if (!ReserveRoom(context, scan, bytes + 32)) {
        Load(context, scan);
        return false;
    }
    Load(context, scan);
    return true;
}

std::size_t BitWriter::PutStuffed(std::uint8_t* buffer, std::size_t position,
                                  std::uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(word >> shift);
        buffer[position++] = byte;
        if (byte == 0xFF) buffer[position++] = 0x00;
    }
    return position;
}

namespace {

// Category and extra bits of a value under point transform 0: a negative
// coefficient u is coded as u - 1, its extra bits the low bits of u - 2.
struct Coded {
    std::uint32_t category;
    std::uint32_t bits;
};

inline std::uint32_t BitWidth(std::uint32_t v) {
#if defined(__GNUC__)
    return 31u - static_cast<std::uint32_t>(__builtin_clz(v | 1u)) + (v != 0 ? 1u : 0u);
#else
    std::uint32_t n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
#endif
}

// Category and extra bits of a value v to code (a DC difference): the low
// `category` bits of v, or of v - 1 when v is negative. Without branches:
// the signs of coefficients are what a predictor cannot guess.
inline Coded CodeOf(std::int32_t v) {
    const std::int32_t sign = v >> 31;
    const auto magnitude = static_cast<std::uint32_t>((v ^ sign) - sign);
    const std::uint32_t category = BitWidth(magnitude);
    const auto bits = static_cast<std::uint32_t>(v + sign) & ((1u << category) - 1u);
    return {category, bits};
}

// The same for a non-zero coefficient u, coded as u - 1 when negative: the
// magnitude is |u| + 1 and the extra bits those of u - 2.
inline Coded CodeOfCoefficient(std::int32_t u) {
    const std::int32_t sign = u >> 31;
    const auto magnitude = static_cast<std::uint32_t>((u ^ sign) - sign - sign);
    const std::uint32_t category = BitWidth(magnitude);
    const auto bits = static_cast<std::uint32_t>(u + 2 * sign) & ((1u << category) - 1u);
    return {category, bits};
}

// Moves a mask from natural order to zig-zag order one row (byte) at a
// time: entry [row][byte] holds the zig-zag bits of that row's bits.
constexpr std::array<std::array<std::uint64_t, 256>, 8> MakeZigzagBits() {
    std::array<std::uint8_t, 64> position{};
    for (int k = 0; k < 64; ++k) position[kZigzag[k]] = static_cast<std::uint8_t>(k);
    std::array<std::array<std::uint64_t, 256>, 8> table{};
    for (int row = 0; row < 8; ++row) {
        for (int byte = 0; byte < 256; ++byte) {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                if ((byte >> i) & 1) bits |= std::uint64_t{1} << position[8 * row + i];
            }
            table[row][byte] = bits;
        }
    }
    return table;
}

constexpr auto kZigzagBits = MakeZigzagBits();

inline std::uint64_t ToZigzag(std::uint64_t natural) {
    std::uint64_t mask = 0;
    for (int row = 0; row < 8; ++row) mask |= kZigzagBits[row][(natural >> (8 * row)) & 0xFF];
    return mask;
}

inline std::int32_t CodedValue0(std::int32_t u) { return u + (u >> 31); }

inline unsigned LowestBit(std::uint64_t mask) {
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(mask));
#else
    unsigned n = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++n;
    }
    return n;
#endif
}

}  // namespace

namespace {

inline void EncodeBand(const std::int32_t* block, std::uint64_t naturalMask,
                       std::int32_t component, std::uint32_t scan, EncodeContext& context,
                       BitWriter& writer, const SymbolCodes& dc, const SymbolCodes& ac) {
    std::uint32_t start = context.scanSs[scan];
    if (start == 0) {
        const std::int32_t table = context.dcTableSelector[component][scan];
        const std::int32_t v = CodedValue0(block[0]);
        const std::int32_t diff = v - context.lastDc[component];
        context.lastDc[component] = v;
        const Coded c = CodeOf(diff);
        const std::uint32_t entry = dc.entry[table][c.category & 0xFF];
        writer.Put(((entry >> 8) << c.category) | c.bits, (entry & 0xFF) + c.category);
        start = 1;
    }
    const std::uint32_t end = context.scanSe[scan];
    if (end < start) return;
    const std::int32_t table = context.acTableSelector[component][scan];
    const std::uint32_t* codes = ac.entry[table];

    std::uint64_t mask = ToZigzag(naturalMask);
    // Only the band [start, end] is coded.
    mask &= ~std::uint64_t{0} << start;
    if (end < 63) mask &= (std::uint64_t{1} << (end + 1)) - 1u;
    std::uint32_t next = start;  // first position not yet covered
    while (mask != 0) {
        const unsigned k = LowestBit(mask);
        mask &= mask - 1;
        std::uint32_t run = k - next;
        while (run >= 16) {
            writer.Put(codes[0xF0] >> 8, codes[0xF0] & 0xFF);
            run -= 16;
        }
        const Coded c = CodeOfCoefficient(block[kZigzag[k]]);
        const std::uint32_t symbol = (run * 16 + c.category) & 0xFF;
        const std::uint32_t entry = codes[symbol];
        writer.Put(((entry >> 8) << c.category) | c.bits, (entry & 0xFF) + c.category);
        next = k + 1;
    }
    if (next <= end) writer.Put(codes[0x00] >> 8, codes[0x00] & 0xFF);
}

}  // namespace

void EncodeBlockFast(const std::int32_t* block, std::uint64_t mask, std::int32_t component,
                     std::uint32_t scan, EncodeContext& context, BitWriter& sink,
                     const SymbolCodes& dc, const SymbolCodes& ac) {
    // A local copy: stores into the byte buffer cannot alias it, so the bit
    // state stays in registers.
    BitWriter writer = sink;
    EncodeBand(block, mask, component, scan, context, writer, dc, ac);
    sink = writer;
}

}  // namespace zel
