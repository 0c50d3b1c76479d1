// The fixed Huffman tables (T.81 Annex K.3) and their canonical codes.
#pragma once

#include <array>
#include <cstdint>

namespace zel {

// The DC or the AC tables of a pass; table t is selected by number t in the
// scan headers and announced with Th = t in its DHT segment.
struct HuffmanTableSet {
    std::int32_t tableCount = 0;                    // 1 or 2
    std::array<std::int32_t, 2> symbolCount{};      // sum of the bits counts
    std::array<std::uint8_t, 2 * 16> bits{};        // codes of length 1 ... 16
    std::array<std::uint8_t, 2 * 256> huffval{};    // symbols by code length
    std::array<std::uint8_t, 2 * 256> symbolIndex{};  // symbol -> position
    std::array<std::int32_t, 2 * 256> codes{};      // code of each position
    std::array<std::uint8_t, 2 * 256> codeLengths{};  // its length in bits
};

// Canonical code assignment of T.81 Annex C, by position in huffval.
void DeriveHuffmanCodes(const std::uint8_t* bits, std::uint8_t* codeLengths,
                        std::int32_t* codes, std::int32_t symbolCount);

// Table t of a set from its DHT entry: the codes of each length 1 ... 16
// (bits[0 ... 15]), then the symbols in code order.
void SetHuffmanTable(HuffmanTableSet& set, int t, const std::uint8_t* bits, const std::uint8_t* huffval);

// DC set: table 0 is K.3 (luminance), table 1 K.4 (chrominance).
void BuildDcHuffmanTables(HuffmanTableSet& dc);
// Both sets; the AC set gets K.5 and, with two tables, K.6.
void BuildHuffmanTables(HuffmanTableSet& dc, HuffmanTableSet& ac);

}  // namespace zel
