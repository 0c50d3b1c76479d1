// One encoding pass: the rows of one call (or of the whole image) coded into
// every scan of the frame's script and appended to the stream, with the
// frame header and scan headers on the image's first pass, and EOI, or the
// open bit state handed to the next strip, at its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/frame.h"
#include "encoder/workspace.h"
#include "stream/markers.h"
#include "stream/output_stream.h"
#include "stream/scan_state.h"

namespace zel {

// Codes `rows` with the workspace's frame and backend and appends them to
// the stream. A pass after the image's first continues `carry`, the carry
// the pass before gave; the carry returned is the one the next pass
// continues from (none after the final pass). `marks` gets where the first
// pass put its tables and scan data. A stream that runs out of room fails
// (Good(stream) is false) and the caller undoes the pass. Throws
// std::bad_alloc when memory cannot be had.
//
// With threads > 1 a pass of at least minBandPixels pixels is cut into
// bands coded side by side (never more bands than threads or MCU rows); the
// stream is the same. `bands`, when given, gets the bands the pass was
// coded in: 1 when it stayed on the calling thread.
struct PassThreads {
    std::uint32_t threads = 1;
    std::uint64_t minBandPixels = 0;
    std::uint32_t bandsPerThread = 1;
};

// A single-scan pass codes in a window of the stream's room after what the
// stream holds. Past the stream's position when the pass returns, its coders
// have stored into at most this many bytes of the window: a block's worst
// case with the widest store is about a kilobyte, far below it. Whoever
// gives the buffer out again as zero-filled clears this much past a stream.
inline constexpr std::size_t kLentWindowOverrun = std::size_t{64} << 10;

ScanCarry RunPass(Workspace& work, const PassRows& rows, const ScanCarry& carry,
                  OutputStream& stream, StreamMarks& marks, const PassThreads& threads = {},
                  std::uint32_t* bands = nullptr);

}  // namespace zel
