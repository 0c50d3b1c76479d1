// A pass coded in bands of whole MCU rows side by side, one thread a band,
// each band into scan buffers of its own, the bands' bits then joined at
// their bit offsets, with the zero stuffing made anew over the joined
// bytes: the stream is the one a single thread writes, to the byte.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/frame.h"
#include "encoder/workspace.h"
#include "stream/output_stream.h"
#include "stream/scan_state.h"

namespace zel {

// Passes below this many pixels stay on the calling thread: starting and
// joining threads would cost more than they gain.
inline constexpr std::uint64_t kMinBandPixels = std::uint64_t{1} << 20;

// Bands a thread: more than one, so that a thread whose bands code faster
// takes on another instead of waiting for the slowest.
inline constexpr std::uint32_t kBandsPerThread = 3;

// How many threads a pass is coded on with up to `threads`: 1 for a pass
// below minPixels, never more than its MCU rows.
std::uint32_t BandThreads(const Frame& frame, const PassRows& rows, std::uint32_t threads,
                          std::uint64_t minPixels);

// Where the bands of a pass of `mcuRows` MCU rows start, and, last, the end
// (mcuRows): threads * bandsPerThread bands (never more than the rows), the
// first ones larger and the last ones smaller where the rows allow, so that
// the threads end nearly together whatever their speed.
std::vector<std::uint32_t> BandStarts(std::uint32_t mcuRows, std::uint32_t threads,
                                      std::uint32_t bandsPerThread);

// Codes the pass's rows in bandsPerThread bands a thread (as the MCU rows
// allow) on `threads` threads, a thread that has no band left splitting
// the band with the most MCU rows left and coding its back half, and
// appends every scan to the stream as the single-thread pass does: the SOS
// header in front of each scan of a progressive first pass, the scan's
// bytes, its partial byte (padded with ones on the final pass). A pass
// after the image's first continues `carry`; gives the carry where the
// pass ended, and in bandCount the bands it was planned in (those split off
// them not counted). Throws std::bad_alloc when memory cannot be had; a
// stream without room fails as Write would.
ScanCarry CodeBands(Workspace& work, const PassRows& rows, std::uint32_t threads,
                    std::uint32_t bandsPerThread, const ScanCarry& carry, OutputStream& stream,
                    std::uint32_t& bandCount);

}  // namespace zel
