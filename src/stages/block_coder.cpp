#include "stages/block_coder.h"

#include "tables/zigzag.h"

namespace zel {

void PutBits(ScanState& state, std::uint32_t scan, std::uint32_t value, std::int32_t length) {
    if (length <= 0) return;
    std::uint8_t* buffer = state.scanBuffer[scan].data();
    std::int32_t& bytePos = state.scanBytePos[scan];
    std::int32_t& bitPos = state.scanBitPos[scan];
    std::uint32_t n = static_cast<std::uint32_t>(length);
    value &= static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1u);
    for (;;) {
        const std::uint32_t p = static_cast<std::uint32_t>(bitPos);
        std::uint8_t& b = buffer[bytePos];
        if (p + n < 8) {
            b = static_cast<std::uint8_t>(b | (value << (8 - p - n)));
            bitPos = static_cast<std::int32_t>(p + n);
            return;
        }
        const std::uint32_t rest = p + n - 8;
        b = static_cast<std::uint8_t>(b | ((value >> rest) & ((1u << (8 - p)) - 1u)));
        value &= (1u << rest) - 1u;
        bitPos = 0;
        if (b == 0xFF) buffer[++bytePos] = 0x00;
        buffer[++bytePos] = 0x00;
        if (rest == 0) return;
        n = rest;
    }
}

namespace {

// The extra bits of a value of category m: v itself when positive, the low
// m bits of v - 1 when negative (in unsigned arithmetic, which wraps).
inline std::uint32_t ExtraBits(std::int32_t v) {
    return static_cast<std::uint32_t>(v) - (v < 0 ? 1u : 0u);
}

inline void PutSymbol(ScanState& state, std::uint32_t scan, const HuffmanTableSet& set,
                      std::int32_t table, std::uint8_t symbol) {
    const std::uint8_t position = set.symbolIndex[256 * table + symbol];
    PutBits(state, scan, static_cast<std::uint32_t>(set.codes[256 * table + position]) & 0xFFFFu,
            set.codeLengths[256 * table + position]);
}

}  // namespace

void EncodeDc(const std::int32_t* block, std::int32_t component, std::uint32_t scan,
              ScanState& state, const ScanScript& script, const HuffmanTableSet& dc) {
    const std::int32_t table = script.dcTableSelector[component][scan];
    const std::int32_t v = CodedValue(block[0], script.scanAl[scan]);
    // The predictor may come from a strip carry the caller can write: the
    // difference wraps, as the fast coders' does, and never overflows.
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) -
                                                static_cast<std::uint32_t>(state.lastDc[component]));
    state.lastDc[component] = v;
    const std::int32_t m = MagnitudeCategory(diff);
    PutSymbol(state, scan, dc, table, static_cast<std::uint8_t>(m));
    PutBits(state, scan, ExtraBits(diff), m);
}

void EncodeBlock(const std::int32_t* block, std::int32_t component, std::uint32_t scan,
                 ScanState& state, const ScanScript& script, const HuffmanTableSet& dc,
                 const HuffmanTableSet& ac) {
    std::int32_t start = script.scanSs[scan];
    if (start == 0) {
        EncodeDc(block, component, scan, state, script, dc);
        start = 1;
    }
    const std::int32_t end = script.scanSe[scan];
    if (end < start) return;
    const std::int32_t table = script.acTableSelector[component][scan];
    const std::int32_t al = script.scanAl[scan];
    // Zeros since the last value item. A ZRL is only ever written in front
    // of a value that follows it, so trailing runs fall away into the EOB.
    std::int32_t run = 0;
    for (std::int32_t k = start; k <= end; ++k) {
        const std::int32_t v = CodedValue(block[kZigzag[k]], al);
        if (v == 0) {
            ++run;
            continue;
        }
        while (run >= 16) {
            PutSymbol(state, scan, ac, table, 0xF0);
            run -= 16;
        }
        const std::int32_t m = MagnitudeCategory(v);
        PutSymbol(state, scan, ac, table, static_cast<std::uint8_t>(run * 16 + m));
        PutBits(state, scan, ExtraBits(v), m);
        run = 0;
    }
    if (run > 0) PutSymbol(state, scan, ac, table, 0x00);
}

}  // namespace zel
