/*
 * Fills in the frame geometry and the scan script that the coding and header-writing code reads.
 * Both setters check their arguments before touching any output, so a false return leaves the
 * caller's structures as they were. McuHeightOf reuses the layout setter on a scratch object,
 * which keeps the two answers in step.
 */
#include "stream/layout.h"

namespace zel {

bool SetComponentLayout(std::int32_t samplingCode, std::int32_t components,
                        ComponentLayout& layout) {
    // Each pair of digits is one component's horizontal and vertical factor, Y first: 0x222121
    // means Y 2 x 2, Cb and Cr 2 x 1.
    const bool known = samplingCode == 0x221111 || samplingCode == 0x222121 ||
                       samplingCode == 0x222222;
    if (!known || (components != 1 && components != 3)) return false;
    layout.components = components;
    layout.hSampling = {1, 1, 1};
    layout.vSampling = {1, 1, 1};
    layout.mcuWidth = layout.mcuHeight = 8;
    // Equal factors for all components mean no down-sampling, so 0x222222 is reduced to 1 x 1 with
    // an 8 x 8 MCU. A grey image takes that shape under every accepted code.
    if (components == 3 && samplingCode != 0x222222) {
        layout.hSampling[0] = layout.vSampling[0] = 2;
        layout.mcuWidth = layout.mcuHeight = 16;
        if (samplingCode == 0x222121) {
            layout.hSampling[1] = layout.hSampling[2] = 2;
        }
    }
    layout.mcuBlockCount = 0;
    layout.componentBlockCount = {};
    for (int j = 0; j < components; ++j) {
        // Blocks per MCU come to 4 + 1 + 1 = 6 for 0x221111, 4 + 2 + 2 = 8 for 0x222121 and 3 for
        // 0x222222 in colour.
        layout.componentBlockCount[j] = layout.hSampling[j] * layout.vSampling[j];
        layout.mcuBlockCount += layout.componentBlockCount[j];
    }
    return true;
}

std::int32_t McuHeightOf(std::int32_t samplingCode, std::int32_t components) {
    ComponentLayout probe;
    return SetComponentLayout(samplingCode, components, probe) ? probe.mcuHeight : 0;
}

bool SetScanScript(std::int32_t components, std::int32_t progression, ScanScript& script,
                   QuantTableSet& quant, HuffmanTableSet& dc, HuffmanTableSet& ac) {
    if ((components != 1 && components != 3) || (progression != 0 && progression != 1)) {
        return false;
    }
    const std::int32_t tables = components == 3 ? 2 : 1;
    quant.tableCount = dc.tableCount = ac.tableCount = tables;
    quant.componentTable = {0, 1, 1};
    for (int j = 0; j < kMaxComponents; ++j) {
        const std::uint8_t selector = j == 0 ? 0 : 1;
        script.dcTableSelector[j].fill(selector);
        script.acTableSelector[j].fill(selector);
        // Cleared for all scans because addScan only sets flags; a reused script would otherwise
        // keep members of its former scans.
        script.scanComponents[j].fill(0);
    }
    script.scanAh.fill(0);
    script.scanAl.fill(0);
    auto addScan = [&](int s, int firstComponent, int lastComponent, int ss, int se) {
        for (int j = firstComponent; j <= lastComponent; ++j) script.scanComponents[j][s] = 1;
        script.scanSs[s] = static_cast<std::uint8_t>(ss);
        script.scanSe[s] = static_cast<std::uint8_t>(se);
    };
    if (progression == 0) {
        script.scanCount = 1;
        addScan(0, 0, components - 1, 0, 63);
    } else if (components == 1) {
        script.scanCount = 3;
        addScan(0, 0, 0, 0, 0);
        addScan(1, 0, 0, 1, 34);
        addScan(2, 0, 0, 35, 63);
    } else {
        script.scanCount = 7;
        // The DC scan interleaves all three components. The AC bands after it take one component
        // per scan, as progressive JPEG requires: scans 1 to 3 code coefficients 1 to 34 of Y, Cb
        // and Cr, scans 4 to 6 code 35 to 63.
        addScan(0, 0, 2, 0, 0);
        for (int j = 0; j < 3; ++j) {
            addScan(1 + j, j, j, 1, 34);
            addScan(4 + j, j, j, 35, 63);
        }
    }
    return true;
}

}  // namespace zel
