#include "api/optimize_encode.h"

#include <algorithm>
#include <memory>
#include <new>

#include "api/checks.h"
#include "api/handle_state.h"
#include "api/kept_bands.h"
#include "api/pass_call.h"
#include "common/parallel.h"
#include "encoder/kept_coefficients.h"
#include "zel/detail/table_plan.hpp"

namespace zel {

namespace {

using detail::BandCut;
using detail::BandScan;
using detail::SymbolCounts;
using detail::TableGroup;
using detail::TableUse;

// The segments in front of the first scan, but the DHT segments (the
// tables go in front of the scans that use them); the frame's component
// identifiers into ids.
void CopyHeaderWithoutTables(const std::vector<std::uint8_t>& header, detail::ByteOutput& out,
                             std::array<std::uint8_t, 4>& ids) {
    out.put(header[0]);
    out.put(header[1]);
    for (std::size_t at = 2; at + 4 <= header.size();) {
        const std::uint8_t marker = header[at + 1];
        const std::size_t length = std::size_t{header[at + 2]} << 8 | header[at + 3];
        if (marker == 0xC0 || marker == 0xC2) {
            const std::uint8_t count = header[at + 9];
            for (std::size_t i = 0; i < count && i < ids.size(); ++i) ids[i] = header[at + 10 + 3 * i];
        }
        if (marker != 0xC4) out.write(header.data() + at, length + 2);
        at += length + 2;
    }
}

}  // namespace

std::int32_t EncodeOptimized(const SourceImage& image, const JpegHandle& settings,
                             std::vector<std::uint8_t>& out) {
    out.clear();
    // A handle of the library's own, as ZelMallocJpeg makes it, for the
    // checks and the backend.
    std::unique_ptr<JpegHandle, void (*)(JpegHandle*)> h(
        MallocJpeg(settings.samplingCode, settings.precision, settings.components, settings.quality,
                   settings.progression, settings.width, settings.height, settings.xResolution,
                   settings.yResolution),
        &FreeJpeg);
    if (h == nullptr) throw std::bad_alloc();
    SourceImage call = image;
    std::uint32_t capacity = 0;
    if (const auto refusal = Check(call, *h, ModeWholeImage, capacity)) {
        // Where ZelJpegEncoderToStr has nothing to do (no rows in the call,
        // a handle without height) there is no stream to hand over: the
        // rows are missing, or the heights differ, as the call's later
        // checks would say.
        if (*refusal == Refusal::nothingToDo) return EncErrImageLayout;
        return ResultOf(*refusal);
    }
    Owned<Workspace> work;
    if (const std::int32_t built = PrepareWorkspace(call, *h, StateOf(*h).backend, work); built != EncOk) {
        return built;
    }
    const Frame& frame = work->frame;
    const ScanScript& script = frame.script;
    const bool progressive = frame.header.progressive;
    PassRows rows;
    rows.rows = PixelRowsOf(call);
    rows.firstRow = 0;
    rows.endRow = h->height;
    rows.imageHeight = h->height;

    // The band cuts each component's AC coefficients may be coded in, from
    // the cut of the frame's own AC scans, and their table number.
    const auto components = static_cast<std::size_t>(frame.layout.components);
    std::vector<detail::BandTries> tries;
    std::vector<std::vector<std::pair<int, int>>> ranges;
    std::vector<int> slots(components, 0);
    if (progressive) {
        for (std::size_t j = 0; j < components; ++j) {
            BandCut input;
            for (std::uint32_t s = 1; s < script.scanCount; ++s) {
                if (script.scanComponents[j][s] == 0 || script.scanSs[s] == 0) continue;
                if (script.scanSs[s] != 1) input.push_back(script.scanSs[s]);
                slots[j] = script.acTableSelector[j][s];
            }
            std::sort(input.begin(), input.end());
            tries.push_back(detail::TriesFor(input));
            ranges.push_back(tries.back().ranges);
        }
    }

    // One pass over the image: its blocks kept, the symbols of scan 0
    // counted and, in a progressive frame, those of every band range.
    KeptImage kept;
    ScanSymbolCounts counts;
    KeptBandCounter bandCounter(frame, ranges);
    // On threads as a pass of the same size would be (the counts and the
    // stream do not depend on them); a progressive frame's scans are then
    // coded on as many threads, a sequential frame's one scan on this one.
    const HandleState& state = StateOf(*h);
    KeptBands split;
    const std::uint64_t pixels = std::uint64_t{call.width} * call.height;
    split.threads = pixels < state.minBandPixels ? 1 : ThreadsFromEnvironment();
    split.bandsPerThread = state.bandsPerThread;
    KeepCoefficients(*work, rows, kept, counts, progressive ? &bandCounter : nullptr, split);

    // The tables: scan 0's, by table number in the order of its components,
    // then in a progressive frame every band scan's.
    std::vector<TableUse> uses;
    for (std::int32_t j = 0; j < frame.layout.components; ++j) {
        if (script.scanComponents[j][0] == 0) continue;
        const int dc = script.dcTableSelector[j][0];
        uses[static_cast<std::size_t>(detail::UseOf(uses, 0, 0, dc))].counts = counts.dc[static_cast<std::size_t>(dc)];
        if (script.scanSe[0] == 0) continue;
        const int ac = script.acTableSelector[j][0];
        uses[static_cast<std::size_t>(detail::UseOf(uses, 0, 1, ac))].counts = counts.ac[static_cast<std::size_t>(ac)];
    }
    std::vector<BandScan> bandScans;
    if (progressive) {
        std::vector<BandCut> cuts(components);
        std::vector<std::vector<SymbolCounts>> bandCounts(components);
        for (std::size_t j = 0; j < components; ++j) {
            cuts[j] = detail::ChooseBands(tries[j], bandCounter.Finish(static_cast<std::int32_t>(j)), bandCounts[j]);
        }
        detail::AddBandScans(cuts, bandCounts, slots, uses, bandScans);
    }
    std::vector<TableGroup> groups;
    detail::PlanTables(uses, progressive, groups);

    std::vector<std::uint8_t> header;
    AppendFrameHeader(frame, header);
    detail::ByteOutput sink(out);
    std::array<std::uint8_t, 4> ids{};
    CopyHeaderWithoutTables(header, sink, ids);
    detail::WriteTables(sink, groups, 0);
    sink.flush();
    AppendScanHeader(frame, 0, out);
    ScanTableEntries entries;
    for (const TableUse& use : uses) {
        if (use.scan != 0) continue;
        const TableGroup& g = groups[static_cast<std::size_t>(use.group)];
        (use.cls == 0 ? entries.dc : entries.ac)[static_cast<std::size_t>(use.slot)] =
            TableEntry{g.spec.bits.data() + 1, g.spec.huffval.data()};
    }
    // Scan 0 and each band scan (with its tables and header) into bytes of
    // its own, on as many threads as the blocks were kept on, then one
    // after the other in their order.
    std::vector<std::vector<std::uint8_t>> coded(1 + bandScans.size());
    auto code = [&](std::uint32_t, std::uint32_t i, std::uint32_t) {
        if (i == 0) {
            CodeKeptScan(*work, kept, 0, entries, coded[0]);
            return;
        }
        const BandScan& ns = bandScans[i - 1];
        detail::ByteOutput bytes(coded[i]);
        const detail::HuffmanCodes& codes =
            detail::WriteBandScanHeader(bytes, uses, groups, ns, ids[static_cast<std::size_t>(ns.component)]);
        bandCounter.CodeBand(ns.component, ns.ss, ns.se, codes, bytes);
        bytes.flush();
    };
    const auto scans = static_cast<std::uint32_t>(coded.size());
    if (split.threads > 1 && scans > 1) {
        RunPhases(std::min(split.threads, scans), scans, 1, code, [](std::uint32_t) {});
    } else {
        for (std::uint32_t i = 0; i < scans; ++i) code(0, i, 0);
    }
    for (const std::vector<std::uint8_t>& bytes : coded) out.insert(out.end(), bytes.begin(), bytes.end());
    sink.put(0xFF);
    sink.put(0xD9);
    sink.flush();
    return EncOk;
}

}  // namespace zel
