// Bit packing with byte stuffing, and Huffman coding of 8 x 8 blocks for
// sequential scans and spectral-selection scans alike.
#pragma once

#include <cstdint>

#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"

namespace zel {

// Appends the low `length` bits (0 ... 16) of value to scan s, most
// significant first; a completed 0xFF byte is followed by a stuffed 0x00.
void PutBits(ScanState& state, std::uint32_t scan, std::uint32_t value, std::int32_t length);

// Number of significant bits of |v|.
inline std::int32_t MagnitudeCategory(std::int32_t v) {
    std::uint32_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    std::int32_t category = 0;
    while (magnitude != 0) {
        ++category;
        magnitude >>= 1;
    }
    return category;
}

// The value a coefficient is coded as under point transform al: u >> al for
// u >= 0, ~((-u) >> al) for u < 0 (so u - 1 when al is 0).
inline std::int32_t CodedValue(std::int32_t u, std::int32_t al) {
    return u >= 0 ? (u >> al) : ~((-u) >> al);
}

// Codes block[0] as a difference to the component's last DC value.
void EncodeDc(const std::int32_t* block, std::int32_t component, std::uint32_t scan,
              ScanState& state, const ScanScript& script, const HuffmanTableSet& dc);

// Codes the coefficients of scan s's band: DC first when the band starts at
// 0, then run/size symbols in zig-zag order with ZRL and one EOB per block.
void EncodeBlock(const std::int32_t* block, std::int32_t component, std::uint32_t scan,
                 ScanState& state, const ScanScript& script, const HuffmanTableSet& dc,
                 const HuffmanTableSet& ac);

}  // namespace zel
