#include "stream/scan_state.h"

#include <algorithm>
#include <new>

namespace zel {

namespace {

// Buffers start at most this large and grow on demand (doubling). The
// estimate is a worst case, seven bytes a pixel for a colour scan, where a
// photograph at quality 75 fills about a seventh of a byte: for a large image
// it would reserve far more than the scan ever uses.
constexpr std::size_t kInitialScanBufferCap = std::size_t{1} << 20;

}  // namespace

std::size_t InitialScanBufferSize(const ScanScript& script, std::int32_t components,
                                  std::uint32_t scan, std::uint32_t lines, std::uint32_t width) {
    std::uint32_t e = 64;
    const std::uint32_t band = script.scanSe[scan] - script.scanSs[scan] + 1u;
    for (int j = 0; j < components; ++j) {
        if (script.scanComponents[j][scan] != 0) e += 2 * band;
    }
    const std::uint32_t estimate = (lines * width * e) / 64;
    return std::clamp<std::size_t>(estimate, kMaxBlockBytes, kInitialScanBufferCap);
}

void ContinueScan(ScanState& state, const ScanCarry& carry) {
    state.lastDc = carry.dc;
    state.scanBitPos[0] = carry.bits & 7;
    if (state.scanBitPos[0] != 0) {
        std::uint8_t* first = state.scanBuffer[0].data();
        first[0] = carry.partial;
        first[1] = 0;
    }
}

ScanCarry CarryAfter(const ScanState& state) {
    ScanCarry carry;
    carry.bits = static_cast<std::uint8_t>(state.scanBitPos[0]);
    if (carry.bits != 0) carry.partial = state.scanBuffer[0].data()[state.scanBytePos[0]];
    carry.dc = state.lastDc;
    return carry;
}

void ReserveRoom(ScanState& state, std::uint32_t scan, std::size_t bytes) {
    ScanBuffer& buffer = state.scanBuffer[scan];
    const auto used = static_cast<std::size_t>(state.scanBytePos[scan]);
    if (buffer.size() - used >= bytes) return;
    std::size_t grown = buffer.size() * 2;
    if (grown < used + bytes) grown = used + bytes;
    // Positions are 32-bit; a scan of a pass never needs 2 GiB.
    if (grown > 0x7FFFFFFFu) throw std::bad_alloc();
    // The complete bytes and the partial one.
    buffer.Grow(grown, used + 1);
}

}  // namespace zel
