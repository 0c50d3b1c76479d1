// Writers of the marker segments: everything in front of the first scan
// (SOI, APP0 (JFIF), COM, DQT, SOF0/SOF2, DHT) and the SOS header of each
// scan. Where each table lands in the stream is recorded in StreamMarks.
#pragma once

#include <cstdint>

#include "stream/layout.h"
#include "stream/output_stream.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

// What the frame header states besides the layout and the tables.
struct FrameHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t precision = 8;
    bool progressive = false;
    std::int32_t xDensity = 0;  // dots per inch, the low 16 bits written
    std::int32_t yDensity = 0;
    const char* comment = nullptr;
    std::uint32_t commentLength = 0;
};

// Offsets in the stream of what a pass wrote: kNotWritten where it wrote
// nothing, -1 where the stream had already failed.
struct StreamMarks {
    static constexpr std::int32_t kNotWritten = -2;
    std::int32_t dqt[4] = {kNotWritten, kNotWritten, kNotWritten, kNotWritten};
    std::int32_t dcTable[4] = {kNotWritten, kNotWritten, kNotWritten, kNotWritten};
    std::int32_t acTable[4] = {kNotWritten, kNotWritten, kNotWritten, kNotWritten};
    std::int32_t scanDataStart = kNotWritten;
    // Where the pass's scan data ended, before EOI or the carried byte was
    // taken back; -1 when the stream had failed.
    std::int32_t scanDataEnd = kNotWritten;
};

void WriteFrameHeader(OutputStream& stream, const FrameHeader& header,
                      const ComponentLayout& layout, const QuantTableSet& quant,
                      const HuffmanTableSet& dc, const HuffmanTableSet& ac, StreamMarks& marks);

// The SOS header of scan s.
void WriteScanHeader(OutputStream& stream, const ScanScript& script, std::int32_t components,
                     std::uint32_t s);

}  // namespace zel
