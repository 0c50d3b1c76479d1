#include "api/kept_bands.h"

#include <algorithm>
#include <bit>

#include "zel/detail/table_plan.hpp"

namespace zel {

namespace {

using detail::BandCounter;

std::uint64_t BitsFrom(int a, int b) {  // bits a ... b
    return (~std::uint64_t{0} >> (63 - b)) & (~std::uint64_t{0} << a);
}

// The bits set in x, in a few steps: std::popcount is a library call where
// the build does not assume the instruction.
std::uint32_t Ones(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
}

// A block's non-zero AC positions in zig-zag order.
std::uint64_t AcMask(std::uint64_t naturalMask) { return ZigzagMask(naturalMask) & ~std::uint64_t{1}; }

// The end-of-band run symbols of `run` blocks in a row, at most 32767 a symbol.
void CountEobRun(std::uint64_t run, BandCounter& out) {
    for (; run >= 32767; run -= 32767) {
        ++out.counts[14 << 4];
        out.extra_bits += 14;
    }
    if (run == 0) return;
    const int r = static_cast<int>(std::bit_width(run)) - 1;
    ++out.counts[static_cast<std::size_t>(r << 4)];
    out.extra_bits += static_cast<std::uint64_t>(r);
}

}  // namespace

// The ranges of a component cut at every range's ends into segments: each
// symbol is counted once, in the segment of its coefficient, with its run
// from the coefficient before it in the block. A range is then the sum of
// its segments, but for its first coefficient, whose run starts at the
// range's first position: a range starting past 1 has a table of those
// corrections, kept for its start and end alike (a block's first
// coefficient from the start on may lie past one range's end and not past
// another's).
struct KeptBandCounter::Plan {
    struct Range {
        int first = 0, last = 0;  // its segments
        int start = -1;           // its corrections among `starts`, -1 at 1
        std::uint64_t inside = 0, end = 0;
    };
    struct Start {
        int at = 0;
        std::uint64_t inside = 0;  // of the ranges it corrects
    };
    std::vector<Range> ranges;
    int segments = 0;
    std::array<std::uint8_t, 64> segmentOf{};
    std::vector<Start> starts;
};

// What one band of MCU rows counts of one component. Its end-of-band runs
// are joined to the band's before it by Finish: a range's run of blocks
// before its first coded coefficient (`lead`) continues the run the band
// before ended with.
struct KeptBandCounter::Part {
    std::vector<std::uint64_t> counts;       // [segment][symbol]
    std::vector<std::uint64_t> corrections;  // [start][symbol], modulo 2^64
    std::vector<std::uint64_t> zrl;           // [segment]
    std::vector<std::uint64_t> startZrl;     // modulo 2^64
    struct Run {
        std::uint64_t lead = 0, run = 0;
        bool coded = false;
    };
    std::vector<Run> runs;               // [range]
    std::vector<BandCounter> eob;        // [range]: the runs this band ended itself
    // Each block's zig-zag AC mask, and its coded values in zig-zag order
    // (category << 12 | extra bits), the blocks one after the other.
    std::vector<std::uint64_t> masks;
    std::vector<std::uint16_t> values;
    std::size_t used = 0;  // of values
    std::uint64_t empty = 0;  // blocks without AC coefficients not yet in the runs
};

KeptBandCounter::KeptBandCounter(const Frame& frame, const std::vector<std::vector<std::pair<int, int>>>& ranges)
    : frame_(frame) {
    for (std::int32_t j = 0; j < frame.layout.components; ++j) grids_[j] = PlanComponent(frame, j);
    for (const auto& list : ranges) {
        Plan plan;
        // The segments start at 1 and at every range's start and end + 1.
        std::vector<int> cuts{1};
        for (const auto& [a, b] : list) {
            cuts.push_back(a);
            if (b < 63) cuts.push_back(b + 1);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        plan.segments = static_cast<int>(cuts.size());
        for (int k = 1; k < 64; ++k) {
            plan.segmentOf[static_cast<std::size_t>(k)] =
                static_cast<std::uint8_t>(std::upper_bound(cuts.begin(), cuts.end(), k) - cuts.begin() - 1);
        }
        for (const auto& [a, b] : list) {
            Plan::Range range;
            range.first = plan.segmentOf[static_cast<std::size_t>(a)];
            range.last = plan.segmentOf[static_cast<std::size_t>(b)];
            range.inside = BitsFrom(a, b);
            if (a != 1) {
                const auto same = [&](const Plan::Start& s) { return s.inside == range.inside; };
                const auto it = std::find_if(plan.starts.begin(), plan.starts.end(), same);
                range.start = static_cast<int>(it - plan.starts.begin());
                if (it == plan.starts.end()) plan.starts.push_back(Plan::Start{a, range.inside});
            }
            range.end = std::uint64_t{1} << b;
            plan.ranges.push_back(range);
        }
        plans_.push_back(std::move(plan));
    }
}

KeptBandCounter::~KeptBandCounter() = default;

void KeptBandCounter::Begin(std::uint32_t bands) {
    parts_.assign(bands, std::vector<Part>(plans_.size()));
    for (std::vector<Part>& band : parts_) {
        for (std::size_t j = 0; j < plans_.size(); ++j) {
            Part& p = band[j];
            p.counts.assign(std::size_t{256} * static_cast<std::size_t>(plans_[j].segments), 0);
            p.zrl.assign(static_cast<std::size_t>(plans_[j].segments), 0);
            p.corrections.assign(256 * plans_[j].starts.size(), 0);
            p.startZrl.assign(plans_[j].starts.size(), 0);
            p.runs.assign(plans_[j].ranges.size(), Part::Run{});
            p.eob.assign(plans_[j].ranges.size(), BandCounter{});
        }
    }
}

void KeptBandCounter::Row(std::uint32_t band, const std::int32_t* rowBlocks, const std::uint64_t* masks,
                          std::uint32_t mcuColumns, std::uint32_t mcuRow) {
    const auto row = mcuRow * static_cast<std::uint32_t>(frame_.layout.mcuHeight);
    for (std::size_t j = 0; j < plans_.size(); ++j) {
        const Plan& plan = plans_[j];
        Part& part = parts_[band][j];
        std::uint64_t* const counts = part.counts.data();
        ForEachScanBlock(mcuColumns, row, grids_[j], frame_.layout, [&](std::uint32_t index, std::int32_t) {
            const std::int32_t* const block = rowBlocks + std::size_t{64} * index;
            const std::uint64_t ac = AcMask(masks[index]);
            part.masks.push_back(ac);
            // A block without AC coefficients (most, in places) only adds
            // to every range's run: those are added up apart, and given to
            // the runs at the next block that has one.
            if (ac == 0) {
                ++part.empty;
                return;
            }
            if (part.empty != 0) {
                for (Part::Run& state : part.runs) state.run += part.empty;
                part.empty = 0;
            }
            if (part.values.size() - part.used < 63) part.values.resize(2 * part.values.size() + 4096);
            std::uint16_t* value = part.values.data() + part.used;
            part.used += Ones(ac);
            // Every symbol of the block, in its segment.
            std::uint64_t left = ac;
            std::int32_t last = 0;
            while (left != 0) {
                const auto k = static_cast<std::int32_t>(std::countr_zero(left));
                left &= left - 1;
                const std::int32_t run = k - last - 1;
                last = k;
                const std::size_t segment = plan.segmentOf[static_cast<std::size_t>(k)];
                const CodedCoefficient coded = CodeOf(block[kZigzag[static_cast<std::size_t>(k)]]);
                const std::int32_t size = coded.size;
                *value++ = static_cast<std::uint16_t>(static_cast<std::uint32_t>(size) << 12 | coded.extra);
                // A run of 16 or more is rare: a branch its predictor gets right.
                if (run >= 16) part.zrl[segment] += static_cast<std::uint64_t>(run >> 4);
                ++counts[256 * segment + static_cast<std::size_t>((run & 15) << 4 | size)];
            }
            // The first coefficient of each range that starts past 1, its
            // run counted from the start in place of the coefficient before.
            for (std::size_t s = 0; s < plan.starts.size(); ++s) {
                const int c = plan.starts[s].at;
                const std::uint64_t from = ac & plan.starts[s].inside;
                if (from == 0) continue;
                const auto k = static_cast<std::int32_t>(std::countr_zero(from));
                const std::uint64_t before = ac & ~(~std::uint64_t{0} << c);
                const std::int32_t previous = before == 0 ? 0 : 63 - static_cast<std::int32_t>(std::countl_zero(before));
                if (previous == c - 1) continue;
                const std::int32_t size = CodeOf(block[kZigzag[static_cast<std::size_t>(k)]]).size;
                const std::int32_t wholeRun = k - previous - 1, rangeRun = k - c;
                std::uint64_t* const fix = part.corrections.data() + 256 * s;
                --fix[static_cast<std::size_t>((wholeRun & 15) << 4 | size)];
                ++fix[static_cast<std::size_t>((rangeRun & 15) << 4 | size)];
                part.startZrl[s] += static_cast<std::uint64_t>(rangeRun >> 4) - static_cast<std::uint64_t>(wholeRun >> 4);
            }
            // The end-of-band runs: a block with a coefficient in the range
            // ends the run before it; one whose last position is not coded
            // adds to the run.
            for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
                const Plan::Range& range = plan.ranges[r];
                Part::Run& state = part.runs[r];
                if ((ac & range.inside) != 0) {
                    if (state.coded) {
                        CountEobRun(state.run, part.eob[r]);
                    } else {
                        state.lead = state.run;
                        state.coded = true;
                    }
                    state.run = 0;
                }
                if ((ac & range.end) == 0) ++state.run;
            }
        });
    }
}

std::vector<BandCounter> KeptBandCounter::Finish(std::int32_t j) const {
    const auto c = static_cast<std::size_t>(j);
    const Plan& plan = plans_[c];
    std::vector<BandCounter> out(plan.ranges.size());
    for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
        const Plan::Range& range = plan.ranges[r];
        BandCounter& total = out[r];
        std::uint64_t run = 0;  // the run the bands so far end with
        for (const std::vector<Part>& band : parts_) {
            const Part& part = band[c];
            for (int s = range.first; s <= range.last; ++s) {
                const std::uint64_t* counts = part.counts.data() + 256 * static_cast<std::size_t>(s);
                // A coefficient's extra bits are as many as its category.
                for (std::size_t v = 0; v < 256; ++v) {
                    total.counts[v] += counts[v];
                    total.extra_bits += counts[v] * (v & 15);
                }
                total.counts[0xF0] += part.zrl[static_cast<std::size_t>(s)];
            }
            if (range.start >= 0) {
                const auto s = static_cast<std::size_t>(range.start);
                const std::uint64_t* fix = part.corrections.data() + 256 * s;
                for (std::size_t v = 0; v < 256; ++v) total.counts[v] += fix[v];
                total.counts[0xF0] += part.startZrl[s];
            }
            const Part::Run& state = part.runs[r];
            if (state.coded) {
                CountEobRun(run + state.lead, total);
                for (std::size_t v = 0; v < 256; ++v) total.counts[v] += part.eob[r].counts[v];
                total.extra_bits += part.eob[r].extra_bits;
                run = state.run + part.empty;
            } else {
                run += state.run + part.empty;
            }
        }
        CountEobRun(run, total);
    }
    return out;
}

void KeptBandCounter::CodeBand(std::int32_t j, int ss, int se, const detail::HuffmanCodes& codes,
                               detail::ByteOutput& out) const {
    detail::BitWriter writer(out);
    detail::BandEmitter emitter{writer, codes};
    std::uint32_t pending = 0;
    auto flush = [&] {
        if (pending == 0) return;
        const int r = static_cast<int>(std::bit_width(pending)) - 1;
        emitter.symbol(r << 4, pending - (1u << r), r);
        pending = 0;
    };
    const std::uint64_t inside = BitsFrom(ss, se);
    const std::uint64_t before = ~(~std::uint64_t{0} << ss);
    const std::uint64_t end = std::uint64_t{1} << se;
    for (const std::vector<Part>& band : parts_) {
        const Part& part = band[static_cast<std::size_t>(j)];
        const std::uint16_t* values = part.values.data();
        for (const std::uint64_t ac : part.masks) {
            if (ac == 0) {
                if (++pending == 32767) flush();
                continue;
            }
            std::uint64_t left = ac & inside;
            if (left != 0) {
                flush();
                const std::uint16_t* value = values + Ones(ac & before);
                std::int32_t last = ss - 1;
                do {
                    const auto k = static_cast<std::int32_t>(std::countr_zero(left));
                    left &= left - 1;
                    std::int32_t run = k - last - 1;
                    last = k;
                    for (; run >= 16; run -= 16) emitter.symbol(0xF0, 0, 0);
                    const std::uint32_t v = *value++;
                    const auto size = static_cast<std::int32_t>(v >> 12);
                    emitter.symbol(run << 4 | size, v & 0xFFF, size);
                } while (left != 0);
            }
            if ((ac & end) == 0 && ++pending == 32767) flush();
            values += Ones(ac);
        }
    }
    flush();
    writer.finish();
}

}  // namespace zel
