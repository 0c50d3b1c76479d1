// The optimized progressive encode's band counter (api/kept_bands.h) held
// against the re-coder's CountBands and CodeBand on the same blocks: every
// range it is given, however the blocks are cut into bands of MCU rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/kept_bands.h"
#include "encoder/frame.h"
#include "zel/detail/table_plan.hpp"

namespace {

using Ranges = std::vector<std::pair<int, int>>;

// A one-component progressive frame `columns` by `rows` blocks, its blocks
// drawn by `seed`: a share `empty` of them without AC coefficients but at
// position `lone` when it is not 0 (and but the blocks `coded`), the others
// with each AC position non-zero at odds 1 in `sparse`.
struct Blocks {
    zel::Frame frame;
    std::uint32_t columns = 0, rows = 0;
    std::vector<std::int32_t> coefficients;  // natural order, the blocks in raster order
    std::vector<std::uint64_t> masks;

    Blocks(std::uint32_t c, std::uint32_t r, double empty, std::uint32_t sparse, std::uint32_t lone,
           const std::vector<std::size_t>& coded, std::uint32_t seed)
        : columns(c), rows(r), coefficients(std::size_t{64} * c * r, 0), masks(std::size_t{c} * r, 0) {
        zel::FrameParams params;
        params.samplingCode = ZelSampling444;
        params.components = 1;
        params.quality = 75;
        params.progression = ZelProgressionSpectral;
        params.width = 8 * c;
        params.height = 8 * r;
        EXPECT_EQ(zel::BuildFrame(params, frame), zel::FrameStatus::ok);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> category(1, 11);
        for (std::size_t b = 0; b < masks.size(); ++b) {
            std::int32_t* block = coefficients.data() + 64 * b;
            block[0] = static_cast<std::int32_t>(rng() % 200) - 100;
            const bool drawn = unit(rng) >= empty || std::find(coded.begin(), coded.end(), b) != coded.end();
            for (std::size_t k = 1; k < 64; ++k) {
                if (drawn ? rng() % sparse != 0 : k != lone) continue;
                const int size = category(rng);
                const auto magnitude = static_cast<std::int32_t>((1u << (size - 1)) + rng() % (1u << (size - 1)));
                block[zel::kZigzag[k]] = std::min(magnitude, 2047) * (rng() % 2 != 0 ? -1 : 1);
            }
            for (std::size_t i = 0; i < 64; ++i) {
                if (block[i] != 0) masks[b] |= std::uint64_t{1} << i;
            }
        }
    }

    // The blocks as the re-coder collects them.
    zel::detail::AcBand Band() const {
        zel::detail::AcBand band;
        for (std::size_t b = 0; b < masks.size(); ++b) {
            band.start.push_back(static_cast<std::uint32_t>(band.items.size()));
            for (std::uint32_t k = 1; k < 64; ++k) {
                const std::int32_t u = coefficients[64 * b + zel::kZigzag[k]];
                if (u == 0) continue;
                const zel::CodedCoefficient c = zel::CodeOf(u);
                band.items.push_back(k << 19 | static_cast<std::uint32_t>(c.size) << 15 | c.extra);
            }
        }
        band.start.push_back(static_cast<std::uint32_t>(band.items.size()));
        return band;
    }

    // The counter given every MCU row, in `bands` bands of rows.
    void Feed(zel::KeptBandCounter& counter, std::uint32_t bands) const {
        counter.Begin(bands);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const auto band = static_cast<std::uint32_t>(std::uint64_t{r} * bands / rows);
            counter.Row(band, coefficients.data() + std::size_t{64} * columns * r, masks.data() + std::size_t{columns} * r,
                        columns, r);
        }
    }
};

// Codes for every symbol, so that each one the scans code has its own.
zel::detail::HuffmanCodes CodesFor(const zel::detail::SymbolCounts& counted) {
    zel::detail::SymbolCounts counts = counted;
    for (std::uint64_t& c : counts) ++c;
    return zel::detail::DeriveCodes(zel::detail::BuildOptimalTable(counts));
}

std::vector<std::uint8_t> Recoded(const zel::detail::AcBand& band, std::size_t blocks, int a, int b,
                                  const zel::detail::HuffmanCodes& codes) {
    std::vector<std::uint8_t> bytes;
    zel::detail::ByteOutput out(bytes);
    zel::detail::BitWriter writer(out);
    zel::detail::BandEmitter emitter{writer, codes};
    zel::detail::CodeBand({&band}, blocks, a, b, emitter);
    writer.finish();
    out.flush();
    return bytes;
}

}  // namespace

// Ranges of every kind: the band choice's own, ranges that start past 1 and
// end before 63 (their first coefficient may lie past their end), ranges of
// one position, overlapping ranges; sparse and dense blocks, runs of empty
// blocks past one end-of-band symbol (32767 blocks) and across the bands.
TEST(KeptBands, CountsAndCodesEveryRangeAsTheRecoder) {
    const std::vector<Ranges> rangeSets = {
        {{1, 63}},
        zel::detail::TriesFor({35}).ranges,
        zel::detail::TriesFor({10, 20}).ranges,
        zel::detail::TriesFor({2, 3, 4, 50, 63}).ranges,
        {{1, 1}, {2, 2}, {63, 63}, {5, 40}, {17, 33}, {40, 63}},
    };
    const struct {
        std::uint32_t columns, rows;
        double empty;
        std::uint32_t sparse;
        std::uint32_t lone;
        std::vector<std::size_t> coded;
    } images[] = {
        {13, 11, 0.2, 9, 0, {}},   // mostly short runs between coefficients
        {7, 9, 0.0, 2, 0, {}},     // dense blocks
        {21, 17, 0.5, 30, 0, {}},  // long zero runs inside the blocks (ZRL)
        // Runs of empty blocks of 39994 and of exactly 32767 (with the coded
        // block's own end of band, when it has one: 32768), over band edges;
        // then the same of blocks empty but for their last position, which
        // ends every range that holds it and adds to the runs of the others.
        {300, 260, 1.0, 3, 0, {5, 40000, 40001, 72769, 77999}},
        {300, 260, 1.0, 3, 63, {5, 40000, 40001, 72769, 77999}},
    };
    std::uint32_t seed = 1;
    for (const auto& image : images) {
        const Blocks blocks(image.columns, image.rows, image.empty, image.sparse, image.lone, image.coded, seed++);
        const zel::detail::AcBand band = blocks.Band();
        const std::size_t count = blocks.masks.size();
        for (const Ranges& ranges : rangeSets) {
            const std::vector<zel::detail::BandCounter> expected = zel::detail::CountBands({&band}, count, ranges);
            for (const std::uint32_t bands : {1u, 3u, 7u}) {
                zel::KeptBandCounter counter(blocks.frame, {ranges});
                blocks.Feed(counter, bands);
                const std::vector<zel::detail::BandCounter> counted = counter.Finish(0);
                ASSERT_EQ(counted.size(), ranges.size());
                for (std::size_t r = 0; r < ranges.size(); ++r) {
                    const auto [a, b] = ranges[r];
                    SCOPED_TRACE(std::to_string(image.columns) + " x " + std::to_string(image.rows) + " blocks, " +
                                 std::to_string(bands) + " bands, range " + std::to_string(a) + " ... " +
                                 std::to_string(b));
                    EXPECT_TRUE(counted[r].counts == expected[r].counts);
                    EXPECT_EQ(counted[r].extra_bits, expected[r].extra_bits);
                    const zel::detail::HuffmanCodes codes = CodesFor(expected[r].counts);
                    std::vector<std::uint8_t> direct;
                    zel::detail::ByteOutput out(direct);
                    counter.CodeBand(0, a, b, codes, out);
                    out.flush();
                    EXPECT_TRUE(direct == Recoded(band, count, a, b, codes));
                }
            }
        }
    }
}
