// The coder state of one pass: every scan's buffer with its byte and bit
// position, the DC predictors, and the partial byte a strip continues.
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
    // The partial byte a strip pass continues in scan 0 (its first
    // scanBitPos[0] bits), carried over from the pass before.
    std::uint8_t carryByte = 0;
};

// Initial size of scan s's buffer for a pass over `lines` rows of `width`
// pixels: lines * width * e(s) / 64 (unsigned 32-bit, as a working estimate),
// kept between one worst-case block and a cap; the buffer grows past it.
std::size_t InitialScanBufferSize(const ScanScript& script, std::int32_t components,
                                  std::uint32_t scan, std::uint32_t lines, std::uint32_t width);

// Makes room for `bytes` more bytes in scan s's buffer (one worst-case block
// by default). Throws std::bad_alloc when memory cannot be had.
void ReserveRoom(ScanState& state, std::uint32_t scan, std::size_t bytes = kMaxBlockBytes);

}  // namespace zel
