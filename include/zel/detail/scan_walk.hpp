// zel/detail/scan_walk.hpp - the symbols of a Huffman-coded scan, in order.
//
// WalkScan decodes one scan of a sequential or a spectral-selection
// progressive frame (no successive approximation, no restart intervals)
// and hands every Huffman symbol with its extra bits, unchanged, to a sink:
// the same walk counts the symbols for new tables and writes them out
// again with those tables. In the AC scans of a progressive frame the
// blocks that end early are gathered into end-of-band runs as long as the
// format allows (32767 blocks), whatever runs the input had.
#pragma once

#include <array>
#include <cstdint>

#include "optimal_huffman.hpp"
#include "scan_bits.hpp"

namespace zel::detail {

struct FrameComponent {
    std::uint8_t id = 0;
    int h = 1, v = 1;
    std::uint32_t blocks_wide = 0, blocks_high = 0;  // the component's own block grid
};

struct FrameHeader {
    bool progressive = false;
    std::uint32_t width = 0, height = 0;
    int count = 0;
    std::array<FrameComponent, 4> components{};
    std::uint32_t mcus_wide = 0, mcus_high = 0;
};

struct ScanHeader {
    int count = 0;
    std::array<int, 4> component{};  // index into FrameHeader::components
    std::array<int, 4> dc_table{}, ac_table{};
    int ss = 0, se = 63, ah = 0, al = 0;
};

// A table for decoding: codes of up to 11 bits by one look-up, longer ones
// by the limits of each length (T.81 F.2.2.3).
struct DecodeTable {
    bool defined = false;
    std::array<std::uint16_t, 2048> fast{};  // length << 8 | symbol; 0: longer or no code
    std::array<std::int32_t, 18> maxcode{};
    std::array<std::int32_t, 17> mincode{};
    std::array<std::int32_t, 17> valptr{};
    std::array<std::uint8_t, 256> huffval{};
};

// False when the lengths do not make a prefix code.
inline bool MakeDecodeTable(const HuffmanSpec& spec, DecodeTable& t) {
    t = DecodeTable{};
    std::int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = spec.bits[static_cast<std::size_t>(l)];
        t.valptr[static_cast<std::size_t>(l)] = k;
        t.mincode[static_cast<std::size_t>(l)] = code;
        t.maxcode[static_cast<std::size_t>(l)] = n == 0 ? -1 : code + n - 1;
        if (code + n > (1 << l)) return false;
        for (int i = 0; i < n; ++i, ++k, ++code) {
            const std::uint8_t v = spec.huffval[static_cast<std::size_t>(k)];
            if (l <= 11) {
                const int shift = 11 - l;
                for (int j = 0; j < (1 << shift); ++j) {
                    t.fast[static_cast<std::size_t>((code << shift) | j)] = static_cast<std::uint16_t>((l << 8) | v);
                }
            }
        }
        code <<= 1;
    }
    t.maxcode[17] = 0x7FFFFFFF;
    t.huffval = spec.huffval;
    t.defined = true;
    return true;
}

// The next symbol, or -1 for a code the table does not have.
ZEL_RECODE_INLINE int DecodeSymbol(BitReader& br, const DecodeTable& t) {
    const std::uint16_t e = t.fast[br.peek(11)];
    if (e != 0) {
        br.skip(e >> 8);
        return e & 0xFF;
    }
    const std::uint32_t bits = br.peek(16);
    for (int l = 12; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(bits >> (16 - l));
        if (code <= t.maxcode[static_cast<std::size_t>(l)]) {
            br.skip(l);
            return t.huffval[static_cast<std::size_t>(t.valptr[static_cast<std::size_t>(l)] + code -
                                                      t.mincode[static_cast<std::size_t>(l)])];
        }
    }
    return -1;
}

// A DC coefficient's symbol and extra bits.
template <class Sink>
ZEL_RECODE_INLINE bool WalkDc(BitReader& br, const DecodeTable& t, int slot, Sink& sink) {
    br.refill();
    const int m = DecodeSymbol(br, t);
    if (m < 0 || m > 15) return false;
    sink.symbol(slot, false, m, br.take(m), m);
    return true;
}

// A sequential block: DC, then AC coefficients 1 ... 63.
template <class Sink>
ZEL_RECODE_INLINE bool WalkBlock(BitReader& br, const DecodeTable& dc, const DecodeTable& ac, int slot,
                                 Sink& sink) {
    if (!WalkDc(br, dc, slot, sink)) return false;
    for (int k = 1; k < 64;) {
        br.refill();
        const int rs = DecodeSymbol(br, ac);
        if (rs < 0) return false;
        const int size = rs & 15;
        if (size == 0) {
            if (rs == 0) {
                sink.symbol(slot, true, 0, 0, 0);
                return true;
            }
            if (rs != 0xF0) return false;
            sink.symbol(slot, true, 0xF0, 0, 0);
            k += 16;
            continue;
        }
        sink.symbol(slot, true, rs, br.take(size), size);
        k += (rs >> 4) + 1;
        if (k > 64) return false;
    }
    return true;
}

// The blocks of an interleaved scan that lie outside their component's
// grid (the right-hand and lower edges of the last MCUs) are never seen; a
// decoder drops them. They go on as empty blocks with the DC value of the
// block before them, as libjpeg makes them, and the DC differences around
// them are coded anew.
template <class Sink>
struct PaddingSink {
    Sink& sink;
    // DC predictors of the input and of the output, wrapping (a damaged
    // stream may run them past any range).
    std::array<std::uint32_t, 4> in{}, out{};
    bool padding = false;                      // the block being walked lies outside its grid
    bool has_ac = false;                       // the scan codes AC coefficients too
    bool good = true;                          // false after a difference no category holds

    ZEL_RECODE_INLINE void symbol(int slot, bool is_ac, int symbol, std::uint32_t extra, int bits) {
        if (is_ac) {
            if (!padding) sink.symbol(slot, true, symbol, extra, bits);
            return;
        }
        const auto at = static_cast<std::size_t>(slot);
        // The difference: extra bits with a leading 1 are the value itself,
        // with a leading 0 the value plus 2^size - 1.
        std::int32_t diff = static_cast<std::int32_t>(extra);
        if (bits > 0 && (extra >> (bits - 1)) == 0) diff -= (1 << bits) - 1;
        in[at] += static_cast<std::uint32_t>(diff);
        if (padding) {
            sink.symbol(slot, false, 0, 0, 0);
            if (has_ac) sink.symbol(slot, true, 0, 0, 0);  // end of block at once
            return;
        }
        const auto d = static_cast<std::int32_t>(in[at] - out[at]);
        out[at] = in[at];
        const std::uint32_t magnitude = d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
        int size = 0;
        while ((magnitude >> size) != 0) ++size;
        if (size > 15) {
            good = false;
            return;
        }
        const std::uint32_t value = static_cast<std::uint32_t>(d < 0 ? d + (1 << size) - 1 : d);
        sink.symbol(slot, false, size, value & ((1u << size) - 1), size);
    }
};

// One scan's symbols to sink.symbol(slot, ac, symbol, extra, extraBits),
// slot being the component's place in the scan. The reader stands at the
// first byte of entropy-coded data. False on data that is not a valid scan
// of the frame.
template <class Sink>
bool WalkScan(BitReader& reader, const FrameHeader& f, const ScanHeader& s,
              const std::array<const DecodeTable*, 4>& dc, const std::array<const DecodeTable*, 4>& ac,
              Sink& sink) {
    BitReader br = reader;  // a local copy the compiler keeps in registers
    bool ok = true;
    if (!f.progressive || s.ss == 0) {
        // Sequential scans and DC scans: block by block, in MCUs when
        // interleaved.
        const bool dc_only = f.progressive;
        if (s.count == 1) {
            const FrameComponent& c = f.components[static_cast<std::size_t>(s.component[0])];
            const std::uint64_t blocks = std::uint64_t{c.blocks_wide} * c.blocks_high;
            // A scan that has used up its data stops at once, not after
            // the blocks a damaged frame header may promise.
            for (std::uint64_t b = 0; b < blocks && ok; ++b) {
                ok = (dc_only ? WalkDc(br, *dc[0], 0, sink) : WalkBlock(br, *dc[0], *ac[0], 0, sink)) &&
                     br.within_data();
            }
        } else {
            // Each block of an MCU: its slot and its place in the
            // component's part of the MCU.
            std::array<int, 10> slots{}, across{}, down{};
            int n = 0;
            for (int slot = 0; slot < s.count; ++slot) {
                const FrameComponent& c = f.components[static_cast<std::size_t>(s.component[static_cast<std::size_t>(slot)])];
                for (int k = 0; k < c.v; ++k) {
                    for (int i = 0; i < c.h && n < 10; ++i, ++n) {
                        slots[static_cast<std::size_t>(n)] = slot;
                        across[static_cast<std::size_t>(n)] = i;
                        down[static_cast<std::size_t>(n)] = k;
                    }
                }
            }
            PaddingSink<Sink> padded{sink, {}, {}, false, !dc_only};
            for (std::uint32_t my = 0; my < f.mcus_high && ok; ++my) {
                for (std::uint32_t mx = 0; mx < f.mcus_wide && ok; ++mx) {
                    ok = br.within_data();
                    // Only the last MCU column and row can hold blocks
                    // outside a component's grid.
                    const bool edge = mx + 1 == f.mcus_wide || my + 1 == f.mcus_high;
                    for (int i = 0; i < n && ok; ++i) {
                        const int slot = slots[static_cast<std::size_t>(i)];
                        const FrameComponent& c = f.components[static_cast<std::size_t>(s.component[static_cast<std::size_t>(slot)])];
                        padded.padding = edge && (mx * std::uint32_t(c.h) + std::uint32_t(across[static_cast<std::size_t>(i)]) >= c.blocks_wide ||
                                                  my * std::uint32_t(c.v) + std::uint32_t(down[static_cast<std::size_t>(i)]) >= c.blocks_high);
                        ok = dc_only ? WalkDc(br, *dc[static_cast<std::size_t>(slot)], slot, padded)
                                     : WalkBlock(br, *dc[static_cast<std::size_t>(slot)], *ac[static_cast<std::size_t>(slot)], slot, padded);
                        ok = ok && padded.good;
                    }
                }
            }
        }
        reader = br;
        return ok && br.within_data();
    }

    // A progressive AC scan: one component, its band Ss ... Se.
    const FrameComponent& c = f.components[static_cast<std::size_t>(s.component[0])];
    const DecodeTable& t = *ac[0];
    std::uint32_t pending = 0;  // blocks of the run being gathered
    auto flush = [&] {
        while (pending != 0) {
            const std::uint32_t run = pending > 32767 ? 32767 : pending;
            int r = 0;
            while ((run >> (r + 1)) != 0) ++r;
            sink.symbol(0, true, r << 4, run - (1u << r), r);
            pending -= run;
        }
    };
    std::uint32_t skip_blocks = 0;  // the rest of a run read from the input
    const std::uint64_t blocks = std::uint64_t{c.blocks_wide} * c.blocks_high;
    for (std::uint64_t b = 0; b < blocks && ok; ++b) {
        ok = br.within_data();
        if (skip_blocks != 0) {
            --skip_blocks;
            continue;
        }
        for (int k = s.ss; k <= s.se;) {
            br.refill();
            const int rs = DecodeSymbol(br, t);
            if (rs < 0) {
                ok = false;
                break;
            }
            const int r = rs >> 4;
            const int size = rs & 15;
            if (size == 0 && r != 15) {
                // End of band here and in the next (1 << r) + extra - 1 blocks.
                const std::uint32_t run = (1u << r) + br.take(r);
                pending += run;
                skip_blocks = run - 1;
                if (pending > 0x7FFFFFFFu) ok = false;
                break;
            }
            if (pending != 0) flush();
            if (size == 0) {
                sink.symbol(0, true, 0xF0, 0, 0);
                k += 16;
            } else {
                sink.symbol(0, true, rs, br.take(size), size);
                k += r + 1;
            }
            if (k > s.se + 1) {
                ok = false;
                break;
            }
        }
    }
    reader = br;
    if (!ok || skip_blocks != 0) return false;  // a run past the last block
    flush();
    return br.within_data();
}

}  // namespace zel::detail
