// zel/detail/table_plan.hpp - which scans share which optimal Huffman table,
// and the segments that carry them.
//
// Every coder of an optimized stream (the re-coder of a finished stream,
// zel/optimize_stream.hpp, and the encoder's own optimized encode) counts
// the symbols each scan codes with each table number (a TableUse), then
// plans here: the uses of a sequential frame's table number share one
// table; in a progressive frame a use joins the table the last use of its
// table number had when that costs fewer bytes (tables included) than one
// of its own. The tables then go out in a DHT segment in front of the first
// scan that uses them. A progressive frame's AC coefficients are coded in
// the bands of progressive_bands.hpp, band k of every component before band
// k + 1, each band one scan with end-of-band runs (BandScan).
//
// One plan for both coders, so that they write the same stream to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "optimal_huffman.hpp"
#include "progressive_bands.hpp"
#include "scan_bits.hpp"

namespace zel::detail {

// The symbols one scan codes with one table number (cls 0: DC, 1: AC).
struct TableUse {
    int scan = 0, cls = 0, slot = 0;
    SymbolCounts counts{};
    int group = -1;
    bool dropped = false;  // a scan not written (its band is cut anew)
};

// Uses coded with one table.
struct TableGroup {
    int cls = 0, slot = 0, first_scan = 0;
    SymbolCounts counts{};
    HuffmanSpec spec;
    HuffmanCodes codes;
};

// The use of (scan, cls, slot), made when there is none yet.
inline int UseOf(std::vector<TableUse>& uses, int scan, int cls, int slot) {
    for (std::size_t i = 0; i < uses.size(); ++i) {
        const TableUse& n = uses[i];
        if (n.scan == scan && n.cls == cls && n.slot == slot) return static_cast<int>(i);
    }
    TableUse use;
    use.scan = scan;
    use.cls = cls;
    use.slot = slot;
    uses.push_back(use);
    return static_cast<int>(uses.size() - 1);
}

// Bits a table costs for these counts: its codes and its DHT entry.
inline std::uint64_t TableCostBits(const SymbolCounts& counts) {
    const HuffmanSpec spec = BuildOptimalTable(counts);
    return CodedBits(counts, DeriveCodes(spec)) + 8u * (17u + std::uint64_t(spec.count));
}

// Groups the uses (in their order) into tables and builds each table.
inline void PlanTables(std::vector<TableUse>& uses, bool progressive, std::vector<TableGroup>& groups) {
    groups.clear();
    int open[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
    for (TableUse& n : uses) {
        if (n.dropped) continue;
        int& g = open[n.cls][n.slot];
        if (g >= 0 && progressive) {
            TableGroup& group = groups[static_cast<std::size_t>(g)];
            SymbolCounts merged = group.counts;
            for (std::size_t v = 0; v < 256; ++v) merged[v] += n.counts[v];
            if (TableCostBits(merged) <= TableCostBits(group.counts) + TableCostBits(n.counts)) {
                group.counts = merged;
                n.group = g;
                continue;
            }
        }
        TableGroup group;
        group.cls = n.cls;
        group.slot = n.slot;
        group.first_scan = n.scan;
        group.counts = n.counts;
        groups.push_back(group);
        g = static_cast<int>(groups.size() - 1);
        n.group = g;
    }
    for (TableGroup& group : groups) {
        group.spec = BuildOptimalTable(group.counts);
        group.codes = DeriveCodes(group.spec);
    }
}

// The DHT segment of the tables first used by `scan` (none when there are
// none): the DC tables, then the AC tables.
inline void WriteTables(ByteOutput& out, const std::vector<TableGroup>& groups, int scan) {
    std::size_t length = 2;
    for (const TableGroup& g : groups) {
        if (g.first_scan == scan) length += 17 + std::size_t(g.spec.count);
    }
    if (length == 2) return;
    out.put(0xFF);
    out.put(0xC4);
    out.put(static_cast<std::uint8_t>(length >> 8));
    out.put(static_cast<std::uint8_t>(length));
    for (int cls = 0; cls < 2; ++cls) {
        for (const TableGroup& g : groups) {
            if (g.first_scan != scan || g.cls != cls) continue;
            out.put(static_cast<std::uint8_t>(cls << 4 | g.slot));
            out.write(g.spec.bits.data() + 1, 16);
            out.write(g.spec.huffval.data(), std::size_t(g.spec.count));
        }
    }
}

// An AC scan of a progressive frame's bands: one band of one component.
struct BandScan {
    int index = 0, component = 0, slot = 0, ss = 1, se = 63;
};

// The numbers band scans go by among the scans of a stream.
inline constexpr int kFirstBandScan = 1000;

// Each component's AC coefficients as cut[c] cuts them (BestBands), with
// their counts: band k of every component, then band k + 1, each a scan
// with its table use. slot[c] is component c's AC table number.
inline void AddBandScans(const std::vector<BandCut>& cuts, const std::vector<std::vector<SymbolCounts>>& counts,
                         const std::vector<int>& slot, std::vector<TableUse>& uses, std::vector<BandScan>& scans) {
    for (std::size_t k = 0; k < 64; ++k) {
        for (std::size_t c = 0; c < cuts.size(); ++c) {
            const BandCut& cut = cuts[c];
            if (k > cut.size()) continue;
            BandScan ns;
            ns.index = kFirstBandScan + static_cast<int>(scans.size());
            ns.component = static_cast<int>(c);
            ns.slot = slot[c];
            ns.ss = k == 0 ? 1 : cut[k - 1];
            ns.se = k < cut.size() ? cut[k] - 1 : 63;
            uses[static_cast<std::size_t>(UseOf(uses, ns.index, 1, ns.slot))].counts = counts[c][k];
            scans.push_back(ns);
        }
    }
}

struct BandEmitter {
    BitWriter& writer;
    const HuffmanCodes& codes;
    ZEL_RECODE_INLINE void symbol(int symbol, std::uint32_t extra, int bits) {
        writer.put((std::uint32_t{codes.code[static_cast<std::size_t>(symbol)]} << bits) | extra,
                   codes.length[static_cast<std::size_t>(symbol)] + bits);
    }
};

// The tables and SOS segment in front of band scan ns (component
// identifier `id`), and the codes the scan is coded with.
inline const HuffmanCodes& WriteBandScanHeader(ByteOutput& out, const std::vector<TableUse>& uses,
                                               const std::vector<TableGroup>& groups, const BandScan& ns,
                                               std::uint8_t id) {
    WriteTables(out, groups, ns.index);
    const std::uint8_t sos[] = {0xFF, 0xDA, 0, 8, 1, id, static_cast<std::uint8_t>(ns.slot),
                                static_cast<std::uint8_t>(ns.ss), static_cast<std::uint8_t>(ns.se), 0};
    out.write(sos, sizeof sos);
    int group = -1;
    for (const TableUse& n : uses) {
        if (n.scan == ns.index) group = n.group;
    }
    return groups[static_cast<std::size_t>(group)].codes;
}

// One band scan: its tables, its SOS segment, its coefficients coded from
// the component's bands (`blocks` blocks, component identifier `id`).
inline void WriteBandScan(ByteOutput& out, const std::vector<TableUse>& uses, const std::vector<TableGroup>& groups,
                          const BandScan& ns, std::uint8_t id, const std::vector<const AcBand*>& bands,
                          std::size_t blocks) {
    const HuffmanCodes& codes = WriteBandScanHeader(out, uses, groups, ns, id);
    BitWriter writer(out);
    BandEmitter emitter{writer, codes};
    CodeBand(bands, blocks, ns.ss, ns.se, emitter);
    writer.finish();
}

}  // namespace zel::detail
