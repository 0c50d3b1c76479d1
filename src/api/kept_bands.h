// A progressive frame's AC coefficients for the optimized encode, taken as
// the MCU rows are kept: the symbols of every band range the band choice
// weighs (zel/detail/progressive_bands.hpp: TriesFor, ChooseBands) counted
// in one walk over each block's non-zero coefficients, and each block's
// zig-zag mask and coded values (category and extra bits, 16 bits each)
// packed one after the other, from which each band scan is coded. Both give
// what CountBands and CodeBand give for the same coefficients, so that the
// stream is the re-coder's to the byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "encoder/kept_coefficients.h"
#include "zel/detail/progressive_bands.hpp"
#include "zel/detail/scan_bits.hpp"

namespace zel {

// Counts, for each component, the symbols of each of its ranges
// (ranges[j]) in its AC coefficients and packs them, in bands of MCU rows
// side by side, joined by Finish and CodeBand.
class KeptBandCounter final : public KeptRowVisitor {
public:
    KeptBandCounter(const Frame& frame, const std::vector<std::vector<std::pair<int, int>>>& ranges);
    ~KeptBandCounter();
    KeptBandCounter(const KeptBandCounter&) = delete;
    KeptBandCounter& operator=(const KeptBandCounter&) = delete;

    void Begin(std::uint32_t bands) override;
    void Row(std::uint32_t band, const std::int32_t* rowBlocks, const std::uint64_t* masks,
             std::uint32_t mcuColumns, std::uint32_t mcuRow) override;

    // Component j's counts, range by range, as CountBands gives them.
    std::vector<detail::BandCounter> Finish(std::int32_t j) const;

    // Codes coefficients ss ... se of every block of component j with
    // `codes`, as CodeBand codes them, into `out` (the last byte padded).
    void CodeBand(std::int32_t j, int ss, int se, const detail::HuffmanCodes& codes, detail::ByteOutput& out) const;

    struct Plan;
    struct Part;

private:
    const Frame& frame_;
    std::vector<Plan> plans_;                // [component]
    std::vector<std::vector<Part>> parts_;   // [band of MCU rows][component]
    std::array<ScanPlan, kMaxComponents> grids_{};
};

}  // namespace zel
