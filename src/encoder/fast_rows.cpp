/*
 * Turns one MCU row of pixels at a time into transformed blocks, with a 64-bit mask for each,
 * through a table of kernels given at construction. ConvertRow brings pixel rows into component
 * planes one MCU row high, TransformMcuRow pads these to whole MCUs and goes through the block
 * positions, and TransformColumns runs the kernels along the MCU columns. Grey rows can partly
 * skip the planes. Planes, scratch rows and masks are sized once from the frame and overwritten by
 * the next MCU row, so an object works on one row at a time.
 */
#include "encoder/fast_rows.h"

#include <cstring>

namespace zel {

FastRows::FastRows(const FastKernels& kernels, const Frame& frame)
    : kernels_(kernels), components_(frame.layout.components), width_(frame.params.width) {
    const ComponentLayout& context = frame.layout;
    const QuantTableSet& quant = frame.quant;
    const auto mcuWidth = static_cast<std::uint32_t>(context.mcuWidth);
    // Rounded up, so that a partly covered last MCU gets a column too: a width of 30 with MCUs 16
    // wide gives 2 columns and planes 32 wide.
    mcuColumns_ = (width_ + mcuWidth - 1) / mcuWidth;
    mcuWidth_ = mcuWidth;
    blockCount_ = static_cast<std::uint32_t>(context.mcuBlockCount);
    planeWidth_ = mcuColumns_ * mcuWidth;
    // A 16-byte load of the 4:2:0 block reads no further than the plane row.
    planes_.reset(new std::uint8_t[std::size_t{planeWidth_} *
                                   static_cast<std::size_t>(context.mcuHeight) *
                                   static_cast<std::size_t>(components_)]);
    scratch_.reset(new std::uint8_t[std::size_t{3} * width_]);
    // One word a block, in the order of the blocks: MCU by MCU, and by block position within each.
    masks_.reset(new std::uint64_t[std::size_t{mcuColumns_} *
                                   static_cast<std::size_t>(context.mcuBlockCount)]);
    for (int t = 0; t < 2; ++t) {
        std::memcpy(divisors_[t], &quant.divisors[64 * static_cast<std::size_t>(t)],
                    sizeof divisors_[t]);
        kernels_.prepareFactors(divisors_[t], factors_[t]);
    }
    // Folded to 0 or 1, the only indices divisors_ and factors_ have.
    for (int j = 0; j < 3; ++j) componentTable_[j] = quant.componentTable[j] != 0 ? 1 : 0;
}

// Writes width_ samples to each plane row; the caller pads the rest. With one component cb and cr
// are null, so no case may write to them then. Formats with colour return from their case, while
// bilevel and grey break out to the constant chroma at the end.
void FastRows::ConvertRow(const PixelRows& rows, std::uint32_t r, std::uint8_t* y,
                          std::uint8_t* cb, std::uint8_t* cr) {
    const std::uint8_t* row = rows.Row(r);
    const std::uint32_t n = width_;
    const bool colour = components_ == 3;
    std::uint8_t* s0 = scratch_.get();
    std::uint8_t* s1 = s0 + n;
    std::uint8_t* s2 = s1 + n;
    switch (rows.format) {
        case PixelFormat::bilevel:
        case PixelFormat::bilevelInverted: {
            const std::uint8_t one = rows.format == PixelFormat::bilevel ? 255 : 0;
            for (std::uint32_t x = 0; x < n; ++x) {
                // Pixels run from the top bit down: x = 10 is bit 5 of byte 1.
                const std::uint32_t bit = (row[x / 8] >> (7 - (x % 8))) & 1u;
                y[x] = bit != 0 ? one : static_cast<std::uint8_t>(255 - one);
            }
            break;
        }
        case PixelFormat::grey:
            std::memcpy(y, row, n);
            break;
        case PixelFormat::rgb:
        case PixelFormat::bgr:
        case PixelFormat::rgbx:
        case PixelFormat::bgrx: {
            const bool bgr = rows.format == PixelFormat::bgr || rows.format == PixelFormat::bgrx;
            const std::uint32_t step =
                rows.format == PixelFormat::rgbx || rows.format == PixelFormat::bgrx ? 4 : 3;
            // The places of red, green and blue within a pixel, in that order for either format; a
            // step of 4 passes over the fourth byte.
            const std::uint32_t offset[3] = {bgr ? 2u : 0u, 1u, bgr ? 0u : 2u};
            kernels_.interleavedToYcc(row, step, offset, n, y, colour ? cb : nullptr,
                                      colour ? cr : nullptr);
            return;
        }
        case PixelFormat::planarRgb:
        case PixelFormat::planarBgr: {
            const bool bgr = rows.format == PixelFormat::planarBgr;
            const std::uint8_t* red = row + (bgr ? 2 * std::size_t{n} : 0);
            const std::uint8_t* green = row + n;
            const std::uint8_t* blue = row + (bgr ? 0 : 2 * std::size_t{n});
            if (colour) {
                kernels_.rgbToYcc(red, green, blue, n, y, cb, cr);
            } else {
                kernels_.rgbToY(red, green, blue, n, y);
            }
            return;
        }
        case PixelFormat::ycbcr: {
            const std::uint32_t offset[3] = {0, 1, 2};
            if (colour) {
                kernels_.deinterleave(row, 3, offset, n, y, cb, cr);
            } else {
                // The kernel separates three channels, so the chroma that has no plane here lands
                // in the scratch rows.
                kernels_.deinterleave(row, 3, offset, n, y, s1, s2);
            }
            return;
        }
        default:
            return;  // refused by the encode call before any pass runs
    }
    if (colour) {
        // 128 is the chroma of a pixel without colour.
        std::memset(cb, 128, n);
        std::memset(cr, 128, n);
    }
}

// `row` must not lie before rows.firstRow, since their difference is unsigned. rowBlocks needs
// room for 64 values for each of the mcuColumns_ * blockCount_ blocks.
void FastRows::TransformMcuRow(const PassRows& rows, const ComponentLayout& context,
                               std::uint32_t row, std::int32_t* rowBlocks) {
    const auto mcuHeight = static_cast<std::uint32_t>(context.mcuHeight);
    const std::size_t planeSize = std::size_t{planeWidth_} * mcuHeight;
    std::uint8_t* planes[3] = {planes_.get(), nullptr, nullptr};
    if (components_ == 3) {
        planes[1] = planes[0] + planeSize;
        planes[2] = planes[1] + planeSize;
    }
    // The rows FetchMcu reads: from the MCU row's top, the image's last row
    // (or the store's) repeated past the end.
    const std::uint32_t lastRow = rows.LastRow();
    const std::uint32_t first = row - rows.firstRow;

    // Grey rows stored top-down that the MCU row holds whole are transformed
    // where they are, in pairs of whole blocks; only the columns after the
    // last pair go through the plane (with the last column repeated).
    std::uint32_t planeColumn = 0;  // the first MCU column taken from the planes
    const std::uint8_t* direct = nullptr;
    if (components_ == 1 && rows.rows.format == PixelFormat::grey && rows.rows.topDown &&
        first + mcuHeight - 1 <= lastRow) {
        // Whole blocks, rounded down to an even count. A width of 30 has 3, so columns 0 and 1 are
        // read in place, and the plane takes the other 14 pixels and 2 repeated ones. A width of
        // 32 leaves the plane nothing.
        planeColumn = (width_ / 8) & ~1u;
        direct = rows.rows.Row(first);
        for (std::uint32_t i = 0; i < mcuHeight && planeColumn < mcuColumns_; ++i) {
            std::uint8_t* p = planes[0] + std::size_t{i} * planeWidth_;
            const std::uint8_t* source = direct + i * rows.rows.rowStride;
            std::memcpy(p + 8 * planeColumn, source + 8 * planeColumn, width_ - 8 * planeColumn);
            std::memset(p + width_, p[width_ - 1], planeWidth_ - width_);
        }
    } else {
        std::uint32_t previous = 0;
        for (std::uint32_t i = 0; i < mcuHeight; ++i) {
            const std::size_t at = std::size_t{i} * planeWidth_;
            std::uint32_t r = first + i;
            // With first = 16, lastRow = 20 and 8 rows, r runs 16 to 20 and then stays at 20, so
            // the last three plane rows are copies of the one above.
            if (r > lastRow) r = first > lastRow ? first : lastRow;
            // The test of i keeps row 0 from matching the initial value of `previous`, when there
            // is no plane row above to copy.
            if (i > 0 && r == previous) {
                for (int j = 0; j < components_; ++j) {
                    std::memcpy(planes[j] + at, planes[j] + at - planeWidth_, planeWidth_);
                }
                continue;
            }
            previous = r;
            ConvertRow(rows.rows, r, planes[0] + at, components_ == 3 ? planes[1] + at : nullptr,
                       components_ == 3 ? planes[2] + at : nullptr);
            for (int j = 0; j < components_; ++j) {
                std::uint8_t* p = planes[j] + at;
                std::memset(p + width_, p[width_ - 1], planeWidth_ - width_);
            }
        }
    }
    if (direct != nullptr) {
        TransformColumns(direct, rows.rows.rowStride, 1, 1, componentTable_[0], 0, 0, rowBlocks,
                         planeColumn);
    }
    // Block positions outside, MCUs inside: the down-sampling, divisors and
    // addresses of a position are worked out once per MCU row, and every
    // block goes through the transform beside the same block of the next
    // MCU.
    std::size_t index = 0;  // of the block within its MCU
    for (std::int32_t j = 0; j < components_; ++j) {
        const int h = context.hSampling[j];
        const int v = context.vSampling[j];
        // Pixels averaged into one sample across, and below it down: in a 16-wide MCU a component
        // with h = 2 keeps its full width (1), one with h = 1 is halved (2) and its block spans 16
        // pixels.
        const int fx = context.mcuWidth == 8 ? 1 : 2 / h;
        const int fy = context.mcuHeight == 8 ? 1 : 2 / v;
        for (int by = 0; by < v; ++by) {
            for (int bx = 0; bx < h; ++bx, ++index) {
                const std::uint8_t* src = planes[j] +
                                          static_cast<std::size_t>(8 * by * fy) * planeWidth_ +
                                          static_cast<std::size_t>(8 * bx * fx);
                TransformColumns(src, planeWidth_, fx, fy, componentTable_[j], index,
                                 planeColumn, rowBlocks, mcuColumns_);
            }
        }
    }
}

// Transforms the block at position `index` of the MCUs firstColumn up to, not including,
// endColumn. src and rowBlocks point at column 0; the offset to firstColumn is added here.
void FastRows::TransformColumns(const std::uint8_t* src, std::size_t stride, int fx, int fy,
                                int table, std::size_t index, std::uint32_t firstColumn,
                                std::int32_t* rowBlocks, std::uint32_t endColumn) {
    const std::size_t blockCount = blockCount_;
    const std::size_t mcuWidth = mcuWidth_;
    const std::int32_t* divisors = divisors_[table];
    const std::int32_t* factors = factors_[table];
    // Blocks of one MCU lie together, so the same position in the next MCU is 64 * blockCount
    // values on. With 6 blocks an MCU, position 4 of MCU 2 is block 16.
    std::int32_t* out = rowBlocks + 64 * (blockCount * firstColumn + index);
    std::uint64_t* mask = masks_.get() + blockCount * firstColumn + index;
    src += firstColumn * mcuWidth;
    std::uint32_t m = firstColumn;
    if (kernels_.transformBlockQuad != nullptr) {
        // Seven columns go as one group of four, one pair and one single block. Adding to m, not
        // subtracting from endColumn, keeps the unsigned test right for fewer than four columns.
        for (; m + 3 < endColumn; m += 4) {
            std::uint64_t four[4];
            kernels_.transformBlockQuad(src, mcuWidth, stride, fx, fy, divisors, factors, out,
                                        64 * blockCount, four);
            // The kernel gives its masks side by side; here they are spread to their blocks'
            // places.
            for (std::size_t k = 0; k < 4; ++k) mask[k * blockCount] = four[k];
            src += 4 * mcuWidth;
            out += 256 * blockCount;
            mask += 4 * blockCount;
        }
    }
    for (; m + 1 < endColumn; m += 2) {
        std::uint64_t both[2];
        kernels_.transformBlockPair(src, src + mcuWidth, stride, fx, fy, divisors, factors, out,
                                    out + 64 * blockCount, both);
        mask[0] = both[0];
        mask[blockCount] = both[1];
        src += 2 * mcuWidth;
        out += 128 * blockCount;
        mask += 2 * blockCount;
    }
    // Reached with an odd number of columns; the direct grey call, whose end is even, never comes
    // here.
    if (m < endColumn) mask[0] = kernels_.transformBlock(src, stride, fx, fy, divisors, factors, out);
}

}  // namespace zel
