/*
 * Turns one set of parameters into a frame, running the two steps that can refuse them before
 * filling the header fields and tables.
 */
#include "encoder/frame.h"

#include "tables/identification.h"

namespace zel {

FrameStatus BuildFrame(const FrameParams& params, Frame& frame) {
    // Set even when a step below refuses, so matching params don't prove a complete frame; the
    // returned status does.
    frame.params = params;
    if (!SetComponentLayout(params.samplingCode, params.components, frame.layout)) {
        return FrameStatus::unsupportedLayout;
    }
    if (!SetScanScript(params.components, params.progression, frame.script, frame.quant,
                       frame.dc, frame.ac)) {
        return FrameStatus::unsupportedScript;
    }
    frame.header.width = params.width;
    frame.header.height = params.height;
    frame.header.precision = params.precision;
    frame.header.progressive = params.progression != 0;
    frame.header.xDensity = params.xDensity;
    frame.header.yDensity = params.yDensity;
    frame.header.comment = kIdentificationText;
    frame.header.commentLength = kIdentificationLength;
    BuildColorTables(frame.colors);
    BuildQuantTables(QualityScale(params.quality), frame.quant);
    // CodeKeptScan puts a scan's own tables into a copy, leaving these unchanged.
    BuildHuffmanTables(frame.dc, frame.ac);
    return FrameStatus::ok;
}

}  // namespace zel
