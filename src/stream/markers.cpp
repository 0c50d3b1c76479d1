#include "stream/markers.h"

namespace zel {

namespace {

// Address in the buffer of the stream's current position; null once the
// stream has failed (the pass is then undone by the encode call).
std::uint8_t* PositionAddress(const JpegHandle& handle, const OutputStream& stream) {
    const std::int32_t at = Tell(stream);
    return at < 0 ? nullptr : handle.buffer + at;
}

// The handle is packed: its position slots are assigned field by field,
// never through a pointer to them.
void WriteHuffmanSegments(JpegHandle& handle, OutputStream& stream, const HuffmanTableSet& set,
                          std::uint8_t tableClass) {
    for (std::int32_t i = 0; i < set.tableCount; ++i) {
        Put(stream, 0xFF);
        Put(stream, 0xC4);
        Put16(stream, static_cast<std::uint32_t>(set.symbolCount[i] + 19));
        Put(stream, static_cast<std::uint8_t>(tableClass + i));
        std::uint8_t* position = PositionAddress(handle, stream);
        if (tableClass == 0x00) {
            handle.dcTablePosition[i] = position;
        } else {
            handle.acTablePosition[i] = position;
        }
        Write(stream, &set.bits[16 * i], 16);
        Write(stream, &set.huffval[256 * i], set.symbolCount[i]);
    }
}

}  // namespace

void WriteFrameHeader(const SourceImage& store, JpegHandle& handle, OutputStream& stream,
                      const EncodeContext& context, const QuantTableSet& quant,
                      const HuffmanTableSet& dc, const HuffmanTableSet& ac) {
    Put(stream, 0xFF);
    Put(stream, 0xD8);

    static constexpr std::uint8_t kApp0Start[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F',
                                                  'I',  'F',  0x00, 0x01, 0x00, 0x01};
    Write(stream, kApp0Start, sizeof kApp0Start);
    Put16(stream, static_cast<std::uint32_t>(handle.xResolution));
    Put16(stream, static_cast<std::uint32_t>(handle.yResolution));
    Put(stream, 0x00);
    Put(stream, 0x00);

    Put(stream, 0xFF);
    Put(stream, 0xFE);
    Put16(stream, handle.commentLength + 2);
    Write(stream, reinterpret_cast<const std::uint8_t*>(handle.comment),
          static_cast<std::int32_t>(handle.commentLength));

    for (std::int32_t i = 0; i < quant.tableCount; ++i) {
        Put(stream, 0xFF);
        Put(stream, 0xDB);
        Put16(stream, 67);
        Put(stream, static_cast<std::uint8_t>(i));
        handle.dqtPosition[i] = PositionAddress(handle, stream);
        for (int k = 0; k < 64; ++k) Put(stream, quant.quantValues[64 * i + context.zigzag[k]]);
    }

    Put(stream, 0xFF);
    Put(stream, handle.progression == 0 ? 0xC0 : 0xC2);
    Put16(stream, static_cast<std::uint32_t>(8 + 3 * handle.components));
    Put(stream, static_cast<std::uint8_t>(handle.precision));
    Put16(stream, store.height);
    Put16(stream, store.width);
    Put(stream, static_cast<std::uint8_t>(handle.components));
    for (std::int32_t j = 0; j < handle.components; ++j) {
        Put(stream, static_cast<std::uint8_t>(j + 1));
        Put(stream, static_cast<std::uint8_t>(context.hSampling[j] * 16 + context.vSampling[j]));
        Put(stream, quant.componentTable[j]);
    }

    WriteHuffmanSegments(handle, stream, dc, 0x00);
    WriteHuffmanSegments(handle, stream, ac, 0x10);
}

}  // namespace zel
