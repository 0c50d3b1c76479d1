// The shape of a frame as its headers state it: the components' sampling
// factors and the MCU geometry, and the scan script (which components and
// which band of coefficients each scan codes, with which tables).
#pragma once

#include <array>
#include <cstdint>

#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

inline constexpr int kMaxComponents = 3;
inline constexpr int kMaxScans = 7;
inline constexpr int kMaxMcuSide = 16;

struct ComponentLayout {
    std::int32_t components = 0;  // 1 (grey) or 3 (YCbCr)
    std::array<std::uint8_t, kMaxComponents> hSampling{};
    std::array<std::uint8_t, kMaxComponents> vSampling{};
    std::array<std::int32_t, kMaxComponents> componentBlockCount{};
    std::int32_t mcuBlockCount = 0;
    std::int32_t mcuWidth = 0;
    std::int32_t mcuHeight = 0;
};

struct ScanScript {
    std::uint32_t scanCount = 0;
    // [component][scan]
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> scanComponents{};
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> dcTableSelector{};
    std::array<std::array<std::uint8_t, kMaxScans>, kMaxComponents> acTableSelector{};
    std::array<std::uint8_t, kMaxScans> scanSs{};
    std::array<std::uint8_t, kMaxScans> scanSe{};
    std::array<std::uint8_t, kMaxScans> scanAh{};
    std::array<std::uint8_t, kMaxScans> scanAl{};
};

// Sampling factors, block counts and MCU size for a sampling code and
// component count. False when the pair is not one the library codes.
bool SetComponentLayout(std::int32_t samplingCode, std::int32_t components,
                        ComponentLayout& layout);

// MCU height of a sampling code and component count (8 or 16), 0 when the
// pair is not one the library codes.
std::int32_t McuHeightOf(std::int32_t samplingCode, std::int32_t components);

// Scan count, table counts, component tables, selectors and bands for a
// component count and progression. False when the pair is not coded.
bool SetScanScript(std::int32_t components, std::int32_t progression, ScanScript& script,
                   QuantTableSet& quant, HuffmanTableSet& dc, HuffmanTableSet& ac);

}  // namespace zel
