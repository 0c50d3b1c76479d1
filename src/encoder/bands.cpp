#include "encoder/bands.h"

#include <algorithm>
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
    // The MCU rows (counted from the pass's first) still to code: the next
    // in the low half, the end in the high half. Its coder takes them one by
    // one from the front; a thread with nothing left to do takes the back
    // half away as a band of its own.
    std::atomic<std::uint64_t> rowsLeft{0};
    bool inUse = false;  // a planned band, or a spare a thread split off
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

// Bands a thread may split off the planned ones: enough for the threads
// that run out of bands to help the slowest ones several times over.
constexpr std::uint32_t kSplitsPerThread = 4;

constexpr std::uint64_t RowsLeft(std::uint32_t next, std::uint32_t end) {
    return std::uint64_t{end} << 32 | next;
}
constexpr std::uint32_t NextOf(std::uint64_t left) { return static_cast<std::uint32_t>(left); }
constexpr std::uint32_t EndOf(std::uint64_t left) { return static_cast<std::uint32_t>(left >> 32); }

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

// Converts, transforms and codes the band's MCU rows into its own buffers,
// one MCU row at a time for as long as the band has rows left (a thread
// may take the last ones away meanwhile).
void CodeBand(const Workspace& work, const PassRows& rows, Band& band, RowMemory& memory,
              const ScanCarry& carry) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const std::uint32_t scanCount = frame.script.scanCount;
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    ScanState& state = band.state;
    const std::uint64_t planned = band.rowsLeft.load(std::memory_order_acquire);
    const std::uint32_t lines = (EndOf(planned) - NextOf(planned)) * mcuHeight;
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        state.scanBuffer[s].Allocate(
            InitialScanBufferSize(frame.script, layout.components, s, lines, rows.rows.width));
        state.scanBuffer[s].data()[0] = 0;
    }
    // The first band goes on from the pass before; the others from the MCU
    // row above them.
    if (band.firstRow != rows.firstRow) {
        PredictorsAbove(frame, rows, band.firstRow - mcuHeight, state.lastDc.data());
    } else if (!rows.First()) {
        ContinueScan(state, carry);
    }

    // Each thread's row memory is made once and used for every band it
    // codes: allocating it a band would have threads wait on each other in
    // the system's memory map.
    std::uint64_t left = band.rowsLeft.load(std::memory_order_acquire);
    while (NextOf(left) < EndOf(left)) {
        const std::uint32_t next = NextOf(left);
        if (!band.rowsLeft.compare_exchange_weak(left, RowsLeft(next + 1, EndOf(left)),
                                                 std::memory_order_acq_rel)) {
            continue;
        }
        const std::uint32_t first = rows.firstRow + next * mcuHeight;
        const std::uint32_t end = first + mcuHeight < rows.endRow ? first + mcuHeight : rows.endRow;
        CodeMcuRows(work, memory, rows, first, end, state);
        left = band.rowsLeft.load(std::memory_order_acquire);
    }
    // The stuffed zeros, to know each scan's bits without them.
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        const std::uint8_t* bytes = state.scanBuffer[s].data();
        const auto complete = static_cast<std::size_t>(state.scanBytePos[s]);
        std::uint32_t ff = 0;
        for (std::size_t i = 0; i < complete; ++i) ff += bytes[i] == 0xFF;
        band.stuffed[s] = ff;
    }
}

// Takes the back half of the rows left in the band with the most of them
// (at least two) as a new band in `spare`, its rows set; false when no band
// has rows enough.
bool SplitLargestBand(std::vector<Band>& bands, Band& spare, const PassRows& rows,
                      std::uint32_t mcuHeight) {
    for (;;) {
        Band* largest = nullptr;
        std::uint64_t seen = 0;
        for (Band& band : bands) {
            const std::uint64_t left = band.rowsLeft.load(std::memory_order_acquire);
            if (EndOf(left) - NextOf(left) > EndOf(seen) - NextOf(seen) || largest == nullptr) {
                largest = &band;
                seen = left;
            }
        }
        if (largest == nullptr || EndOf(seen) < NextOf(seen) + 2) return false;
        const std::uint32_t middle = NextOf(seen) + (EndOf(seen) - NextOf(seen) + 1) / 2;
        if (largest->rowsLeft.compare_exchange_strong(seen, RowsLeft(NextOf(seen), middle),
                                                      std::memory_order_acq_rel)) {
            spare.firstRow = rows.firstRow + middle * mcuHeight;
            spare.inUse = true;
            spare.rowsLeft.store(RowsLeft(middle, EndOf(seen)), std::memory_order_release);
            return true;
        }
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
void PlaceBands(const std::vector<Band*>& bands, std::uint32_t scanCount, std::uint32_t* endBits,
                std::uint32_t* endTail) {
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        std::uint32_t count = 0, value = 0;  // joined bits after the last byte
        for (Band* each : bands) {
            Band& band = *each;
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
void LayOut(const Frame& frame, const std::vector<Band*>& bands, std::uint32_t scanCount,
            const std::uint32_t* endBits, const std::uint32_t* endTail, bool firstPass,
            bool finalPass, OutputStream& stream, ScanCarry& end) {
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        if (firstPass && scanCount != 1) {
            WriteScanHeader(stream, frame.script, frame.layout.components, s);
        }
        for (Band* each : bands) {
            Band& band = *each;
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
    end.dc = bands.back()->state.lastDc;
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

    // The planned bands, and room for the bands split off them, taken in
    // turn.
    const std::vector<std::uint32_t> starts = BandStarts(mcuRows, threads, bandsPerThread);
    const auto bandCount = static_cast<std::uint32_t>(starts.size() - 1);
    const std::uint32_t spares = kSplitsPerThread * threads;
    std::vector<Band> bands(bandCount + spares);
    for (std::uint32_t k = 0; k < bandCount; ++k) {
        bands[k].firstRow = rows.firstRow + starts[k] * mcuHeight;
        bands[k].rowsLeft.store(RowsLeft(starts[k], starts[k + 1]), std::memory_order_relaxed);
        bands[k].inUse = true;
    }
    std::atomic<std::size_t> nextSpare{bandCount};
    std::vector<Band*> order;  // the bands in use, top to bottom
    order.reserve(bands.size());
    PrepareCoderTables(work);

    // Phase 0 codes the bands: an item a band, then an item a thread in
    // which it splits the band with the most rows left and codes the part
    // it took, until none has rows enough. Then each band learns where its
    // bits fall in the joined scans. Phase 1 counts each band's joined
    // bytes; then the headers and partial bytes go into the stream, with
    // room for the joined bytes, which phase 2 writes there.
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
    auto code = [&](Band& band, std::uint32_t thread) {
        CodeBand(work, rows, band, memory[thread], carry);
        std::size_t bytes = 0;
        for (std::uint32_t s = 0; s < scanCount; ++s) {
            bytes += static_cast<std::size_t>(band.state.scanBytePos[s]);
        }
        const std::size_t from = prefaulted.fetch_add(bytes, std::memory_order_relaxed);
        if (from < capacity) {
            PrefaultForWriting(stream.start + from, bytes < capacity - from ? bytes : capacity - from);
        }
    };
    auto item = [&](std::uint32_t phase, std::uint32_t k, std::uint32_t thread) {
        if (phase == 0) {
            if (k < bandCount) {
                code(bands[k], thread);
                return;
            }
            if (k >= bandCount + threads) return;
            for (;;) {
                const std::size_t spare = nextSpare.fetch_add(1, std::memory_order_relaxed);
                if (spare >= bands.size()) return;
                if (!SplitLargestBand(bands, bands[spare], rows, mcuHeight)) return;
                code(bands[spare], thread);
            }
        }
        if (k >= order.size()) return;
        Band& band = *order[k];
        if (phase == 1) {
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
            for (Band& band : bands) {
                if (band.inUse) order.push_back(&band);
            }
            std::sort(order.begin(), order.end(),
                      [](const Band* a, const Band* b) { return a->firstRow < b->firstRow; });
            PlaceBands(order, scanCount, endBits, endTail);
        } else if (phase == 1) {
            LayOut(frame, order, scanCount, endBits, endTail, rows.First(), rows.Final(), stream,
                   end);
        }
    };
    // Items enough for every band there can be.
    RunPhases(threads, static_cast<std::uint32_t>(bands.size()), 3, item, between);
    bandCountOut = bandCount;
    return end;
}

}  // namespace zel
