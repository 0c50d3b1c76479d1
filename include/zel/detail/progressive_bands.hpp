// zel/detail/progressive_bands.hpp - the AC coefficients of a progressive
// frame cut into spectral bands anew.
//
// A progressive stream's AC scans are collected per component (AcCollector,
// a sink of WalkScan) as the non-zero coefficients of each block; CodeBand
// then codes any band of them as a first-pass AC scan (runs, ZRL,
// end-of-band runs), for counting or for writing. Which bands a component
// is cut into changes the size, not the coefficients: BestBands picks, of
// a few cuts, the one that codes smallest with its own tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "optimal_huffman.hpp"

namespace zel::detail {

// One band of one component as the input coded it: per block, its non-zero
// coefficients as items (position << 19 | extra length << 15 | extra bits).
struct AcBand {
    int ss = 1, se = 63;
    std::vector<std::uint32_t> items;
    std::vector<std::uint32_t> start;  // each block's first item, then the end
    bool too_many = false;             // more items than 32-bit indices reach
};

// Builds an AcBand from the symbols of one AC scan (after WalkScan's
// gathering of end-of-band runs).
struct AcCollector {
    AcBand& band;
    int pos = 0;
    bool open = false;
    void symbol(int, bool, int symbol, std::uint32_t extra, int) {
        if (!open) {
            if (band.items.size() > 0xFFFFFF00u) {
                band.too_many = true;
                return;
            }
            band.start.push_back(static_cast<std::uint32_t>(band.items.size()));
            pos = band.ss;
            open = true;
        }
        const int r = symbol >> 4, size = symbol & 15;
        if (size == 0 && r != 15) {  // this block ends, and run - 1 empty ones follow
            const std::uint32_t run = (1u << r) + extra;
            for (std::uint32_t i = 1; i < run; ++i) band.start.push_back(static_cast<std::uint32_t>(band.items.size()));
            open = false;
            return;
        }
        if (size == 0) {
            pos += 16;
            return;
        }
        pos += r;
        band.items.push_back(static_cast<std::uint32_t>(pos) << 19 | static_cast<std::uint32_t>(size) << 15 | extra);
        if (++pos > band.se) open = false;
    }
    void finish() { band.start.push_back(static_cast<std::uint32_t>(band.items.size())); }
};

// Codes coefficients a ... b of every block of a component, whose input
// bands are `bands` (ascending, together 1 ... 63), to out.symbol(symbol,
// extra, extraLength), with end-of-band runs of up to 32767 blocks.
template <class Out>
void CodeBand(const std::vector<const AcBand*>& bands, std::size_t blocks, int a, int b, Out& out) {
    std::uint32_t pending = 0;
    auto flush = [&] {
        if (pending == 0) return;
        int r = 0;
        while ((pending >> (r + 1)) != 0) ++r;
        out.symbol(r << 4, pending - (1u << r), r);
        pending = 0;
    };
    for (std::size_t i = 0; i < blocks; ++i) {
        int last = a - 1;
        for (const AcBand* band : bands) {
            if (band->se < a || band->ss > b) continue;
            const std::uint32_t* item = band->items.data() + band->start[i];
            const std::uint32_t* const end = band->items.data() + band->start[i + 1];
            for (; item != end; ++item) {
                const int pos = static_cast<int>(*item >> 19);
                if (pos < a) continue;
                if (pos > b) break;
                flush();
                int run = pos - last - 1;
                for (; run >= 16; run -= 16) out.symbol(0xF0, 0, 0);
                const int size = static_cast<int>((*item >> 15) & 15);
                out.symbol(run << 4 | size, *item & 0x7FFF, size);
                last = pos;
            }
        }
        if (last < b && ++pending == 32767) flush();
    }
    flush();
}

struct BandCounter {
    SymbolCounts counts{};
    std::uint64_t extra_bits = 0;
    void symbol(int symbol, std::uint32_t, int bits) {
        ++counts[static_cast<std::size_t>(symbol)];
        extra_bits += static_cast<std::uint64_t>(bits);
    }
};

// A component's cut: the first coefficient of each band after the first
// (1 ... 63 when empty).
using BandCut = std::vector<int>;

// The counts CodeBand would make for each of `ranges`, in one pass over the
// blocks.
inline std::vector<BandCounter> CountBands(const std::vector<const AcBand*>& bands, std::size_t blocks,
                                           const std::vector<std::pair<int, int>>& ranges) {
    std::vector<BandCounter> out(ranges.size());
    std::vector<std::uint32_t> pending(ranges.size(), 0);
    // ZRLs added up apart: one count that every coefficient would add to
    // would make each wait for the one before.
    std::vector<std::uint64_t> zrl(ranges.size(), 0);
    auto flush = [&](std::size_t r) {
        int bits = 0;
        while ((pending[r] >> (bits + 1)) != 0) ++bits;
        ++out[r].counts[static_cast<std::size_t>(bits << 4)];
        out[r].extra_bits += static_cast<std::uint64_t>(bits);
        pending[r] = 0;
    };
    // Per block: each coefficient's position and size, its symbol and ZRLs
    // after the coefficient before it (the same in every range that holds
    // both), and running sums of the sizes and ZRLs, so that a range costs
    // one count per coefficient in it.
    std::array<std::uint8_t, 64> pos{}, size{}, symbol{};
    std::array<std::uint32_t, 65> sizes{}, zrls{};
    for (std::size_t i = 0; i < blocks; ++i) {
        std::size_t n = 0;
        for (const AcBand* band : bands) {
            for (std::uint32_t j = band->start[i]; j < band->start[i + 1] && n < pos.size(); ++j, ++n) {
                const std::uint32_t item = band->items[j];
                pos[n] = static_cast<std::uint8_t>(item >> 19);
                size[n] = static_cast<std::uint8_t>((item >> 15) & 15);
                const int run = n == 0 ? 0 : pos[n] - pos[n - 1] - 1;
                symbol[n] = static_cast<std::uint8_t>((run & 15) << 4 | size[n]);
                sizes[n + 1] = sizes[n] + size[n];
                zrls[n + 1] = zrls[n] + static_cast<std::uint32_t>(run >> 4);
            }
        }
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            const int a = ranges[r].first, b = ranges[r].second;
            BandCounter& c = out[r];
            std::size_t lo = 0;
            while (lo < n && pos[lo] < a) ++lo;
            std::size_t hi = lo;
            while (hi < n && pos[hi] <= b) ++hi;
            int last = a - 1;
            if (lo < hi) {
                if (pending[r] != 0) flush(r);
                const int run = pos[lo] - a;
                zrl[r] += static_cast<std::uint64_t>(run >> 4) + (zrls[hi] - zrls[lo + 1]);
                ++c.counts[static_cast<std::size_t>((run & 15) << 4 | size[lo])];
                for (std::size_t j = lo + 1; j < hi; ++j) ++c.counts[symbol[j]];
                c.extra_bits += sizes[hi] - sizes[lo];
                last = pos[hi - 1];
            }
            if (last < b && ++pending[r] == 32767) flush(r);
        }
    }
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (pending[r] != 0) flush(r);
        out[r].counts[0xF0] += zrl[r];
    }
    return out;
}

// The cuts BestBands weighs for a component whose input is cut `input`
// (`input` among them), and the band ranges they are made of: parts[t]
// lists the ranges of cuts[t], as indices into ranges.
struct BandTries {
    std::vector<BandCut> cuts;
    std::vector<std::pair<int, int>> ranges;
    std::vector<std::vector<std::size_t>> parts;
};

inline BandTries TriesFor(const BandCut& input) {
    BandTries t;
    t.cuts = {BandCut{3}, BandCut{6}, BandCut{}};
    if (std::find(t.cuts.begin(), t.cuts.end(), input) == t.cuts.end()) t.cuts.push_back(input);
    auto range_of = [&](int a, int b) {
        const auto it = std::find(t.ranges.begin(), t.ranges.end(), std::pair{a, b});
        if (it != t.ranges.end()) return static_cast<std::size_t>(it - t.ranges.begin());
        t.ranges.emplace_back(a, b);
        return t.ranges.size() - 1;
    };
    for (const BandCut& cut : t.cuts) {
        std::vector<std::size_t> part;
        int a = 1;
        for (std::size_t k = 0; k <= cut.size(); ++k) {
            const int b = k < cut.size() ? cut[k] - 1 : 63;
            part.push_back(range_of(a, b));
            a = b + 1;
        }
        t.parts.push_back(part);
    }
    return t;
}

// Of the tries, the one whose scans (codes, extra bits, own tables, scan
// headers) take fewest bits, given each range's counts (counted[r] for
// tries.ranges[r]), with the symbol counts of its bands.
inline BandCut ChooseBands(const BandTries& tries, const std::vector<BandCounter>& counted,
                           std::vector<SymbolCounts>& counts) {
    std::vector<std::uint64_t> range_bits;
    for (const BandCounter& c : counted) {
        const HuffmanSpec spec = BuildOptimalTable(c.counts);
        range_bits.push_back(CodedBits(c.counts, DeriveCodes(spec)) + c.extra_bits +
                             8u * (17u + std::uint64_t(spec.count)) + 8u * 10u);
    }
    std::size_t best = 0;
    std::uint64_t least = UINT64_MAX;
    for (std::size_t t = 0; t < tries.cuts.size(); ++t) {
        std::uint64_t bits = 0;
        for (const std::size_t r : tries.parts[t]) bits += range_bits[r];
        if (bits < least) {
            least = bits;
            best = t;
        }
    }
    counts.clear();
    for (const std::size_t r : tries.parts[best]) counts.push_back(counted[r].counts);
    return tries.cuts[best];
}

// Of the cuts tried, the one whose scans take fewest bits, with the symbol
// counts of its bands; `input` is the input's own cut.
inline BandCut BestBands(const std::vector<const AcBand*>& bands, std::size_t blocks, const BandCut& input,
                         std::vector<SymbolCounts>& counts) {
    const BandTries tries = TriesFor(input);
    return ChooseBands(tries, CountBands(bands, blocks, tries.ranges), counts);
}

}  // namespace zel::detail
