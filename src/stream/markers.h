// Writer of everything in front of the first scan header: SOI, APP0 (JFIF),
// COM, DQT, SOF0/SOF2 and DHT. Records where each table lands in the buffer.
#pragma once

#include "ZelJpegEncoder.h"
#include "stream/output_stream.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

void WriteFrameHeader(const SourceImage& store, JpegHandle& handle, OutputStream& stream,
                      const EncodeContext& context, const QuantTableSet& quant,
                      const HuffmanTableSet& dc, const HuffmanTableSet& ac);

}  // namespace zel
