// The working record of one encoding pass: component layout, MCU geometry,
// scan script, per-scan buffers and the coder state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/scan_buffer.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

inline constexpr int kMaxComponents = 3;
inline constexpr int kMaxScans = 7;
inline constexpr int kMaxMcuSide = 16;

// The most bytes one block can add to a scan: 64 symbols of at most 16 code
// bits and 16 extra bits, every byte possibly followed by a stuffed zero,
// and the current partial byte.
inline constexpr std::size_t kMaxBlockBytes = 2 * (64 * 32 / 8) + 2;

struct EncodeContext {
    std::array<std::uint8_t, 64> zigzag{};
    std::array<std::uint8_t, kMaxComponents> hSampling{};
    std::array<std::uint8_t, kMaxComponents> vSampling{};
    std::array<std::int32_t, kMaxComponents> componentBlockCount{};
    std::int32_t mcuBlockCount = 0;
    std::int32_t mcuWidth = 0;
    std::int32_t mcuHeight = 0;
    std::int32_t components = 0;  // the handle's component count
    std::array<std::uint8_t, kMaxMcuSide * kMaxMcuSide * kMaxComponents> mcuPixels{};
    std::uint32_t scanCount = 0;
    std::array<ScanBuffer, kMaxScans> scanBuffer;
    // [component][scan]
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> scanComponents{};
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> dcTableSelector{};
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> acTableSelector{};
    std::array<std::uint8_t, kMaxScans> scanSs{};
    std::array<std::uint8_t, kMaxScans> scanSe{};
    std::array<std::uint8_t, kMaxScans> scanAh{};
    std::array<std::uint8_t, kMaxScans> scanAl{};
    std::array<std::int32_t, kMaxComponents> lastDc{};
    std::array<std::int32_t, kMaxScans> scanBytePos{};
    std::array<std::int32_t, kMaxScans> scanBitPos{};
    // The partial byte a strip pass continues in scan 0 (its first
    // scanBitPos[0] bits), carried over from the pass before.
    std::uint8_t carryByte = 0;
};

// Sampling factors, block counts and MCU size for a sampling code and
// component count. False when the pair is not one the library codes.
bool SetComponentLayout(std::int32_t samplingCode, std::int32_t components,
                        EncodeContext& context);

// MCU height of a sampling code and component count (8 or 16), 0 when the
// pair is not one the library codes.
std::int32_t McuHeightOf(std::int32_t samplingCode, std::int32_t components);

// Scan count, table counts, component tables, selectors and bands for a
// component count and progression. False when the pair is not coded.
bool SetScanScript(std::int32_t components, std::int32_t progression, EncodeContext& context,
                   QuantTableSet& quant, HuffmanTableSet& dc, HuffmanTableSet& ac);

// Initial size of scan s's buffer for a pass over `lines` rows of `width`
// pixels: lines * width * e(s) / 64 (unsigned 32-bit, as a working estimate),
// kept between one worst-case block and a cap; the buffer grows past it.
std::size_t InitialScanBufferSize(const EncodeContext& context, std::uint32_t scan,
                                  std::uint32_t lines, std::uint32_t width);

// Makes room for one more block in scan s's buffer. False when memory
// cannot be had.
bool ReserveBlockRoom(EncodeContext& context, std::uint32_t scan);

// Makes room for `bytes` more bytes in scan s's buffer. False when memory
// cannot be had.
bool ReserveRoom(EncodeContext& context, std::uint32_t scan, std::size_t bytes);

}  // namespace zel
