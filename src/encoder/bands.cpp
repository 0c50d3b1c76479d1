#include "encoder/bands.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/big_endian.h"
#include "common/ceil_div.h"
#include "common/ff_byte-inl.h"
#include "common/parallel.h"
#include "common/prefault.h"
#include "encoder/scan_rows.h"
#include "stages/block_coder.h"
#include "stages/colour.h"
#include "stages/transform.h"
#include "stream/markers.h"

namespace zel {

namespace {

// One band: its rows, its coder state, and what the join learns of each
// scan's bits in it.
struct Band {
    std::uint32_t firstRow = 0;
    std::uint32_t endRow = 0;
    ScanState state;
    // Per scan: stuffed zeros among the complete bytes, the joined bits in
    // front of the band's first bit (their count `shift`, their value
    // `tail`), and the joined bytes the band completes.
    std::uint32_t stuffed[kMaxScans] = {};
    std::uint32_t shift[kMaxScans] = {};
    std::uint32_t tail[kMaxScans] = {};
    std::size_t outLength[kMaxScans] = {};
    std::size_t outOffset[kMaxScans] = {};
};

// The DC predictors a band starts from: the coded DC values of the last
// MCU of the MCU row above it, each component's last block in scan order
// (the DC is coded in scan 0 of every script).
void PredictorsAbove(const Frame& frame, const PassRows& rows, std::uint32_t row,
                     std::int32_t* lastDc) {
    const ComponentLayout& layout = frame.layout;
    const auto mcuWidth = static_cast<std::uint32_t>(layout.mcuWidth);
    const std::uint32_t lastColumn = (CeilDiv(rows.rows.width, mcuWidth) - 1) * mcuWidth;
    McuPixels pixels;
    FetchMcu(rows.rows, rows.LastRow(), layout, frame.colors, lastColumn, row - rows.firstRow,
             pixels);
    std::int32_t blocks[64 * 4 * kMaxComponents];  // at most 2 x 2 blocks a component
    TransformMcu(blocks, layout, pixels, frame.quant);
    std::int32_t first = 0;
    for (std::int32_t j = 0; j < layout.components; ++j) {
        lastDc[j] = CodedValue(blocks[64 * (first + layout.componentBlockCount[j] - 1)],
                               frame.script.scanAl[0]);
        first += layout.componentBlockCount[j];
    }
}

// Converts, transforms and codes the band's MCU rows into its own buffers.
void CodeBand(const Workspace& work, const PassRows& rows, std::uint32_t index, Band& band,
              RowMemory& memory, const ScanCarry& carry) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const std::uint32_t scanCount = frame.script.scanCount;
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    ScanState& state = band.state;
    const std::uint32_t lines = band.endRow - band.firstRow;
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        state.scanBuffer[s].Allocate(
            InitialScanBufferSize(frame.script, layout.components, s, lines, rows.rows.width));
        state.scanBuffer[s].data()[0] = 0;
    }
    // The first band goes on from the pass before; the others from the MCU
    // row above them.
    if (index != 0) {
        PredictorsAbove(frame, rows, band.firstRow - mcuHeight, state.lastDc.data());
    } else if (!rows.First()) {
        ContinueScan(state, carry);
    }

    // Each thread's row memory is made once and used for every band it
    // codes: allocating it a band would have threads wait on each other in
    // the system's memory map.
    CodeMcuRows(work, memory, rows, band.firstRow, band.endRow, state);
    // The stuffed zeros, to know each scan's bits without them.
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        const std::uint8_t* bytes = state.scanBuffer[s].data();
        const auto complete = static_cast<std::size_t>(state.scanBytePos[s]);
        std::uint32_t ff = 0;
        for (std::size_t i = 0; i < complete; ++i) ff += bytes[i] == 0xFF;
        band.stuffed[s] = ff;
    }
}

// The band's bits of scan s behind `shift` joined bits of value `tail`, as
// complete joined bytes with a zero stuffed after every 0xFF: written to
// `out` when kWrite, counted either way. The bits left over (fewer than 8)
// are the next band's tail. Eight bytes at a time where neither the band's
// bytes nor the joined ones hold a 0xFF, one at a time where they do.
template <bool kWrite>
std::size_t JoinBand(const Band& band, std::uint32_t s, std::uint8_t* out) {
    const std::uint8_t* in = band.state.scanBuffer[s].data();
    const auto complete = static_cast<std::size_t>(band.state.scanBytePos[s]);
    const std::uint32_t shift = band.shift[s];
    if (shift == 0) {
        // On a byte boundary the band's bytes, stuffing and all, are the
        // joined bytes.
        if constexpr (kWrite) std::memcpy(out, in, complete);
        return complete;
    }
    std::size_t n = 0;
    std::uint64_t carried = band.tail[s];  // `shift` bits
    const std::uint32_t keep = (1u << shift) - 1u;
    auto emit = [&](std::uint32_t byte) {
        if constexpr (kWrite) out[n] = static_cast<std::uint8_t>(byte);
        ++n;
        if (byte == 0xFF) {
            if constexpr (kWrite) out[n] = 0x00;
            ++n;
        }
    };
    std::size_t i = 0;
    while (i < complete) {
        if (i + 8 <= complete) {
            const std::uint64_t w = LoadBig64(in + i);
            if (!HasFFByte(w)) {
                const std::uint64_t joined = carried << (64 - shift) | w >> shift;
                carried = w & keep;
                i += 8;
                if (!HasFFByte(joined)) {
                    if constexpr (kWrite) StoreBig64(out + n, joined);
                    n += 8;
                } else {
                    for (int k = 56; k >= 0; k -= 8) emit(static_cast<std::uint32_t>(joined >> k) & 0xFFu);
                }
                continue;
            }
        }
        const std::uint32_t x = in[i++];
        if (x == 0xFF) ++i;  // its stuffed zero
        emit(static_cast<std::uint32_t>((carried << (8 - shift)) | (x >> shift)) & 0xFFu);
        carried = x & keep;
    }
    // The band's partial byte may complete one more joined byte.
    const auto bits = static_cast<std::uint32_t>(band.state.scanBitPos[s]);
    if (shift + bits >= 8) {
        const std::uint32_t partial = in[complete];
        emit(static_cast<std::uint32_t>((carried << (8 - shift)) | (partial >> shift)) & 0xFFu);
    }
    return n;
}

// Where each band's bits of each scan fall in the joined scan: the count
// and value of the joined bits in front of its first bit; and what is left
// after the last band (the scan's partial byte).
void PlaceBands(std::vector<Band>& bands, std::uint32_t scanCount, std::uint32_t* endBits,
                std::uint32_t* endTail) {
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        std::uint32_t count = 0, value = 0;  // joined bits after the last byte
        for (Band& band : bands) {
            band.shift[s] = count;
            band.tail[s] = value;
            const ScanState& st = band.state;
            const auto complete = static_cast<std::uint64_t>(st.scanBytePos[s]);
            const auto bits = static_cast<std::uint32_t>(st.scanBitPos[s]);
            const std::uint64_t length = 8 * (complete - band.stuffed[s]) + bits;
            const std::uint32_t partial = st.scanBuffer[s].data()[complete] >> (8 - bits);
            const std::uint64_t total = count + length;
            const auto left = static_cast<std::uint32_t>(total % 8);
            if (total < 8) {
                value = (value << bits) | partial;
            } else if (left <= bits) {
                value = partial & ((1u << left) - 1u);
            } else {
                // The last bits run back into the band's last real byte (a
                // stuffed zero is never one).
                const std::uint8_t* b = st.scanBuffer[s].data();
                std::uint32_t last = b[complete - 1];
                if (last == 0x00 && complete >= 2 && b[complete - 2] == 0xFF) last = 0xFF;
                value = ((last << bits) | partial) & ((1u << left) - 1u);
            }
            count = left;
        }
        endBits[s] = count;
        endTail[s] = value;
    }
}

// The stream in order: each scan's header (progressive first pass), room
// for its joined bytes, its partial byte (padded with ones on the final
// pass); and the carry the next strip continues from.
void LayOut(const Frame& frame, std::vector<Band>& bands, std::uint32_t scanCount,
            const std::uint32_t* endBits, const std::uint32_t* endTail, bool firstPass,
            bool finalPass, OutputStream& stream, ScanCarry& end) {
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        if (firstPass && scanCount != 1) {
            WriteScanHeader(stream, frame.script, frame.layout.components, s);
        }
        for (Band& band : bands) {
            band.outOffset[s] = Good(stream) ? static_cast<std::size_t>(stream.position) : 0;
            // A scan is kept below 2 GiB; a longer one cannot fit either.
            const std::size_t length = band.outLength[s];
            Commit(stream, static_cast<std::int32_t>(length < 0x7FFFFFFFu ? length : 0x7FFFFFFFu));
        }
        const std::uint32_t bits = endBits[s];
        if (bits != 0) {
            PutPartialByte(stream, static_cast<std::uint8_t>(endTail[s] << (8 - bits)),
                           static_cast<std::int32_t>(bits), finalPass);
        }
        if (s == 0) {
            end.bits = static_cast<std::uint8_t>(bits);
            end.partial = static_cast<std::uint8_t>(bits != 0 ? endTail[0] << (8 - bits) : 0u);
        }
    }
    end.dc = bands.back().state.lastDc;
}

}  // namespace

std::vector<std::uint32_t> BandStarts(std::uint32_t mcuRows, std::uint32_t threads,
                                      std::uint32_t bandsPerThread) {
    if (threads < 1) threads = 1;
    if (bandsPerThread < 1) bandsPerThread = 1;
    const std::uint64_t wanted = std::uint64_t{threads} * bandsPerThread;
    const auto count = static_cast<std::uint32_t>(wanted < mcuRows ? wanted : mcuRows);
    // Round r of `threads` bands (r = 0 ... bandsPerThread - 1) weighs
    // bandsPerThread - r: the first bands are the largest, and the bands the
    // threads take last, when the slowest decides the end, the smallest.
    // With too few rows for the weights, or fewer bands than asked, as even
    // as they come.
    const std::uint64_t totalWeight = std::uint64_t{threads} * bandsPerThread * (bandsPerThread + 1) / 2;
    const bool weighted = count == wanted && mcuRows >= totalWeight;
    std::vector<std::uint32_t> starts(count + 1);
    std::uint64_t before = 0;  // the weight of the bands before band k
    for (std::uint32_t k = 0; k <= count; ++k) {
        starts[k] = weighted ? static_cast<std::uint32_t>(mcuRows * before / totalWeight)
                             : static_cast<std::uint32_t>(std::uint64_t{mcuRows} * k / count);
        if (k < count) before += bandsPerThread - k / threads;
    }
    return starts;
}

std::uint32_t BandThreads(const Frame& frame, const PassRows& rows, std::uint32_t threads,
                          std::uint64_t minPixels) {
    if (threads <= 1) return 1;
    const std::uint32_t lines = rows.endRow - rows.firstRow;
    if (std::uint64_t{lines} * rows.rows.width < minPixels) return 1;
    const std::uint32_t mcuRows = CeilDiv(lines, static_cast<std::uint32_t>(frame.layout.mcuHeight));
    return threads < mcuRows ? threads : mcuRows;
}

ScanCarry CodeBands(Workspace& work, const PassRows& rows, std::uint32_t threads,
                    std::uint32_t bandsPerThread, const ScanCarry& carry, OutputStream& stream,
                    std::uint32_t& bandCountOut) {
    const Frame& frame = work.frame;
    const std::uint32_t scanCount = frame.script.scanCount;
    const auto mcuHeight = static_cast<std::uint32_t>(frame.layout.mcuHeight);
    const std::uint32_t mcuRows = CeilDiv(rows.endRow - rows.firstRow, mcuHeight);

    const std::vector<std::uint32_t> starts = BandStarts(mcuRows, threads, bandsPerThread);
    const auto bandCount = static_cast<std::uint32_t>(starts.size() - 1);
    std::vector<Band> bands(bandCount);
    for (std::uint32_t k = 0; k < bandCount; ++k) {
        bands[k].firstRow = rows.firstRow + starts[k] * mcuHeight;
        const std::uint32_t endRow = rows.firstRow + starts[k + 1] * mcuHeight;
        bands[k].endRow = endRow < rows.endRow ? endRow : rows.endRow;
    }
    PrepareCoderTables(work);

    // Phase 0 codes the bands; then each band learns where its bits fall in
    // the joined scans. Phase 1 counts each band's joined bytes; then the
    // headers and partial bytes go into the stream, with room for the joined
    // bytes, which phase 2 writes there.
    std::uint32_t endBits[kMaxScans] = {};
    std::uint32_t endTail[kMaxScans] = {};
    ScanCarry end;
    std::vector<RowMemory> memory(threads);
    // The output's pages are made ready while the bands are coded, as many
    // bytes further on as each coded band holds: written to for the first
    // time by every thread at once when the join writes, they would cost
    // about as long as the writing itself.
    std::atomic<std::size_t> prefaulted{Good(stream) ? static_cast<std::size_t>(stream.position) : 0};
    const auto capacity = static_cast<std::size_t>(Good(stream) ? stream.capacity : 0);
    auto item = [&](std::uint32_t phase, std::uint32_t k, std::uint32_t thread) {
        Band& band = bands[k];
        if (phase == 0) {
            CodeBand(work, rows, k, band, memory[thread], carry);
            std::size_t bytes = 0;
            for (std::uint32_t s = 0; s < scanCount; ++s) {
                bytes += static_cast<std::size_t>(band.state.scanBytePos[s]);
            }
            const std::size_t from = prefaulted.fetch_add(bytes, std::memory_order_relaxed);
            if (from < capacity) {
                PrefaultForWriting(stream.start + from, bytes < capacity - from ? bytes : capacity - from);
            }
        } else if (phase == 1) {
            for (std::uint32_t s = 0; s < scanCount; ++s) band.outLength[s] = JoinBand<false>(band, s, nullptr);
        } else {
            for (std::uint32_t s = 0; s < scanCount; ++s) {
                if (Good(stream)) JoinBand<true>(band, s, stream.start + band.outOffset[s]);
                // Freed here, side by side, not one after the other at the end.
                band.state.scanBuffer[s].Release();
            }
        }
    };
    auto between = [&](std::uint32_t phase) {
        if (phase == 0) {
            PlaceBands(bands, scanCount, endBits, endTail);
        } else if (phase == 1) {
            LayOut(frame, bands, scanCount, endBits, endTail, rows.First(), rows.Final(), stream,
                   end);
        }
    };
    RunPhases(threads, bandCount, 3, item, between);
    bandCountOut = bandCount;
    return end;
}

}  // namespace zel
