// The code tables of the fast block coders, made from a pass's Huffman
// tables; plain code shared by every build of the coder.
#include "simd/coder.h"

namespace zel {

void BuildCoderTables(const HuffmanTableSet& dc, const HuffmanTableSet& ac, CoderTables& tables) {
    // The code and length of a symbol as the reference coder writes it.
    auto codeOf = [](const HuffmanTableSet& set, int t, int symbol, std::uint32_t& length) {
        const std::size_t base = 256 * static_cast<std::size_t>(t);
        const std::size_t at = base + set.symbolIndex[base + static_cast<std::size_t>(symbol)];
        length = set.codeLengths[at];
        if (length > 16) length = 16;
        return static_cast<std::uint32_t>(set.codes[at]) & 0xFFFFu & ((1u << length) - 1u);
    };
    for (int t = 0; t < 2; ++t) {
        for (int symbol = 0; symbol < 256; ++symbol) {
            const int run = symbol >> 4;
            const int category = symbol & 15;
            std::uint32_t length = 0;
            const std::uint32_t code = codeOf(ac, t, symbol, length);
            tables.ac[t][16 * category + run] =
                CodeEntry{code << category, length + static_cast<std::uint32_t>(category)};
        }
        for (int category = 0; category < 16; ++category) {
            std::uint32_t length = 0;
            const std::uint32_t code = codeOf(dc, t, category, length);
            tables.dc[t][category] = CodeEntry{code << category,
                                               length + static_cast<std::uint32_t>(category)};
        }
    }
}

}  // namespace zel
