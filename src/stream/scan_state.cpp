#include "stream/scan_state.h"

#include <algorithm>

namespace zel {

namespace {

// Buffers start at most this large and grow on demand (doubling). The
// estimate is a worst case, seven bytes a pixel for a colour scan, where a
// photograph at quality 75 fills about a seventh of a byte: for a large image
// it would reserve far more than the scan ever uses.
constexpr std::size_t kInitialScanBufferCap = std::size_t{1} << 20;

}  // namespace

bool SetComponentLayout(std::int32_t samplingCode, std::int32_t components,
                        EncodeContext& context) {
    const bool known = samplingCode == 0x221111 || samplingCode == 0x222121 ||
                       samplingCode == 0x222222;
    if (!known || (components != 1 && components != 3)) return false;
    context.components = components;
    context.hSampling = {1, 1, 1};
    context.vSampling = {1, 1, 1};
    context.mcuWidth = context.mcuHeight = 8;
    if (components == 3 && samplingCode != 0x222222) {
        context.hSampling[0] = context.vSampling[0] = 2;
        context.mcuWidth = context.mcuHeight = 16;
        if (samplingCode == 0x222121) {
            context.hSampling[1] = context.hSampling[2] = 2;
        }
    }
    context.mcuBlockCount = 0;
    context.componentBlockCount = {};
    for (int j = 0; j < components; ++j) {
        context.componentBlockCount[j] = context.hSampling[j] * context.vSampling[j];
        context.mcuBlockCount += context.componentBlockCount[j];
    }
    return true;
}

std::int32_t McuHeightOf(std::int32_t samplingCode, std::int32_t components) {
    EncodeContext probe;
    return SetComponentLayout(samplingCode, components, probe) ? probe.mcuHeight : 0;
}

bool SetScanScript(std::int32_t components, std::int32_t progression, EncodeContext& context,
                   QuantTableSet& quant, HuffmanTableSet& dc, HuffmanTableSet& ac) {
    if ((components != 1 && components != 3) || (progression != 0 && progression != 1)) {
        return false;
    }
    const std::int32_t tables = components == 3 ? 2 : 1;
    quant.tableCount = dc.tableCount = ac.tableCount = tables;
    quant.componentTable = {0, 1, 1};
    for (int j = 0; j < kMaxComponents; ++j) {
        const std::uint8_t selector = j == 0 ? 0 : 1;
        context.dcTableSelector[j].fill(selector);
        context.acTableSelector[j].fill(selector);
        context.scanComponents[j].fill(0);
    }
    context.scanAh.fill(0);
    context.scanAl.fill(0);

    auto addScan = [&](int s, int firstComponent, int lastComponent, int ss, int se) {
        for (int j = firstComponent; j <= lastComponent; ++j) context.scanComponents[j][s] = 1;
        context.scanSs[s] = static_cast<std::uint8_t>(ss);
        context.scanSe[s] = static_cast<std::uint8_t>(se);
    };
    if (progression == 0) {
        context.scanCount = 1;
        addScan(0, 0, components - 1, 0, 63);
    } else if (components == 1) {
        context.scanCount = 3;
        addScan(0, 0, 0, 0, 0);
        addScan(1, 0, 0, 1, 34);
        addScan(2, 0, 0, 35, 63);
    } else {
        context.scanCount = 7;
        addScan(0, 0, 2, 0, 0);
        for (int j = 0; j < 3; ++j) {
            addScan(1 + j, j, j, 1, 34);
            addScan(4 + j, j, j, 35, 63);
        }
    }
    return true;
}

std::size_t InitialScanBufferSize(const EncodeContext& context, std::uint32_t scan,
                                  std::uint32_t lines, std::uint32_t width) {
    std::uint32_t e = 64;
    const std::uint32_t band = context.scanSe[scan] - context.scanSs[scan] + 1u;
    for (int j = 0; j < context.components; ++j) {
        if (context.scanComponents[j][scan] != 0) e += 2 * band;
    }
    const std::uint32_t estimate = (lines * width * e) / 64;
    return std::clamp<std::size_t>(estimate, kMaxBlockBytes, kInitialScanBufferCap);
}

bool ReserveBlockRoom(EncodeContext& context, std::uint32_t scan) {
    return ReserveRoom(context, scan, kMaxBlockBytes);
}

bool ReserveRoom(EncodeContext& context, std::uint32_t scan, std::size_t bytes) {
    ScanBuffer& buffer = context.scanBuffer[scan];
    const auto used = static_cast<std::size_t>(context.scanBytePos[scan]);
    if (buffer.size() - used >= bytes) return true;
    std::size_t grown = buffer.size() * 2;
    if (grown < used + bytes) grown = used + bytes;
    // Positions are 32-bit; a scan of a pass never needs 2 GiB.
    if (grown > 0x7FFFFFFFu) return false;
    // The complete bytes and the partial one.
    return buffer.Grow(grown, used + 1);
}

}  // namespace zel
