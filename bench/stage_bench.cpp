// Micro-benchmarks of the stages, reference code against the fast kernels
// of every instruction set this processor runs: pixel fetch and colour
// conversion, down-sampling, DCT with quantization, and block coding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stages/block_coder.h"
#include "simd/backend.h"
#include "simd/coder.h"
#include "stages/colour.h"
#include "simd/kernels.h"
#include "stages/transform.h"
#include "stages/pixel_rows.h"
#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace {

// A multiple of 16, so a row divides evenly into 160 MCUs of 16 pixels, 320 blocks of 8 or 160
// blocks of 16. The loops below step through it without handling a partial block at the right
// edge.
constexpr std::uint32_t kWidth = 2560;

// A photograph-like RGB strip of 16 rows.
std::vector<std::uint8_t> MakeRgb(std::uint32_t width, std::uint32_t rows) {
    // The generator has a fixed seed, so equal sizes give equal bytes in every run and every
    // backend is measured on the same input.
    std::vector<std::uint8_t> rgb(std::size_t{width} * rows * 3);
    std::mt19937 random(1);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const std::size_t x = (i / 3) % width;
        // A ramp of 7 per pixel, 50 between channels and noise of 0 to 23, wrapped to a byte.
        // Pixel 1, channel 1 gives 57 to 80; the ramp alone wraps at pixel 37 (259 becomes 3),
        // which puts sharp edges among the slopes. Rows differ only in their noise.
        rgb[i] = static_cast<std::uint8_t>((x * 7 + (i % 3) * 50 + random() % 24) & 0xFF);
    }
    return rgb;
}

// The backends with fast kernels, and with a fast coder: each benchmark
// runs one of them and is labelled with its name.
std::vector<const zel::Backend*> BackendsWith(bool kernels) {
    // Keeps the order of RunnableBackends(). The benchmarks take an index into this list as their
    // first argument, and the list is rebuilt on each call, so registration and run agree only
    // while the order stays the same.
    std::vector<const zel::Backend*> found;
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        // The two members point to different types, so both are cast to const void* to give the
        // conditional one common type to compare with null.
        if ((kernels ? static_cast<const void*>(backend->kernels)
                     : static_cast<const void*>(backend->coder)) != nullptr) {
            found.push_back(backend);
        }
    }
    return found;
}

std::vector<const zel::Backend*> Kernels() { return BackendsWith(true); }

// --- pixel fetch and colour conversion: one MCU row of 4:2:0 RGB ----------

void FetchReference(benchmark::State& state) {
    const std::vector<std::uint8_t> rgb = MakeRgb(kWidth, 16);
    zel::PixelRows store;
    // The store only points into rgb, which must stay alive and unresized for the whole loop.
    store.pixels = rgb.data();
    store.format = zel::PixelFormat::rgb;
    store.topDown = true;
    store.width = kWidth;
    store.lines = 16;
    store.rowStride = 3 * kWidth;
    zel::ComponentLayout layout;
    zel::SetComponentLayout(0x221111, 3, layout);  // 4:2:0
    zel::ColorTables tables;
    zel::BuildColorTables(tables);
    zel::McuPixels pixels;
    for (auto _ : state) {
        // One call per MCU, 2560 / 16 = 160 calls an iteration, which together cover the 2560 x 16
        // = 40960 pixels counted as items below.
        for (std::uint32_t x = 0; x < kWidth; x += 16) {
            zel::FetchMcu(store, 15, layout, tables, x, 0, pixels);
            benchmark::DoNotOptimize(pixels.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kWidth * 16);
}
BENCHMARK(FetchReference);

// The rows as the fast pass converts them: straight from interleaved RGB
// (second argument 3) or RGBX (4).
void FetchFast(benchmark::State& state) {
    const zel::Backend& backend = *Kernels()[static_cast<std::size_t>(state.range(0))];
    const zel::FastKernels& k = *backend.kernels;
    const auto step = static_cast<std::uint32_t>(state.range(1));
    state.SetLabel(std::string(backend.name) + (step == 4 ? " RGBX" : " RGB"));
    const std::vector<std::uint8_t> rgb = MakeRgb(kWidth * step / 3, 16);
    std::vector<std::uint8_t> out(3 * std::size_t{kWidth});
    // The byte position of each channel inside a pixel, the same for both steps: the fourth byte
    // of an RGBX pixel has no entry.
    const std::uint32_t offset[3] = {0, 1, 2};
    for (auto _ : state) {
        for (std::uint32_t row = 0; row < 16; ++row) {
            const std::uint8_t* p = rgb.data() + std::size_t{row} * step * kWidth;
            // The output is three planes in one buffer: Y at 0, Cb at 2560 and Cr at 5120. Every
            // row overwrites the same planes, so the output stays small, and DoNotOptimize after
            // each row keeps the overwritten results from being dropped.
            k.interleavedToYcc(p, step, offset, kWidth, out.data(), out.data() + kWidth,
                               out.data() + 2 * kWidth);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kWidth * 16);
}
// The list size is read when the benchmark is registered, during static initialization, and gives
// one run per backend and pixel size.
BENCHMARK(FetchFast)->ArgsProduct(
    {benchmark::CreateDenseRange(0, static_cast<int>(Kernels().size()) - 1, 1), {3, 4}});

// Planar input (and the split the portable kernels make of interleaved
// pixels): three channel rows to Y, Cb, Cr.
void FetchFastPlanar(benchmark::State& state) {
    const zel::Backend& backend = *Kernels()[static_cast<std::size_t>(state.range(0))];
    const zel::FastKernels& k = *backend.kernels;
    state.SetLabel(backend.name);
    const std::vector<std::uint8_t> planes = MakeRgb(kWidth, 1);
    std::vector<std::uint8_t> out(3 * std::size_t{kWidth});
    for (auto _ : state) {
        // The same three channel rows are converted 16 times, so that an iteration counts as many
        // pixels as in FetchFast and the rates compare directly.
        for (std::uint32_t row = 0; row < 16; ++row) {
            const std::uint8_t* r = planes.data();
            k.rgbToYcc(r, r + kWidth, r + 2 * kWidth, kWidth, out.data(), out.data() + kWidth,
                       out.data() + 2 * kWidth);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kWidth * 16);
}
BENCHMARK(FetchFastPlanar)->DenseRange(0, static_cast<int>(Kernels().size()) - 1);

// --- down-sampling: the level-shifted 8 x 8 block of a 16 x 16 area --------
// The kernels take it inside transformBlock: see TransformBlocks, 2x2
// against 1x1.

void DownsampleReference(benchmark::State& state) {
    // The reference's own loop in TransformMcu, as one block sees it.
    const std::vector<std::uint8_t> plane = MakeRgb(16, 16);
    std::int32_t block[64];
    for (auto _ : state) {
        for (int u = 0; u < 8; ++u) {
            for (int w = 0; w < 8; ++w) {
                std::int32_t sum = 0;
                for (int a = 0; a < 2; ++a) {
                    // Output sample (u, w) takes rows 2u and 2u + 1 and columns 2w and 2w + 1 of a
                    // plane 16 bytes wide: u = 1, w = 2 reads bytes 36, 37, 52 and 53. The highest
                    // index is 255, so only the first 256 of the 768 bytes are used.
                    for (int b = 0; b < 2; ++b) sum += plane[std::size_t(2 * u + a) * 16 + 2 * w + b];
                }
                // The shift truncates instead of rounding: 10 + 11 + 11 + 11 = 43 gives 10. The
                // mean lies in 0 to 255, so the result lies in -128 to 127.
                block[8 * u + w] = (sum >> 2) - 128;
            }
        }
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DownsampleReference);

// --- forward DCT with quantization of one block -----------------------------
// The kernels load the block as well (transformBlock without down-sampling).

struct QuantFixture {
    zel::QuantTableSet quant;
    std::vector<std::uint8_t> samples;  // the blocks one after the other, 8 bytes a row
    std::vector<std::int32_t> blocks;   // the same level-shifted
    QuantFixture() : samples(MakeRgb(64, 64)) {
        // Set by hand before BuildQuantTables receives the struct; CodingFixture instead passes
        // its tables through SetScanScript first.
        quant.tableCount = 2;
        zel::BuildQuantTables(zel::QualityScale(75), quant);
        blocks.resize(samples.size());
        // The shift is done here, outside the timed loop, so DctReference starts from ready blocks
        // while DctFast starts from raw bytes.
        for (std::size_t i = 0; i < samples.size(); ++i) blocks[i] = samples[i] - 128;
    }
};

void DctReference(benchmark::State& state) {
    QuantFixture f;
    std::int32_t block[64];
    std::size_t at = 0;
    for (auto _ : state) {
        // ForwardDct and the quantization overwrite the block, so each iteration needs a fresh
        // copy; the copy is part of the measured time.
        std::memcpy(block, &f.blocks[at], sizeof block);
        // The 64 x 64 RGB sample is 12288 bytes, exactly 192 blocks, so the offset goes from 12224
        // back to 0 and never leaves a partial block.
        at = (at + 64) % f.blocks.size();
        zel::ForwardDct(block);
        for (int i = 0; i < 64; ++i) block[i] = zel::Quantize(block[i], f.quant.divisors[i]);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DctReference);

void DctFast(benchmark::State& state) {
    const zel::Backend& backend = *Kernels()[static_cast<std::size_t>(state.range(0))];
    const zel::FastKernels& k = *backend.kernels;
    state.SetLabel(backend.name);
    QuantFixture f;
    std::int32_t factors[zel::kFactorCount];
    // The factors are derived from the divisors by the same backend that later reads them; do not
    // share them between backends.
    k.prepareFactors(f.quant.divisors.data(), factors);
    std::int32_t block[64];
    std::size_t at = 0;
    for (auto _ : state) {
        // The stride is 8 because each block's rows lie back to back in samples. The returned mask
        // goes through DoNotOptimize as well, so that computing it stays in the measurement.
        benchmark::DoNotOptimize(k.transformBlock(&f.samples[at], 8, 1, 1, f.quant.divisors.data(),
                                                  factors, block));
        at = (at + 64) % f.samples.size();
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DctFast)->DenseRange(0, static_cast<int>(Kernels().size()) - 1);

// --- the fused block kernels: load, down-sampling, DCT, quantization, mask --
// One row of blocks across a 2560-pixel plane, without down-sampling
// (second argument 1) or 2 x 2 (2), one block a call or two (third argument
// 1). Items are blocks.

void TransformBlocks(benchmark::State& state) {
    const zel::Backend& backend = *Kernels()[static_cast<std::size_t>(state.range(0))];
    const zel::FastKernels& k = *backend.kernels;
    const int f = static_cast<int>(state.range(1));
    const bool pair = state.range(2) != 0;
    state.SetLabel(std::string(backend.name) + (f == 2 ? " 2x2" : " 1x1") + (pair ? " pairs" : ""));
    const std::vector<std::uint8_t> plane = MakeRgb(kWidth / 3, 16);  // kWidth x 16 bytes
    zel::QuantTableSet quant;
    quant.tableCount = 2;
    zel::BuildQuantTables(zel::QualityScale(75), quant);
    std::int32_t factors[zel::kFactorCount];
    k.prepareFactors(quant.divisors.data(), factors);
    // Source pixels per block in each direction: 8 gives 320 blocks across the row, 16 gives 160.
    const std::size_t step = 8 * static_cast<std::size_t>(f);
    const std::size_t count = kWidth / step;
    std::vector<std::int32_t> blocks(64 * count);
    std::vector<std::uint64_t> masks(count);
    for (auto _ : state) {
        std::size_t b = 0;
        if (pair) {
            for (; b + 2 <= count; b += 2) {
                // The call takes one mask pointer for both blocks, and the loop moves on by two,
                // so the call has to fill masks[b] and masks[b + 1].
                k.transformBlockPair(&plane[b * step], &plane[(b + 1) * step], kWidth, f, f,
                                     quant.divisors.data(), factors, &blocks[64 * b],
                                     &blocks[64 * (b + 1)], &masks[b]);
            }
        }
        // Does all the work in single mode. In pair mode it would take an odd last block; with 320
        // or 160 blocks nothing is left for it.
        for (; b < count; ++b) {
            masks[b] = k.transformBlock(&plane[b * step], kWidth, f, f, quant.divisors.data(),
                                        factors, &blocks[64 * b]);
        }
        benchmark::DoNotOptimize(blocks.data());
        benchmark::DoNotOptimize(masks.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(TransformBlocks)->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(Kernels().size()) - 1, 1), {1, 2}, {0, 1}});

// --- block coding: quantized blocks of a photograph-like strip -------------

struct CodingFixture {
    zel::ScanState context;
    zel::ScanScript script;
    zel::QuantTableSet quant;
    zel::HuffmanTableSet dc, ac;
    std::vector<std::int32_t> blocks;
    std::vector<std::uint64_t> masks;
    CodingFixture() {
        // The script call comes first because it receives the same table sets that the next two
        // calls build from.
        zel::SetScanScript(1, 0, script, quant, dc, ac);
        zel::BuildQuantTables(zel::QualityScale(75), quant);
        zel::BuildHuffmanTables(dc, ac);
        // The first backend with kernels prepares the blocks for both coding benchmarks, whichever
        // coder is then measured. The list must not be empty here.
        const zel::FastKernels& k = *Kernels().front()->kernels;
        std::int32_t factors[zel::kFactorCount];
        k.prepareFactors(quant.divisors.data(), factors);
        const std::vector<std::uint8_t> samples = MakeRgb(256, 64);  // 768 x 64 bytes
        for (std::size_t y = 0; y < 64; y += 8) {
            for (std::size_t x = 0; x < 768; x += 8) {
                std::int32_t block[64];
                // The 768 bytes of a row are treated as one plane, giving 96 x 8 = 768 blocks.
                // Each mask is appended together with its 64 coefficients, so masks[i] always
                // belongs to blocks[64 * i].
                masks.push_back(k.transformBlock(&samples[y * 768 + x], 768, 1, 1,
                                                 quant.divisors.data(), factors, block));
                blocks.insert(blocks.end(), block, block + 64);
            }
        }
        // Allocated once, so the timed loops reuse the buffer and do not measure allocation.
        context.scanBuffer[0].Allocate(std::size_t{1} << 20, true);
    }
    std::size_t BlockCount() const { return blocks.size() / 64; }
    // Must run before each pass over the blocks. Otherwise the output would continue behind the
    // previous pass until the buffer was full, and the first block's DC difference would be taken
    // against the last block of the pass before.
    void Rewind() {
        context.scanBytePos[0] = 0;
        context.scanBitPos[0] = 0;
        context.scanBuffer[0].data()[0] = 0;
        context.lastDc = {};
    }
};

void CodingReference(benchmark::State& state) {
    CodingFixture f;
    for (auto _ : state) {
        f.Rewind();
        // The context carries the write position and the last DC value from block to block, so the
        // blocks have to be coded in order.
        for (std::size_t b = 0; b < f.BlockCount(); ++b) {
            zel::EncodeBlock(&f.blocks[64 * b], 0, 0, f.context, f.script, f.dc, f.ac);
        }
        benchmark::DoNotOptimize(f.context.scanBuffer[0].data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.BlockCount()));
}
BENCHMARK(CodingReference);

// A separate list from Kernels(): a backend may have one part without the other, so an index into
// one list must not be used with the other.
std::vector<const zel::Backend*> Coders() { return BackendsWith(false); }

void CodingFast(benchmark::State& state) {
    CodingFixture f;
    const zel::Backend& backend = *Coders()[static_cast<std::size_t>(state.range(0))];
    const zel::BlockCoder& coder = *backend.coder;
    state.SetLabel(backend.name);
    zel::CoderTables tables;
    zel::BuildCoderTables(f.dc, f.ac, tables);
    std::vector<std::uint32_t> order(f.BlockCount());
    // Entries in rising block order, so the coder visits the blocks as the loop in CodingReference
    // does.
    for (std::uint32_t b = 0; b < order.size(); ++b) order[b] = zel::ScanOrderEntry(b, 0);
    // Holds pointers into the fixture's vectors and order, none of which may be resized or
    // destroyed while it is in use.
    const zel::ScanBlocks blocks{f.blocks.data(), f.masks.data(), order.data(),
                                 static_cast<std::uint32_t>(order.size())};
    for (auto _ : state) {
        f.Rewind();
        // One call codes the whole strip, where the reference makes one call per block; both count
        // blocks as items, so the rates compare.
        coder.codeScanRow(blocks, 0, f.context, f.script, tables);
        benchmark::DoNotOptimize(f.context.scanBuffer[0].data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.BlockCount()));
}
BENCHMARK(CodingFast)->DenseRange(0, static_cast<int>(Coders().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
