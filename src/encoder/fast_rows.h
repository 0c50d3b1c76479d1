// The fast row driver of a pass: converts the rows of one MCU row at a time
// into full-resolution planes (grey rows stored top-down are read where they
// are, but for the last column or two), then down-samples, transforms and
// quantizes every block of the row with the backend's kernels, one block
// position of the MCU at a time across the row. Its blocks equal those of
// the reference driver (FetchMcu and TransformMcu) to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "encoder/frame.h"
#include "simd/kernels.h"

namespace zel {

class FastRows {
public:
    // Sizes the planes for the frame's width; throws std::bad_alloc when the
    // memory cannot be had.
    FastRows(const FastKernels& kernels, const Frame& frame);

    // Fills rowBlocks (mcuColumns MCUs of mcuBlockCount blocks each) for the
    // MCU row whose top is image row `row`.
    void TransformMcuRow(const PassRows& rows, const ComponentLayout& layout, std::uint32_t row,
                         std::int32_t* rowBlocks);

    // Non-zero masks (natural order) of the blocks of the last MCU row, one
    // per block in rowBlocks order.
    const std::uint64_t* Masks() const { return masks_.get(); }

private:
    void ConvertRow(const PixelRows& rows, std::uint32_t r, std::uint8_t* y, std::uint8_t* cb,
                    std::uint8_t* cr);
    // Transforms block `index` of MCU columns firstColumn ... endColumn - 1,
    // two at a time, from src (the block of column 0) with the divisors of
    // quantization table `table`.
    void TransformColumns(const std::uint8_t* src, std::size_t stride, int fx, int fy, int table,
                          std::size_t index, std::uint32_t firstColumn, std::int32_t* rowBlocks,
                          std::uint32_t endColumn);

    const FastKernels& kernels_;
    std::int32_t components_;
    std::uint32_t width_;        // pixels of a store row
    std::uint32_t planeWidth_;   // whole MCUs: the last column repeats
    std::uint32_t mcuColumns_;
    std::uint32_t mcuWidth_;
    std::uint32_t blockCount_;   // of an MCU
    // Written before they are read, so left uninitialised: a strip pass
    // would otherwise clear them once per 16 rows.
    std::unique_ptr<std::uint8_t[]> planes_;   // components x mcuHeight rows
    std::unique_ptr<std::uint8_t[]> scratch_;  // three channel rows
    std::unique_ptr<std::uint64_t[]> masks_;
    std::int32_t divisors_[2][64];
    std::int32_t factors_[2][kFactorCount];
    std::uint8_t componentTable_[3];
};

}  // namespace zel
