// The quantized coefficients of a whole image kept for a second coding: an
// optimized encode transforms every MCU row once, counts the symbols its
// scans will code (so that Huffman tables can be made for the image), and
// then codes the kept blocks with those tables through the same coders as
// a pass. The pixels are not kept, only the blocks: 128 bytes (16-bit
// coefficients: every magnitude is below 2048) and an 8-byte mask a block.
// A backend's kept blocks' kernels (simd/kept_blocks.h) pack them, count
// the sequential scan and code them where they are kept; for a sequential
// frame they keep, in place of the blocks, each block's DC coefficient and
// its AC values as the coder takes them. The reference stages widen the
// blocks again one MCU row at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoder/frame.h"
#include "encoder/scan_rows.h"
#include "encoder/workspace.h"
#include "tables/zigzag.h"

namespace zel {

struct KeptImage {
    std::uint32_t mcuColumns = 0;
    std::uint32_t mcuRows = 0;
    std::size_t rowBlockCount = 0;  // blocks of an MCU row
    // Every MCU row's blocks as the transform gives them (natural order,
    // one MCU after the other), the MCU rows one after the other; not kept
    // when the values below are.
    std::unique_ptr<std::int16_t[]> blocks;
    std::unique_ptr<std::uint64_t[]> masks;  // non-zero masks, natural order, a block each

    const std::int16_t* RowBlocks(std::uint32_t mcuRow) const {
        return blocks.get() + std::size_t{64} * rowBlockCount * mcuRow;
    }
    const std::uint64_t* RowMasks(std::uint32_t mcuRow) const {
        return masks.get() + rowBlockCount * mcuRow;
    }

    // With a backend's kernels counting a sequential scan, the values they
    // left for its coding (simd/kept_blocks.h), a store for each band of MCU
    // rows, in chunks that never move (each new one twice the last): MCU
    // row r's at rowValues[r]; and every block's DC coefficient in `dcs`
    // (the blocks themselves are then not kept). Empty otherwise.
    class ValueStore {
    public:
        // Room for `more` values after those used, from the pointer it
        // returns on. Throws std::bad_alloc.
        std::uint32_t* Reserve(std::size_t more);
        void Use(std::size_t n) { used_ += n; }

    private:
        std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
        std::size_t size_ = 0;  // of the last chunk
        std::size_t used_ = 0;  // of it
    };
    std::vector<ValueStore> valueStores;
    std::vector<const std::uint32_t*> rowValues;
    std::unique_ptr<std::int16_t[]> dcs;

    bool HasValues() const { return !valueStores.empty(); }
};

// Told how many bands of MCU rows the image is kept in, then of each MCU
// row once it is kept (and its edge blocks emptied): its band, blocks (as
// the transform gives them) and masks. The rows of a band come in order,
// the bands side by side on their threads.
class KeptRowVisitor {
public:
    virtual void Begin(std::uint32_t bands) = 0;
    virtual void Row(std::uint32_t band, const std::int32_t* rowBlocks, const std::uint64_t* masks,
                     std::uint32_t mcuColumns, std::uint32_t mcuRow) = 0;

protected:
    ~KeptRowVisitor() = default;
};

// Symbol counts of the sequential or DC scans of a frame, by table number.
struct ScanSymbolCounts {
    std::array<std::array<std::uint64_t, 256>, 2> dc{};
    std::array<std::array<std::uint64_t, 256>, 2> ac{};
};

// Transforms every MCU row of `rows` (the whole image) into `kept`, with
// the backend's kernels or the reference stages as a pass would. The blocks
// of an interleaved scan that lie outside their component's grid (in the
// last MCU column and row), which no decoder shows, become empty blocks
// with the DC value of the component's block before them, so that they
// cost the fewest bits. `counts` gets the symbols of the frame's scans that
// start at DC (scan 0, the only one of a sequential frame); `visitor`, when
// given, sees each MCU row after. With bands.threads above 1 the MCU rows
// are cut into bands (BandStarts) transformed and counted side by side;
// the counts are the same. Throws std::bad_alloc.
struct KeptBands {
    std::uint32_t threads = 1;
    std::uint32_t bandsPerThread = 1;
};
void KeepCoefficients(const Workspace& work, const PassRows& rows, KeptImage& kept,
                      ScanSymbolCounts& counts, KeptRowVisitor* visitor, const KeptBands& bands);

// A Huffman table as a DHT entry gives it: the codes of each length 1 ...
// 16, then the symbols in code order.
struct TableEntry {
    const std::uint8_t* bits = nullptr;
    const std::uint8_t* huffval = nullptr;
};

// The tables scan s is coded with, by table number (unused ones null).
struct ScanTableEntries {
    std::array<TableEntry, 2> dc{};
    std::array<TableEntry, 2> ac{};
};

// Codes scan s of the kept blocks with `tables` into `out` (appended): its
// entropy-coded bytes with the last partial byte padded with ones. The
// backend's coder when it has one, else the reference coder. Throws
// std::bad_alloc.
void CodeKeptScan(const Workspace& work, const KeptImage& kept, std::uint32_t s,
                  const ScanTableEntries& tables, std::vector<std::uint8_t>& out);

// The stream's segments in front of the first scan as a pass writes them,
// and the SOS header of scan s, appended to `out`.
void AppendFrameHeader(const Frame& frame, std::vector<std::uint8_t>& out);
void AppendScanHeader(const Frame& frame, std::uint32_t s, std::vector<std::uint8_t>& out);

// The value a coefficient u is coded as (u - 1 when negative, as the
// coders write it), and its category and extra bits. Without a branch on
// the sign, which no predictor guesses in a loop over coefficients.
struct CodedCoefficient {
    std::int32_t size;
    std::uint32_t extra;
};
constexpr CodedCoefficient CodeOf(std::int32_t u) {
    const auto sign = static_cast<std::uint32_t>(u >> 31);  // all ones when u < 0
    const std::uint32_t w = static_cast<std::uint32_t>(u) + sign;
    const std::uint32_t magnitude = (w ^ sign) + (sign & 1u);
    const auto size = static_cast<std::int32_t>(std::bit_width(magnitude));
    return CodedCoefficient{size, (w + sign) & ((1u << size) - 1u)};
}
static_assert(CodeOf(0).size == 0 && CodeOf(1).size == 1 && CodeOf(1).extra == 1 && CodeOf(-1).size == 2 &&
              CodeOf(-1).extra == 1 && CodeOf(-2).size == 2 && CodeOf(-2).extra == 0 && CodeOf(2047).size == 11 &&
              CodeOf(-2048).size == 12 && CodeOf(-2048).extra == 0x7FE);

// A natural-order non-zero mask in zig-zag order: bit k for position k.
extern const ZigzagBits kZigzagMaskTable;
inline std::uint64_t ZigzagMask(std::uint64_t natural) {
    std::uint64_t mask = 0;
    for (int row = 0; row < 8; ++row) mask |= kZigzagMaskTable.of[row][(natural >> (8 * row)) & 0xFF];
    return mask;
}

}  // namespace zel
