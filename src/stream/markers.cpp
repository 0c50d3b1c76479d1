/*
 * Writes the JPEG headers byte by byte through the output stream. WriteFrameHeader emits
 * everything up to the Huffman tables, and WriteScanHeader is then called for each scan, in front
 * of its data. No write is checked here: a full stream records its own failure, and the marks
 * taken from then on read -1. The layout, script and tables must be set up first, since their
 * counts drive the loops and the segment lengths.
 */
#include "stream/markers.h"

#include "tables/zigzag.h"

namespace zel {

namespace {

void WriteHuffmanSegments(OutputStream& stream, const HuffmanTableSet& set,
                          std::uint8_t tableClass, std::int32_t* marks) {
    for (std::int32_t i = 0; i < set.tableCount; ++i) {
        Put(stream, 0xFF);
        Put(stream, 0xC4);
        // The length counts itself (2), the class and number byte (1), the 16 code-length counts
        // and the symbols: 12 symbols give 31.
        Put16(stream, static_cast<std::uint32_t>(set.symbolCount[i] + 19));
        Put(stream, static_cast<std::uint8_t>(tableClass + i));
        // Taken after the class and number byte, so the mark points at the 16 counts, with the
        // symbols directly behind them.
        marks[i] = Tell(stream);
        Write(stream, &set.bits[16 * i], 16);
        Write(stream, &set.huffval[256 * i], set.symbolCount[i]);
    }
}

}  // namespace

void WriteFrameHeader(OutputStream& stream, const FrameHeader& header,
                      const ComponentLayout& layout, const QuantTableSet& quant,
                      const HuffmanTableSet& dc, const HuffmanTableSet& ac, StreamMarks& marks) {
    Put(stream, 0xFF);
    Put(stream, 0xD8);

    // The length 0x10 covers these bytes from the length field on, plus the two densities and the
    // two thumbnail sizes written below. The last byte sets the density unit to dots per inch.
    static constexpr std::uint8_t kApp0Start[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F',
                                                  'I',  'F',  0x00, 0x01, 0x00, 0x01};
    Write(stream, kApp0Start, sizeof kApp0Start);
    Put16(stream, static_cast<std::uint32_t>(header.xDensity));
    Put16(stream, static_cast<std::uint32_t>(header.yDensity));
    Put(stream, 0x00);
    Put(stream, 0x00);

    Put(stream, 0xFF);
    Put(stream, 0xFE);
    // The segment is written even for an empty comment, with length 2. The length field has 16
    // bits, so a comment can have at most 65533 bytes.
    Put16(stream, header.commentLength + 2);
    Write(stream, reinterpret_cast<const std::uint8_t*>(header.comment),
          static_cast<std::int32_t>(header.commentLength));

    for (std::int32_t i = 0; i < quant.tableCount; ++i) {
        Put(stream, 0xFF);
        Put(stream, 0xDB);
        Put16(stream, 67);
        Put(stream, static_cast<std::uint8_t>(i));
        marks.dqt[i] = Tell(stream);
        // Table values are held in natural order but the segment wants zig-zag order, so kZigzag
        // maps each position written to its natural index.
        for (int k = 0; k < 64; ++k) Put(stream, quant.quantValues[64 * i + kZigzag[k]]);
    }

    Put(stream, 0xFF);
    Put(stream, header.progressive ? 0xC2 : 0xC0);
    Put16(stream, static_cast<std::uint32_t>(8 + 3 * layout.components));
    Put(stream, static_cast<std::uint8_t>(header.precision));
    Put16(stream, header.height);
    Put16(stream, header.width);
    Put(stream, static_cast<std::uint8_t>(layout.components));
    for (std::int32_t j = 0; j < layout.components; ++j) {
        // Component identifiers count from 1; WriteScanHeader must use the same numbering for a
        // scan to find its components.
        Put(stream, static_cast<std::uint8_t>(j + 1));
        Put(stream, static_cast<std::uint8_t>(layout.hSampling[j] * 16 + layout.vSampling[j]));
        Put(stream, quant.componentTable[j]);
    }

    WriteHuffmanSegments(stream, dc, 0x00, marks.dcTable);
    WriteHuffmanSegments(stream, ac, 0x10, marks.acTable);
}

void WriteScanHeader(OutputStream& stream, const ScanScript& script, std::int32_t components,
                     std::uint32_t s) {
    std::int32_t members = 0;
    for (std::int32_t j = 0; j < components; ++j) members += script.scanComponents[j][s] != 0;
    Put(stream, 0xFF);
    Put(stream, 0xDA);
    // Two bytes per member plus 6 fixed ones: the length itself, the member count, the band's two
    // ends and the approximation byte. Three members give 12.
    Put16(stream, static_cast<std::uint32_t>(6 + 2 * members));
    Put(stream, static_cast<std::uint8_t>(members));
    for (std::int32_t j = 0; j < components; ++j) {
        if (script.scanComponents[j][s] == 0) continue;
        Put(stream, static_cast<std::uint8_t>(j + 1));
        Put(stream, static_cast<std::uint8_t>(script.dcTableSelector[j][s] * 16 +
                                              script.acTableSelector[j][s]));
    }
    Put(stream, script.scanSs[s]);
    Put(stream, script.scanSe[s]);
    Put(stream, static_cast<std::uint8_t>(script.scanAh[s] * 16 + script.scanAl[s]));
}

}  // namespace zel
