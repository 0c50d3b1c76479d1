// zel_stage_times PHOTO.png [QUALITY] [RUNS] [FIRST_ROW]: the fast stages of
// every backend this processor runs on 64 rows of a photograph, each the
// shortest of RUNS runs (default 400), so that a stage can be set beside
// the same stage of another build (32-bit against 64-bit) on a shared
// machine whose load comes and goes: colour conversion of the interleaved
// RGB rows, the transform of the Y rows in pairs of blocks (no
// down-sampling) with the divisors of QUALITY (default 75), and the block
// coder over those blocks. It needs neither Google Benchmark nor the C
// interface, so it builds wherever the library does (zel_stage_bench has the
// fuller set with the reference stages beside them).
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simd/backend.h"
#include "simd/coder.h"
#include "simd/kernels.h"
#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Run>
double Shortest(Run run, int runs) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        run();
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO.png [QUALITY] [RUNS] [FIRST_ROW]\n", argv[0]);
        return 2;
    }
    const int quality = argc > 2 ? std::atoi(argv[2]) : 75;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 400;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], png.message);
        return 1;
    }
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], png.message);
        return 1;
    }
    constexpr std::uint32_t kRows = 64;
    const std::uint32_t width = png.width & ~15u;
    std::uint32_t first =
        argc > 4 ? static_cast<std::uint32_t>(std::atoi(argv[4])) : png.height / 2;
    if (png.height < kRows || width < 16) {
        std::fprintf(stderr, "%s: too small\n", argv[1]);
        return 1;
    }
    first = std::min(first, png.height - kRows);

    zel::ScanScript script;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;
    zel::SetScanScript(1, 0, script, quant, dc, ac);
    zel::BuildQuantTables(zel::QualityScale(quality), quant);
    zel::BuildHuffmanTables(dc, ac);
    zel::CoderTables tables;
    zel::BuildCoderTables(dc, ac, tables);
    const std::uint32_t blockCount = (width / 8) * (kRows / 8);
    std::vector<std::uint32_t> order(blockCount);
    for (std::uint32_t i = 0; i < blockCount; ++i) order[i] = zel::ScanOrderEntry(i, 0);

    std::printf("zel_stage_times: %s, %u x %u rows from row %u, quality %d, %zu-bit build, "
                "shortest of %d runs\n",
                argv[1], width, kRows, first, quality, 8 * sizeof(void*), runs);
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        if (backend->kernels == nullptr || backend->coder == nullptr) continue;
        const zel::FastKernels& k = *backend->kernels;
        std::vector<std::uint8_t> y(std::size_t{width} * kRows), cb(y.size()), cr(y.size());
        const std::uint32_t offset[3] = {0, 1, 2};
        const double colour = Shortest(
            [&] {
                for (std::uint32_t r = 0; r < kRows; ++r) {
                    const std::size_t at = std::size_t{width} * r;
                    k.interleavedToYcc(&rgb[3 * std::size_t{png.width} * (first + r)], 3, offset,
                                       width, &y[at], &cb[at], &cr[at]);
                }
            },
            runs);

        std::int32_t factors[zel::kFactorCount];
        k.prepareFactors(quant.divisors.data(), factors);
        std::vector<std::int32_t> blocks(std::size_t{64} * blockCount);
        std::vector<std::uint64_t> masks(blockCount);
        const double transform = Shortest(
            [&] {
                std::uint32_t i = 0;
                for (std::uint32_t by = 0; by < kRows / 8; ++by) {
                    for (std::uint32_t bx = 0; bx < width / 8; bx += 2, i += 2) {
                        const std::uint8_t* p =
                            &y[std::size_t{by} * 8 * width + std::size_t{bx} * 8];
                        k.transformBlockPair(p, p + 8, width, 1, 1, quant.divisors.data(), factors,
                                             &blocks[std::size_t{64} * i],
                                             &blocks[std::size_t{64} * (i + 1)], &masks[i]);
                    }
                }
            },
            runs);

        zel::ScanState state;
        state.scanBuffer[0].Allocate(std::size_t{1} << 22, true);
        const zel::ScanBlocks scan{blocks.data(), masks.data(), order.data(), blockCount};
        std::int32_t bytes = 0;
        const double coding = Shortest(
            [&] {
                state.scanBytePos[0] = 0;
                state.scanBitPos[0] = 0;
                state.scanBuffer[0].data()[0] = 0;
                state.lastDc = {};
                backend->coder->codeScanRow(scan, 0, state, script, tables);
                bytes = state.scanBytePos[0];
            },
            runs);
        std::printf("  %-5s colour %7.1f us  transform %7.1f us  coder %7.1f us  "
                    "(%u blocks, %d bytes)\n",
                    backend->name, colour * 1e6, transform * 1e6, coding * 1e6, blockCount, bytes);
    }
    return 0;
}
