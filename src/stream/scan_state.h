// The coder state of one pass: every scan's buffer with its byte and bit
// position and the DC predictors; and the state a strip hands to the next
// strip of its image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/layout.h"
#include "stream/scan_buffer.h"

namespace zel {

// The most bytes one block can add to a scan: 64 symbols of at most 16 code
// bits and 16 extra bits, every byte possibly followed by a stuffed zero,
// and the current partial byte.
inline constexpr std::size_t kMaxBlockBytes = 2 * (64 * 32 / 8) + 2;

struct ScanState {
    std::array<ScanBuffer, kMaxScans> scanBuffer;
    std::array<std::int32_t, kMaxComponents> lastDc{};
    std::array<std::int32_t, kMaxScans> scanBytePos{};
    std::array<std::int32_t, kMaxScans> scanBitPos{};
};

// What a pass of a strip-wise image hands to the next: scan 0's bits after
// its last complete byte, high-aligned in `partial`, and their count (0 ...
// 7), and the DC predictors after the pass's last block. A pass that ends
// the image hands on none (all zero).
struct ScanCarry {
    std::uint8_t partial = 0;
    std::uint8_t bits = 0;
    std::array<std::int32_t, kMaxComponents> dc{};

    bool operator==(const ScanCarry&) const = default;
};

// Makes scan 0 of `state` continue `carry`: the carried bits open its
// buffer (allocated, at least two bytes) as the unfinished first byte, and
// the DC predictors go on from the carried ones.
void ContinueScan(ScanState& state, const ScanCarry& carry);

// The carry the next strip continues from, where a pass coded on a single
// buffer per scan ended.
ScanCarry CarryAfter(const ScanState& state);

// Initial size of scan s's buffer for a pass over `lines` rows of `width`
// pixels: lines * width * e(s) / 64 (unsigned 32-bit, as a working estimate),
// kept between one worst-case block and a cap; the buffer grows past it.
std::size_t InitialScanBufferSize(const ScanScript& script, std::int32_t components,
                                  std::uint32_t scan, std::uint32_t lines, std::uint32_t width);

// Makes room for `bytes` more bytes in scan s's buffer (one worst-case block
// by default). Throws std::bad_alloc when memory cannot be had.
void ReserveRoom(ScanState& state, std::uint32_t scan, std::size_t bytes = kMaxBlockBytes);

}  // namespace zel
