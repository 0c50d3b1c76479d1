#include "encoder/kept_coefficients.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/ceil_div.h"
#include "common/parallel.h"
#include "encoder/bands.h"
#include "encoder/fast_rows.h"
#include "encoder/reference_rows.h"
#include "stream/markers.h"
#include "stream/output_stream.h"

namespace zel {

namespace {

// The category of every AC value u in -2048 ... 2047 (every magnitude the
// transform gives), entry u & 4095: one load in place of CodeOf's steps.
struct AcCategoryTable {
    std::uint8_t of[4096];
};

constexpr AcCategoryTable MakeAcCategoryTable() {
    AcCategoryTable table{};
    for (std::int32_t i = 0; i < 4096; ++i) {
        table.of[i] = static_cast<std::uint8_t>(CodeOf(i < 2048 ? i : i - 4096).size);
    }
    return table;
}

constexpr AcCategoryTable kAcCategory = MakeAcCategoryTable();
static_assert(kAcCategory.of[2047] == CodeOf(2047).size && kAcCategory.of[2048] == CodeOf(-2048).size &&
              kAcCategory.of[4095] == CodeOf(-1).size && kAcCategory.of[1] == CodeOf(1).size);

std::uint64_t NaturalMask(const std::int32_t* block) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        if (block[i] != 0) mask |= std::uint64_t{1} << i;
    }
    return mask;
}

// The DC value a block is coded as.
std::int32_t CodedDc(std::int32_t u) { return u < 0 ? u - 1 : u; }

// The category of a DC difference, as the coders take it.
std::size_t DcCategory(std::int32_t diff) {
    const std::uint32_t magnitude =
        diff < 0 ? 0u - static_cast<std::uint32_t>(diff) : static_cast<std::uint32_t>(diff);
    return static_cast<std::size_t>(std::bit_width(magnitude)) & 15;
}

// Counts scan s of one band of kept MCU rows, emptying the blocks of an
// interleaved scan outside their component's grid on the way (the scans
// that start at DC all visit every block of the row, so the first of them
// empties them). A band counts its first DC differences against 0: Join
// puts them right once the band before is known. With `apart` a scan that
// codes every block of the row in the row's order (the sequential one) is
// counted by the backend's kept blocks' kernels into Copies() (RowApart
// then only empties the blocks and notes the band's first DC values).
class ScanCounter {
public:
    ScanCounter(const Frame& frame, std::uint32_t s, ScanSymbolCounts& counts, bool apart)
        : frame_(frame), s_(s), plan_(PlanScan(frame, s)), counts_(counts) {
        for (std::int32_t j = 0; j < frame.layout.components; ++j) grids_[j] = PlanComponent(frame, j);
        hasAc_ = frame.script.scanSe[s] > 0;
        const bool wholeRow = plan_.interleaved || frame.layout.mcuBlockCount == 1;
        apart_ = apart && hasAc_ && wholeRow;
        // Where each block of an MCU lies in its component's part of it.
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < frame.layout.components; ++j) {
            firstAt_[j] = static_cast<std::uint8_t>(n);
            for (std::int32_t b = 0; b < frame.layout.componentBlockCount[j]; ++b, ++n) {
                across_[n] = static_cast<std::uint8_t>(b % frame.layout.hSampling[j]);
                down_[n] = static_cast<std::uint8_t>(b / frame.layout.hSampling[j]);
                componentOf_[n] = static_cast<std::uint8_t>(j);
                dcTableOf_[n] = static_cast<std::uint8_t>(frame.script.dcTableSelector[j][s] & 1);
                acTableOf_[n] = static_cast<std::uint8_t>(frame.script.acTableSelector[j][s] & 1);
            }
        }
    }

    void Row(std::int32_t* rowBlocks, std::uint64_t* masks, std::uint32_t mcuColumns,
             std::uint32_t mcuRow, bool lastRow) {
        if (apart_) {
            RowApart(rowBlocks, masks, mcuColumns, mcuRow, lastRow);
            return;
        }
        const auto row = mcuRow * static_cast<std::uint32_t>(frame_.layout.mcuHeight);
        // The blocks from here on are those of the last MCU column.
        const std::uint32_t lastColumn = (mcuColumns - 1) * static_cast<std::uint32_t>(frame_.layout.mcuBlockCount);
        ForEachScanBlock(mcuColumns, row, plan_, frame_.layout, [&](std::uint32_t index, std::int32_t j) {
            std::int32_t* block = rowBlocks + std::size_t{64} * index;
            if (plan_.interleaved && (lastRow || index >= lastColumn)) EmptyOutside(block, masks[index], index, j, mcuRow);
            lastReal_[j] = block[0];
            Count(block, masks[index], j);
        });
    }

    bool Apart() const { return apart_; }
    SymbolCopies& Copies() { return copies_; }
    // The row's blocks as the kernels count them for this scan.
    RowToKeep ToKeep(const std::int32_t* rowBlocks, const std::uint64_t* masks, std::size_t count) const {
        return RowToKeep{rowBlocks,          masks,
                         count,              componentOf_.data(),
                         dcTableOf_.data(),  acTableOf_.data(),
                         static_cast<std::uint32_t>(frame_.layout.mcuBlockCount)};
    }

private:
    // Empties block `index` of the row (of component j) when it lies outside
    // the component's grid: no decoder shows it, and with the DC value of
    // the component's block before it, it costs the fewest bits.
    void EmptyOutside(std::int32_t* block, std::uint64_t& mask, std::uint32_t index, std::int32_t j,
                      std::uint32_t mcuRow) {
        const ComponentLayout& layout = frame_.layout;
        const auto blocksPerMcu = static_cast<std::uint32_t>(layout.mcuBlockCount);
        const std::uint32_t m = index / blocksPerMcu;
        const std::uint32_t at = index % blocksPerMcu;
        const std::uint32_t column = m * layout.hSampling[j] + across_[at];
        const std::uint32_t gridRow = mcuRow * layout.vSampling[j] + down_[at];
        if (column >= grids_[j].gridColumns || gridRow >= grids_[j].gridRows) {
            std::memset(block, 0, 64 * sizeof(std::int32_t));
            block[0] = lastReal_[j];
            mask = block[0] != 0 ? 1 : 0;
        }
    }

    // A row the kernels count: blocks outside the grids lie in the last MCU
    // column and the last MCU row only, so only those are visited, from the
    // MCU before them on (for the DC values they take); the blocks are in
    // scan order.
    void RowApart(std::int32_t* rowBlocks, std::uint64_t* masks, std::uint32_t mcuColumns, std::uint32_t mcuRow,
                  bool lastRow) {
        const auto blocksPerMcu = static_cast<std::uint32_t>(frame_.layout.mcuBlockCount);
        const std::uint32_t lastColumn = (mcuColumns - 1) * blocksPerMcu;
        if (plan_.interleaved) {
            const std::uint32_t from = lastRow ? 0 : mcuColumns > 1 ? lastColumn - blocksPerMcu : lastColumn;
            const std::uint32_t end = mcuColumns * blocksPerMcu;
            for (std::uint32_t index = from; index < end; ++index) {
                const std::int32_t j = componentOf_[index % blocksPerMcu];
                std::int32_t* block = rowBlocks + std::size_t{64} * index;
                if (lastRow || index >= lastColumn) EmptyOutside(block, masks[index], index, j, mcuRow);
                lastReal_[j] = block[0];
            }
        }
        // The first block of each component in the band's first row lies in
        // the first MCU, inside every grid.
        for (std::int32_t j = 0; j < frame_.layout.components; ++j) {
            if (seen_[j]) continue;
            seen_[j] = true;
            firstDc_[j] = CodedDc(rowBlocks[std::size_t{64} * firstAt_[j]]);
        }
    }

    void Count(const std::int32_t* block, std::uint64_t mask, std::int32_t j) {
        const std::int32_t v = CodedDc(block[0]);
        const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) -
                                                    static_cast<std::uint32_t>(copies_.lastDc[j]));
        if (!seen_[j]) {
            seen_[j] = true;
            firstDc_[j] = v;
        }
        copies_.lastDc[j] = v;
        ++counts_.dc[frame_.script.dcTableSelector[j][s_] & 1][DcCategory(diff)];
        if (!hasAc_) return;
        const std::size_t t = frame_.script.acTableSelector[j][s_] & 1;
        // Two copies of the counts, taken in turn, and the ZRLs and EOBs
        // added up apart: a count would otherwise wait for the one before
        // whenever two symbols in a row are the same.
        auto& even = copies_.of[t][0];
        auto& odd = copies_.of[t][1];
        const std::uint64_t zigzag = ZigzagMask(mask) & ~std::uint64_t{1};
        std::uint64_t left = zigzag;
        std::int32_t last = 0;
        std::uint64_t zrl = 0;
        auto symbol = [&]() {
            const auto k = static_cast<std::int32_t>(std::countr_zero(left));
            left &= left - 1;
            const std::int32_t run = k - last - 1;
            last = k;
            zrl += static_cast<std::uint64_t>(run >> 4);
            const std::int32_t u = block[kZigzag[static_cast<std::size_t>(k)]];
            // By category * 16 + run, as the kept blocks' kernels count.
            return static_cast<std::size_t>(kAcCategory.of[u & 4095] << 4 | (run & 15));
        };
        while (left != 0) {
            ++even[symbol()];
            if (left == 0) break;
            ++odd[symbol()];
        }
        copies_.zrl[t] += zrl;
        copies_.eob[t] += (zigzag >> 63) ^ 1u;
    }

public:
    // Moves the first DC difference of each component of this band (counted
    // against 0) to the one against the last DC value of the band before.
    void Join(const ScanCounter& before) {
        for (std::int32_t j = 0; j < frame_.layout.components; ++j) {
            if (!seen_[j] || !before.seen_[j]) continue;
            auto& dc = counts_.dc[frame_.script.dcTableSelector[j][s_] & 1];
            --dc[DcCategory(firstDc_[j])];
            ++dc[DcCategory(static_cast<std::int32_t>(static_cast<std::uint32_t>(firstDc_[j]) -
                                                      static_cast<std::uint32_t>(before.copies_.lastDc[j])))];
        }
    }

    // The copies of the counts, the ZRLs and EOBs into the counts, once
    // every row is counted.
    void Finish() {
        for (std::size_t t = 0; t < 2; ++t) {
            counts_.ac[t][0xF0] += copies_.zrl[t];
            counts_.ac[t][0] += copies_.eob[t];
            for (std::size_t v = 0; v < 256; ++v) {
                // Counted at category * 16 + run: the symbol is run << 4 | category.
                const std::size_t symbol = (v & 15) << 4 | v >> 4;
                counts_.ac[t][symbol] +=
                    copies_.of[t][0][v] + copies_.of[t][1][v] + copies_.of[t][2][v] + copies_.of[t][3][v];
            }
            for (std::size_t v = 0; v < 16; ++v) {
                counts_.dc[t][v] += copies_.dc[t][0][v] + copies_.dc[t][1][v] + copies_.dc[t][2][v] + copies_.dc[t][3][v];
            }
            copies_.zrl[t] = copies_.eob[t] = 0;
        }
        std::memset(copies_.of, 0, sizeof copies_.of);
        std::memset(copies_.dc, 0, sizeof copies_.dc);
    }

private:
    const Frame& frame_;
    std::uint32_t s_;
    ScanPlan plan_;
    ScanSymbolCounts& counts_;
    std::array<ScanPlan, kMaxComponents> grids_{};
    std::array<std::uint8_t, 16> across_{}, down_{}, componentOf_{}, dcTableOf_{}, acTableOf_{};
    std::array<std::uint8_t, kMaxComponents> firstAt_{};
    std::array<std::int32_t, kMaxComponents> lastReal_{}, firstDc_{};
    std::array<bool, kMaxComponents> seen_{};
    SymbolCopies copies_{};  // and the DC value each component's last block is coded as
    bool hasAc_ = false;
    bool apart_ = false;
};

}  // namespace

extern const ZigzagBits kZigzagMaskTable = MakeZigzagBits();

std::uint32_t* KeptImage::ValueStore::Reserve(std::size_t more) {
    if (size_ - used_ < more) {
        const std::size_t size = 2 * size_ > more ? 2 * size_ : more;
        if (size > SIZE_MAX / sizeof(std::uint32_t)) throw std::bad_alloc();
        // Owned before the list grows, which may throw too.
        std::unique_ptr<std::uint32_t[]> chunk(new std::uint32_t[size]);
        chunks_.push_back(std::move(chunk));
        size_ = size;
        used_ = 0;
    }
    return chunks_.back().get() + used_;
}

void KeepCoefficients(const Workspace& work, const PassRows& rows, KeptImage& kept,
                      ScanSymbolCounts& counts, KeptRowVisitor* visitor, const KeptBands& bands) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    kept.mcuColumns = CeilDiv(rows.rows.width, static_cast<std::uint32_t>(layout.mcuWidth));
    kept.mcuRows = CeilDiv(rows.endRow - rows.firstRow, mcuHeight);
    kept.rowBlockCount = static_cast<std::size_t>(layout.mcuBlockCount) * kept.mcuColumns;
    // In 64 bits: a 32-bit build's size_t cannot count the blocks of the
    // largest images, which then cannot be kept.
    const std::uint64_t blocks64 = std::uint64_t{kept.rowBlockCount} * kept.mcuRows;
    if (blocks64 > SIZE_MAX / (64 * sizeof(std::int16_t) + sizeof(std::uint64_t))) throw std::bad_alloc();
    const auto blockCount = static_cast<std::size_t>(blocks64);
    kept.masks.reset(new std::uint64_t[blockCount]);

    // Bands of whole MCU rows, each counted on its own (on as many threads
    // as are given), their counts then summed.
    const std::uint32_t threads = bands.threads > 1 && kept.mcuRows > 1 ? bands.threads : 1;
    const std::vector<std::uint32_t> starts =
        threads > 1 ? BandStarts(kept.mcuRows, threads, bands.bandsPerThread)
                    : std::vector<std::uint32_t>{0, kept.mcuRows};
    const auto bandCount = static_cast<std::uint32_t>(starts.size() - 1);
    if (visitor != nullptr) visitor->Begin(bandCount);
    // The backend's kept blocks' kernels pack the blocks and count the
    // sequential scan (its counter gives each block of an MCU its component
    // and that scan's tables); the reference stages do both here.
    const KeptBlockKernels* const keptKernels = work.backend->kernels != nullptr ? work.backend->kept : nullptr;
    std::vector<ScanSymbolCounts> bandCounts(bandCount);
    std::vector<std::vector<ScanCounter>> counters(bandCount);
    for (std::uint32_t i = 0; i < bandCount; ++i) {
        for (std::uint32_t s = 0; s < frame.script.scanCount; ++s) {
            if (frame.script.scanSs[s] == 0) counters[i].emplace_back(frame, s, bandCounts[i], keptKernels != nullptr);
        }
    }
    // What each thread transforms in.
    struct Memory {
        Owned<FastRows> fast;
        std::unique_ptr<std::int32_t[]> rowBlocks;
    };
    std::vector<Memory> memory(threads);
    // The values the kernels leave for the sequential scan's coding (a
    // frame whose counted scan codes every block in the row's order).
    bool storeValues = false;
    if (keptKernels != nullptr && frame.script.scanCount == 1) {
        for (const ScanCounter& counter : counters[0]) storeValues = storeValues || counter.Apart();
    }
    if (storeValues) {
        kept.valueStores.resize(bandCount);
        kept.rowValues.resize(kept.mcuRows);
        kept.dcs.reset(new std::int16_t[blockCount]);
        // Room for 8 values a block of the band to begin with (large photos
        // leave about 6 at high quality), and beyond that for the most a
        // row may leave, which each row asks for: without it a band of fewer
        // than 8 rows would leave its first chunk unused.
        for (std::uint32_t i = 0; i < bandCount; ++i) {
            kept.valueStores[i].Reserve(8 * kept.rowBlockCount * (starts[i + 1] - starts[i]) +
                                        kKeptValuesPerBlock * kept.rowBlockCount);
        }
    } else {
        kept.blocks.reset(new std::int16_t[64 * blockCount]);
    }

    auto band = [&](std::uint32_t, std::uint32_t i, std::uint32_t t) {
        Memory& m = memory[t];
        if (m.rowBlocks == nullptr) {
            m.rowBlocks.reset(new std::int32_t[64 * kept.rowBlockCount]);
            if (work.backend->kernels != nullptr) m.fast = MakeOwned<FastRows>(*work.backend->kernels, frame);
        }
        std::int32_t* const rowBlocks = m.rowBlocks.get();
        ScanCounter* apart = nullptr;  // the scan the kernels count, if any
        for (ScanCounter& counter : counters[i]) {
            if (counter.Apart()) apart = &counter;
        }
        for (std::uint32_t r = starts[i]; r < starts[i + 1]; ++r) {
            std::uint64_t* const masks = kept.masks.get() + kept.rowBlockCount * r;
            const std::uint32_t row = rows.firstRow + r * mcuHeight;
            if (m.fast != nullptr) {
                m.fast->TransformMcuRow(rows, layout, row, rowBlocks);
                std::memcpy(masks, m.fast->Masks(), kept.rowBlockCount * sizeof(std::uint64_t));
            } else {
                TransformMcuRowReference(frame, rows, row, rowBlocks);
                for (std::size_t b = 0; b < kept.rowBlockCount; ++b) masks[b] = NaturalMask(rowBlocks + 64 * b);
            }
            for (ScanCounter& counter : counters[i]) {
                counter.Row(rowBlocks, masks, kept.mcuColumns, r, r + 1 == kept.mcuRows);
            }
            if (visitor != nullptr) visitor->Row(i, rowBlocks, masks, kept.mcuColumns, r);
            std::int16_t* const keptBlocks =
                kept.blocks != nullptr ? kept.blocks.get() + std::size_t{64} * kept.rowBlockCount * r : nullptr;
            if (apart != nullptr && storeValues) {
                KeptImage::ValueStore& store = kept.valueStores[i];
                std::uint32_t* const values = store.Reserve(kKeptValuesPerBlock * kept.rowBlockCount);
                kept.rowValues[r] = values;
                store.Use(keptKernels->keepRow(apart->ToKeep(rowBlocks, masks, kept.rowBlockCount), keptBlocks,
                                               &apart->Copies(), values, kept.dcs.get() + kept.rowBlockCount * r));
            } else if (apart != nullptr) {
                keptKernels->keepRow(apart->ToKeep(rowBlocks, masks, kept.rowBlockCount), keptBlocks, &apart->Copies(),
                                     nullptr, nullptr);
            } else if (keptKernels != nullptr) {
                const RowToKeep keep{rowBlocks, masks, kept.rowBlockCount, nullptr, nullptr, nullptr,
                                     static_cast<std::uint32_t>(layout.mcuBlockCount)};
                keptKernels->keepRow(keep, keptBlocks, nullptr, nullptr, nullptr);
            } else {
                for (std::size_t k = 0; k < 64 * kept.rowBlockCount; ++k) {
                    keptBlocks[k] = static_cast<std::int16_t>(rowBlocks[k]);
                }
            }
        }
    };
    if (threads > 1) {
        RunPhases(threads, bandCount, 1, band, [](std::uint32_t) {});
    } else {
        band(0, 0, 0);
    }
    for (std::uint32_t i = 0; i < bandCount; ++i) {
        for (std::size_t c = 0; c < counters[i].size(); ++c) {
            if (i > 0) counters[i][c].Join(counters[i - 1][c]);
            counters[i][c].Finish();
        }
        for (std::size_t t = 0; t < 2; ++t) {
            for (std::size_t v = 0; v < 256; ++v) {
                counts.dc[t][v] += bandCounts[i].dc[t][v];
                counts.ac[t][v] += bandCounts[i].ac[t][v];
            }
        }
    }
}

void CodeKeptScan(const Workspace& work, const KeptImage& kept, std::uint32_t s,
                  const ScanTableEntries& tables, std::vector<std::uint8_t>& out) {
    // The frame with the scan's own tables in place of the fixed ones.
    Owned<Frame> coded = MakeOwned<Frame>(work.frame);
    for (int t = 0; t < 2; ++t) {
        if (tables.dc[t].bits != nullptr) SetHuffmanTable(coded->dc, t, tables.dc[t].bits, tables.dc[t].huffval);
        if (tables.ac[t].bits != nullptr) SetHuffmanTable(coded->ac, t, tables.ac[t].bits, tables.ac[t].huffval);
    }
    const Frame& frame = *coded;
    ScanState state;
    state.scanBuffer[s].Allocate(InitialScanBufferSize(frame.script, frame.layout.components, s,
                                                       frame.params.height, frame.params.width));
    state.scanBuffer[s].data()[0] = 0;
    const BlockCoder* coder = work.backend->kernels != nullptr ? work.backend->coder : nullptr;
    Owned<CoderTables> coderTables;
    std::unique_ptr<std::uint32_t[]> order;
    if (coder != nullptr) {
        coderTables = MakeOwned<CoderTables>();
        BuildCoderTables(frame.dc, frame.ac, *coderTables);
        order.reset(new std::uint32_t[kept.rowBlockCount]);
    }
    const ScanPlan plan = PlanScan(frame, s);
    ScanList list;
    list.order = order.get();
    const auto mcuHeight = static_cast<std::uint32_t>(frame.layout.mcuHeight);
    // The backend's kept blocks' kernels code the 16-bit blocks where they
    // are kept; otherwise each row is widened for the coders first.
    const KeptBlockKernels* const keptKernels = coder != nullptr ? work.backend->kept : nullptr;
    std::unique_ptr<std::int32_t[]> rowBuffer;
    if (keptKernels == nullptr) rowBuffer.reset(new std::int32_t[64 * kept.rowBlockCount]);
    std::int32_t* const rowBlocks = rowBuffer.get();
    for (std::uint32_t r = 0; r < kept.mcuRows; ++r) {
        const std::int16_t* const keptBlocks = kept.blocks != nullptr ? kept.RowBlocks(r) : nullptr;
        // The next row's blocks asked of memory while this one is coded
        // (a prefetch never faults).
        if (keptKernels == nullptr && r + 1 < kept.mcuRows) {
            const auto* next = reinterpret_cast<const char*>(kept.RowBlocks(r + 1));
            const std::size_t bytes = 64 * sizeof(std::int16_t) * kept.rowBlockCount;
            for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(next + at, 0, 2);
        }
        const std::uint32_t row = r * mcuHeight;
        if (keptKernels != nullptr) {
            ListScanBlocks(frame, list, kept.mcuColumns, row, plan);
            if (kept.HasValues()) {
                const KeptScanBlocks firsts{kept.dcs.get() + kept.rowBlockCount * r, kept.RowMasks(r), list.order,
                                            list.count};
                keptKernels->codeValuesRow(firsts, kept.rowValues[r], s, state, frame.script, *coderTables);
                continue;
            }
            const KeptScanBlocks blocks{keptBlocks, kept.RowMasks(r), list.order, list.count};
            keptKernels->codeScanRow(blocks, s, state, frame.script, *coderTables);
            continue;
        }
        for (std::size_t i = 0; i < 64 * kept.rowBlockCount; ++i) rowBlocks[i] = keptBlocks[i];
        if (coder != nullptr) {
            CodeMcuRowFast(frame, rowBlocks, kept.RowMasks(r), list, kept.mcuColumns, row, plan, s, state,
                           *coder, *coderTables);
        } else {
            CodeMcuRowReference(frame, rowBlocks, kept.mcuColumns, row, plan, s, state);
        }
    }
    const std::uint8_t* bytes = state.scanBuffer[s].data();
    const auto complete = static_cast<std::size_t>(state.scanBytePos[s]);
    out.insert(out.end(), bytes, bytes + complete);
    const std::int32_t bits = state.scanBitPos[s];
    if (bits != 0) {
        const auto last = static_cast<std::uint8_t>(bytes[complete] | (0xFFu >> bits));
        out.push_back(last);
        if (last == 0xFF) out.push_back(0);
    }
}

namespace {

// Segments written by `write` into a buffer of their own, appended to out.
template <typename Write>
void AppendWritten(std::size_t room, std::vector<std::uint8_t>& out, Write&& write) {
    std::vector<std::uint8_t> buffer(room);
    OutputStream stream = Open(buffer.data(), static_cast<std::int32_t>(room));
    write(stream);
    if (!Good(stream)) throw std::bad_alloc();
    out.insert(out.end(), buffer.data(), buffer.data() + Tell(stream));
}

}  // namespace

void AppendFrameHeader(const Frame& frame, std::vector<std::uint8_t>& out) {
    AppendWritten(1u << 12, out, [&](OutputStream& stream) {
        StreamMarks marks;
        WriteFrameHeader(stream, frame.header, frame.layout, frame.quant, frame.dc, frame.ac, marks);
    });
}

void AppendScanHeader(const Frame& frame, std::uint32_t s, std::vector<std::uint8_t>& out) {
    AppendWritten(64, out, [&](OutputStream& stream) {
        WriteScanHeader(stream, frame.script, frame.layout.components, s);
    });
}

}  // namespace zel
