// The stream positions a JpegHandle shows: scanDataStart and where each of
// the four quantizer, DC and AC tables lies, thirteen addresses into the
// handle's buffer. The library and the C++ wrapper clear them, set them and
// move them with the bytes they point at through this one walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel::detail {

// What a position points at: scan data, or table `table` of a kind.
enum class StreamPosition { scanData, quantTable, dcTable, acTable };

// Sets each of the handle's positions to visit(position, kind, table). The
// record is packed: the fields are read and written by value, never bound
// to a reference.
template <class Visit>
void for_each_stream_position(JpegHandle& h, Visit&& visit) {
    h.scanDataStart = visit(h.scanDataStart, StreamPosition::scanData, 0);
    for (int i = 0; i < 4; ++i) {
        h.dqtPosition[i] = visit(h.dqtPosition[i], StreamPosition::quantTable, i);
        h.dcTablePosition[i] = visit(h.dcTablePosition[i], StreamPosition::dcTable, i);
        h.acTablePosition[i] = visit(h.acTablePosition[i], StreamPosition::acTable, i);
    }
}

// What becomes of a position outside the bytes that move.
enum class Outside { cleared, kept };

// Every position that points into the `length` bytes at address `from` (or
// just after them) gets the same offset from `to`; one that points anywhere
// else is cleared or kept as it is. Null stays null. `from` is an address
// only, as the block may be gone; 0 is no block.
inline void move_stream_positions(JpegHandle& h, std::uintptr_t from, std::size_t length,
                                  std::uint8_t* to, Outside outside) {
    for_each_stream_position(h, [&](std::uint8_t* p, StreamPosition, int) -> std::uint8_t* {
        if (p == nullptr) return nullptr;
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        if (from != 0 && to != nullptr && at >= from && at - from <= length) return to + (at - from);
        return outside == Outside::cleared ? nullptr : p;
    });
}

}  // namespace zel::detail
