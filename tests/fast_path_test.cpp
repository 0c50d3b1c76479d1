// The fast stages must give the reference stages' stream to the byte. The
// handle-level comparisons run one encode with every backend this processor
// runs and hold each against the reference backend; the kernel-level
// checks hold every kernel set this processor can run against the
// reference functions, and prove the kernels' quantizers exact over the
// whole range the DCT can produce.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "common/aan_dct-inl.h"
#include "common/reciprocal_quantize-inl.h"
#include "kernel_probe.h"
#include "stages/block_coder.h"
#include "simd/backend.h"
#include "simd/coder.h"
#include "stages/colour.h"
#include "simd/kernels.h"
#include "stages/transform.h"
#include "stream/scan_state.h"
#include "support/encode.h"
#include "support/images.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace {

// What kind of content a random picture holds: smooth content codes short
// runs and small values, noise and hard extremes the largest coefficients.
enum class Content { Smooth, Noise, Extremes };

zeltest::RgbImage RandomPicture(std::uint32_t width, std::uint32_t height, Content content,
                                std::mt19937& random) {
    zeltest::RgbImage picture = zeltest::MakeTestPicture(width, height);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
        switch (content) {
            case Content::Smooth:
                if (byte(random) < 16) picture.rgb[i] = static_cast<std::uint8_t>(byte(random));
                break;
            case Content::Noise:
                picture.rgb[i] = static_cast<std::uint8_t>(byte(random));
                break;
            case Content::Extremes: {
                // A checkerboard of 0 and 255 with random flips: the DCT's
                // largest magnitudes.
                const std::size_t pixel = i / 3;
                const bool on = ((pixel % width) + (pixel / width)) % 2 == 0;
                picture.rgb[i] = (on != (byte(random) < 8)) ? 255 : 0;
                break;
            }
        }
    }
    return picture;
}

using zeltest::EncodeParams;
using zeltest::Encoded;

std::string Describe(const EncodeParams& s) {
    return "format " + std::to_string(s.format) + ", " + std::to_string(s.width) + "x" +
           std::to_string(s.height) + (s.topDown ? " top-down" : " bottom-up") + ", sampling 0x" +
           [&] {
               char hex[16];
               std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(s.sampling));
               return std::string(hex);
           }() +
           ", components " + std::to_string(s.components) + ", quality " +
           std::to_string(s.quality) + ", progression " + std::to_string(s.progression);
}

// One encode of the rows with the backend, all at once or in calls of
// `strip` rows (0: all).
Encoded Encode(const EncodeParams& s, const zeltest::PixelRows& rows, const zel::Backend& backend,
               std::uint32_t strip = 0, std::uint32_t capacity = 0) {
    zeltest::EncodeHooks hooks;
    hooks.prepare = [&](JpegHandle* h) { zel::StateOf(*h).backend = &backend; };
    if (strip == 0) return zeltest::EncodeWhole(s, rows, hooks);
    return zeltest::EncodeInStrips(s, rows, {{strip}, ModeStrips, capacity}, hooks);
}

void ExpectSameStream(const Encoded& fast, const Encoded& reference, const std::string& what) {
    ASSERT_EQ(reference.result, EncOk) << what;
    EXPECT_EQ(fast.result, reference.result) << what;
    EXPECT_EQ(fast.linesEncoded, reference.linesEncoded) << what;
    ASSERT_EQ(fast.stream.size(), reference.stream.size()) << what;
    const auto mismatch =
        std::mismatch(fast.stream.begin(), fast.stream.end(), reference.stream.begin());
    EXPECT_TRUE(mismatch.first == fast.stream.end())
        << what << ": first difference at byte " << (mismatch.first - fast.stream.begin());
}

// The stream of every backend but the reference one against the reference
// stream; encode(backend) makes one.
template <typename EncodeWith>
void ExpectEveryBackendGives(const Encoded& reference, EncodeWith&& encode,
                             const std::string& what) {
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        if (backend == &zel::ReferenceBackend()) continue;
        ExpectSameStream(encode(*backend), reference, what + ", backend " + backend->name);
    }
}

constexpr std::int32_t kSamplings[] = {ZelSampling420, ZelSampling440, ZelSampling444};
// Annex K tables, the lowest, usual and highest qualities, and beyond.
constexpr std::int32_t kQualities[] = {0, 1, 50, 75, 90, 100, 130};

// Every format, sampling, component count, quality, script and row order
// on pictures of random odd and even sizes with random row padding.
TEST(FastPath, EveryParameterCombinationGivesTheReferenceStream) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<std::uint32_t> side(1, 41);
    std::uniform_int_distribution<std::uint32_t> padding(0, 5);
    int combination = 0;
    for (std::uint32_t format = ZelPixelBilevel; format <= ZelPixelYcbcr; ++format) {
        for (std::int32_t sampling : kSamplings) {
            for (std::int32_t components : {1, 3}) {
                for (std::int32_t quality : kQualities) {
                    for (std::int32_t progression : {0, 1}) {
                        for (bool topDown : {true, false}) {
                            const std::uint32_t width = side(random);
                            const std::uint32_t height = side(random);
                            const auto content = static_cast<Content>(combination++ % 3);
                            const zeltest::RgbImage picture =
                                RandomPicture(width, height, content, random);
                            const zeltest::PixelRows rows =
                                zeltest::MakeRows(picture, format, topDown, padding(random));
                            const EncodeParams s{sampling, components, progression, format,
                                                 width,    height,     quality,     topDown};
                            ExpectEveryBackendGives(
                                Encode(s, rows, zel::ReferenceBackend()),
                                [&](const zel::Backend& backend) {
                                    return Encode(s, rows, backend);
                                },
                                Describe(s));
                        }
                    }
                }
            }
        }
    }
}

// Larger pictures: many MCU rows and columns, edges that end inside an MCU
// both ways, and a width of a few thousand pixels.
TEST(FastPath, LargerPicturesGiveTheReferenceStream) {
    std::mt19937 random(7);
    struct Size {
        std::uint32_t width, height;
    };
    const Size sizes[] = {{257, 129}, {640, 33}, {3001, 17}, {96, 480}};
    for (const Size& size : sizes) {
        for (Content content : {Content::Smooth, Content::Noise, Content::Extremes}) {
            const zeltest::RgbImage picture =
                RandomPicture(size.width, size.height, content, random);
            for (std::uint32_t format : {ZelPixelRgb, ZelPixelBgrx, ZelPixelGrey, ZelPixelPlanarBgr}) {
                for (bool topDown : {true, false}) {
                    const zeltest::PixelRows rows = zeltest::MakeRows(picture, format, topDown, 3);
                    const EncodeParams settings[] = {
                        {.sampling = ZelSampling420, .components = 3, .quality = 75},
                        {.sampling = ZelSampling444, .components = 3, .progression = 1,
                         .quality = 100},
                        {.sampling = ZelSampling440, .components = 1, .quality = 20}};
                    for (const EncodeParams& setting : settings) {
                        EncodeParams s = setting;
                        s.format = format;
                        s.width = size.width;
                        s.height = size.height;
                        s.topDown = topDown;
                        ExpectEveryBackendGives(
                            Encode(s, rows, zel::ReferenceBackend()),
                            [&](const zel::Backend& backend) { return Encode(s, rows, backend); },
                            Describe(s));
                    }
                }
            }
        }
    }
}

#if defined(__linux__)
// One encode of the rows' bytes at `pixels` (a copy of rows.bytes) with the
// backend, all at once.
Encoded EncodeAt(const EncodeParams& s, const zeltest::PixelRows& rows, const std::uint8_t* pixels,
                 const zel::Backend& backend) {
    Encoded out;
    JpegHandle* h = zeltest::NewHandle(s);
    if (h == nullptr) return out;
    zel::StateOf(*h).backend = &backend;
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, s.topDown);
    image.pixels = pixels;
    out.result = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
    out.stream = zeltest::StreamOf(h);
    ZelFreeJpeg(h);
    return out;
}

// The rows right against a page that cannot be read, once ending at it and
// once starting after one: no backend's loads (the wide colour conversion
// and transforms among them) reach a byte past the caller's rows, at the
// picture's right edge or its last row in memory, whatever the width. A
// load that did would stop the test; the streams are the reference's too.
TEST(FastPath, NoBackendReadsOutsideTheRows) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::mt19937 random(2612);
    for (std::uint32_t width = 1; width <= 200; width += width < 136 ? 1 : 21) {
        const std::uint32_t height = width % 2 == 0 ? 17 : 3;
        const zeltest::RgbImage picture = RandomPicture(width, height, Content::Noise, random);
        for (const std::uint32_t format : {ZelPixelRgb, ZelPixelBgr, ZelPixelRgbx, ZelPixelBgrx,
                                           ZelPixelGrey, ZelPixelYcbcr, ZelPixelPlanarRgb}) {
            for (const bool topDown : {true, false}) {
                // No padding: the last row's last pixel is the rows' last byte.
                const zeltest::PixelRows rows = zeltest::MakeRows(picture, format, topDown);
                const std::size_t bytes = rows.bytes.size();
                const std::size_t span = (bytes + page - 1) / page * page;
                void* mapped = mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(mapped, MAP_FAILED);
                auto* block = static_cast<std::uint8_t*>(mapped);
                ASSERT_EQ(mprotect(block, page, PROT_NONE), 0);
                ASSERT_EQ(mprotect(block + page + span, page, PROT_NONE), 0);
                for (std::uint8_t* pixels : {block + page + span - bytes, block + page}) {
                    std::copy(rows.bytes.begin(), rows.bytes.end(), pixels);
                    const EncodeParams settings[] = {
                        {.sampling = ZelSampling420, .components = 3, .quality = 75},
                        {.sampling = ZelSampling444, .components = 3, .quality = 90},
                        {.sampling = ZelSampling440, .components = 1, .quality = 50}};
                    for (const EncodeParams& setting : settings) {
                        EncodeParams s = setting;
                        s.format = format;
                        s.width = width;
                        s.height = height;
                        s.topDown = topDown;
                        ExpectEveryBackendGives(
                            EncodeAt(s, rows, pixels, zel::ReferenceBackend()),
                            [&](const zel::Backend& backend) {
                                return EncodeAt(s, rows, pixels, backend);
                            },
                            Describe(s) + (pixels == block + page ? ", from a page's start"
                                                                  : ", up to a page's end"));
                    }
                }
                munmap(mapped, span + 2 * page);
            }
        }
    }
}
#endif

// Strip calls: the fast coder hands its bit state on through the carry
// between passes exactly as the reference does, with strips that end inside
// and on MCU rows, and capacities of one and several MCU rows.
TEST(FastPath, StripsGiveTheReferenceStream) {
    std::mt19937 random(99);
    struct StripPlan {
        std::uint32_t strip, capacity;
    };
    const StripPlan plans[] = {{16, 0}, {1, 8}, {7, 16}, {24, 24}, {50, 32}};
    for (std::int32_t sampling : kSamplings) {
        for (std::int32_t components : {1, 3}) {
            for (const StripPlan& plan : plans) {
                for (Content content : {Content::Smooth, Content::Noise}) {
                    const auto width = static_cast<std::uint32_t>(1 + random() % 70);
                    const auto height = static_cast<std::uint32_t>(1 + random() % 90);
                    const zeltest::RgbImage picture = RandomPicture(width, height, content, random);
                    const std::uint32_t format = components == 1 ? ZelPixelGrey : ZelPixelRgb;
                    const zeltest::PixelRows rows = zeltest::MakeRows(picture, format, true, 1);
                    const EncodeParams s{sampling, components, 0, format, width, height};
                    const std::string what =
                        Describe(s) + ", strips of " + std::to_string(plan.strip);
                    const Encoded reference =
                        Encode(s, rows, zel::ReferenceBackend(), plan.strip, plan.capacity);
                    ExpectEveryBackendGives(
                        reference,
                        [&](const zel::Backend& backend) {
                            return Encode(s, rows, backend, plan.strip, plan.capacity);
                        },
                        what);
                    // And the strips give the whole-image stream.
                    ExpectSameStream(reference, Encode(s, rows, zel::ReferenceBackend()),
                                     what + " against the whole image");
                }
            }
        }
    }
}

// Every backend this processor runs that has kernels of its own.
std::vector<const zel::Backend*> KernelBackends() {
    std::vector<const zel::Backend*> backends;
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        if (backend->kernels != nullptr) backends.push_back(backend);
    }
    return backends;
}

// The kernels of the backend of the given name, or null.
const zel::FastKernels* KernelsNamed(const std::string& name) {
    for (const zel::Backend* backend : KernelBackends()) {
        if (name == backend->name) return backend->kernels;
    }
    return nullptr;
}

// The quantizer probes of every instruction set this processor runs.
std::vector<const zeltest::QuantizerProbe*> AvailableProbes() {
    std::vector<const zeltest::QuantizerProbe*> probes;
    if (zeltest::BaselineQuantizerProbe() != nullptr) {
        probes.push_back(zeltest::BaselineQuantizerProbe());
    }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (zeltest::Avx2QuantizerProbe() != nullptr && __builtin_cpu_supports("avx2")) {
        probes.push_back(zeltest::Avx2QuantizerProbe());
    }
#endif
    return probes;
}

// The largest divisor any quality gives: the largest AAN scale factor times
// the largest quantizer value, as BuildQuantTables rounds it.
std::int32_t LargestDivisor() {
    const std::int32_t scale = *std::max_element(zel::kAanScale.begin(), zel::kAanScale.end());
    return (scale * 255 + 1024) >> 11;
}

// Bounds of every DCT output over all inputs -128 ... 127, by interval
// arithmetic along the transform's own body (zel::Dct1d, which the
// reference and every kernel run).
struct Interval {
    std::int64_t lo, hi;
};
// The largest magnitude any multiplication of the transform sees, and the
// largest of any value at all, sums, differences and products of both
// passes alike: the x86 kernels compute the transform in 16-bit lanes and
// need every one of them below 2^15.
std::int64_t gLargestFactor = 0;
std::int64_t gLargestValue = 0;

Interval Seen(Interval a) {
    gLargestValue = std::max({gLargestValue, -a.lo, a.hi});
    return a;
}
Interval operator+(Interval a, Interval b) { return Seen({a.lo + b.lo, a.hi + b.hi}); }
Interval operator-(Interval a, Interval b) { return Seen({a.lo - b.hi, a.hi - b.lo}); }

// (x * k) >> 8. The 16-bit kernels take it as x + floor(x (k - 256) / 256)
// for k above 128 (or floor(x k / 256) for 98): the part beside x is
// smaller than x in magnitude and the sum is the product, so the bounds of
// x and of the product cover every step.
struct IntervalMul8 {
    Interval operator()(Interval a, std::int64_t k) const {
        gLargestFactor = std::max({gLargestFactor, -a.lo, a.hi});
        auto f = [k](std::int64_t x) {
            const std::int64_t p = x * k;
            return p >= 0 ? p / 256 : -((-p + 255) / 256);  // floor, as >> 8
        };
        return Seen({f(a.lo), f(a.hi)});
    }
};

std::int64_t LargestDctMagnitude(Interval samples = {-128, 127}) {
    Interval block[64];
    for (Interval& v : block) v = samples;
    for (int row = 0; row < 8; ++row) zel::Dct1d(block + 8 * row, 1, IntervalMul8());
    for (int col = 0; col < 8; ++col) zel::Dct1d(block + col, 8, IntervalMul8());
    std::int64_t largest = 0;
    for (const Interval& v : block) largest = std::max({largest, -v.lo, v.hi});
    return largest;
}

// Every value of the transform fits a 16-bit lane, for every block of
// level-shifted samples: the inputs, each sum and difference and each
// product of both passes, the outputs and the quantizer's dividend
// c + d/2 (with |c + d/2| below 32768 its magnitude, the quotient and q d
// fit too). Interval arithmetic along the reference's steps, each value
// bounded over all inputs at once, so the bounds hold for every block. The
// fused block kernels transform the samples before the level shift (0 ...
// 255) and shift coefficient 0 after: those values must fit as well, and
// only that coefficient may differ, by 8192.
TEST(FastPath, EveryValueOfTheTransformFitsSixteenBits) {
    struct Range {
        const char* what;
        Interval samples;
    };
    for (const Range& range : {Range{"level-shifted samples", {-128, 127}},
                               Range{"samples before the level shift", {0, 255}}}) {
        SCOPED_TRACE(range.what);
        gLargestValue = 0;
        gLargestFactor = 0;
        const std::int64_t largest = LargestDctMagnitude(range.samples);
        EXPECT_LE(largest, gLargestValue);
        EXPECT_LT(gLargestFactor, 32768) << "a product of the transform leaves 16 bits";
        EXPECT_LT(gLargestValue, 32768) << "a value of the transform leaves 16 bits";
        EXPECT_LT(largest + LargestDivisor() / 2, 32768) << "the quantizer's dividend leaves 16 bits";
    }

    // The shift moves coefficient 0 alone, by 8192, on random and extreme
    // blocks.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> sample(0, 255);
    for (int trial = 0; trial < 2000; ++trial) {
        std::int32_t shifted[64], unshifted[64];
        for (int i = 0; i < 64; ++i) {
            unshifted[i] = trial % 4 == 0   ? sample(random)
                           : trial % 4 == 1 ? (sample(random) < 128 ? 0 : 255)
                           : trial % 4 == 2 ? 255
                                            : 0;
            shifted[i] = unshifted[i] - 128;
        }
        zel::ForwardDct(shifted);
        zel::ForwardDct(unshifted);
        ASSERT_EQ(unshifted[0] - 8192, shifted[0]) << "trial " << trial;
        ASSERT_TRUE(std::equal(shifted + 1, shifted + 64, unshifted + 1)) << "trial " << trial;
    }
}

// The reciprocal quotient (the quantizer of the 32-bit lanes) and the
// quantizer of each kernel build equal the truncating division for every
// divisor a quality can give and every coefficient the DCT can produce: the
// dividend c + d/2 stays below 32768 in magnitude, where both are exact.
TEST(FastPath, ReciprocalQuantizationIsExactOverTheWholeRange) {
    const std::int64_t largest = LargestDctMagnitude();
    const std::int32_t maxDivisor = LargestDivisor();
    ASSERT_LT(largest + maxDivisor / 2, 32768) << "the DCT range leaves the exact range";
    EXPECT_LT(gLargestFactor, 32768) << "a product of the transform leaves 16 bits";
    const auto range = static_cast<std::int32_t>(largest);

    for (std::int32_t d = 1; d <= maxDivisor; ++d) {
        const std::int32_t r = zel::ReciprocalOf(d);
        std::int32_t wrong = 0;
        for (std::int32_t c = -range; c <= range; ++c) {
            wrong += zel::QuantizeByReciprocal(c, d, r) != zel::Quantize(c, d);
        }
        ASSERT_EQ(wrong, 0) << "divisor " << d;
    }

    // Each kernel build's own quantizer with its own factors, block by
    // block: 64 consecutive coefficients over one divisor, for every
    // divisor, across the whole range; the two-block quantizer with the
    // same coefficients negated beside them.
    for (const zeltest::QuantizerProbe* probe : AvailableProbes()) {
        SCOPED_TRACE(probe->name);
        const zel::FastKernels* library = KernelsNamed(probe->name);
        // A build without the SIMD backends has no kernel set to compare.
        if (!KernelBackends().empty()) {
            ASSERT_NE(library, nullptr) << "the library has no kernel set of this name";
        }
        std::int32_t in[2][64], out[2][64], d64[64];
        std::int32_t factors[zel::kFactorCount] = {}, libraryFactors[zel::kFactorCount] = {};
        for (std::int32_t d = 1; d <= maxDivisor; ++d) {
            std::fill(d64, d64 + 64, d);
            probe->prepareFactors(d64, factors);
            if (library != nullptr) {
                library->prepareFactors(d64, libraryFactors);
                ASSERT_TRUE(std::equal(factors, factors + zel::kFactorCount, libraryFactors))
                    << "the library's factors differ, divisor " << d;
            }
            std::int32_t wrong = 0, wrongPairs = 0;
            for (std::int32_t c0 = -range; c0 <= range; c0 += 64) {
                for (int i = 0; i < 64; ++i) {
                    in[0][i] = std::min(c0 + i, range);
                    in[1][i] = -in[0][i];
                }
                probe->quantize(in[0], d64, factors, out[0]);
                for (int i = 0; i < 64; ++i) wrong += out[0][i] != zel::Quantize(in[0][i], d);
                if (probe->quantizePair == nullptr) continue;
                probe->quantizePair(in[0], in[1], factors, out[0], out[1]);
                for (int k = 0; k < 2; ++k) {
                    for (int i = 0; i < 64; ++i) {
                        wrongPairs += out[k][i] != zel::Quantize(in[k][i], d);
                    }
                }
            }
            ASSERT_EQ(wrong, 0) << "divisor " << d;
            if (probe->quantizePair != nullptr) {
                ASSERT_EQ(wrongPairs, 0) << "two blocks, divisor " << d;
            }
        }
    }
}

// Samples of one test block at block resolution (u, w in 0 ... 7): noise,
// flat extremes (level-shifted -128 and 127), checkerboards of the
// extremes, random extremes, and for each coefficient the extremes that
// follow the signs of its basis function, and their inverse: each drives
// that coefficient to its largest magnitude.
enum class Pattern { Noise, AllBlack, AllWhite, Checkerboard, InvertedCheckerboard,
                     RandomExtremes, Basis, InvertedBasis, Count };

std::uint8_t PatternSample(Pattern pattern, int coefficient, int u, int w, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    switch (pattern) {
        case Pattern::Noise: return static_cast<std::uint8_t>(byte(random));
        case Pattern::AllBlack: return 0;
        case Pattern::AllWhite: return 255;
        case Pattern::Checkerboard: return (u + w) % 2 ? 255 : 0;
        case Pattern::InvertedCheckerboard: return (u + w) % 2 ? 0 : 255;
        case Pattern::RandomExtremes: return byte(random) < 128 ? 0 : 255;
        case Pattern::Basis:
        case Pattern::InvertedBasis: {
            const double pi = 3.14159265358979323846;
            const int cu = coefficient / 8, cw = coefficient % 8;
            const double basis = std::cos((2 * u + 1) * cu * pi / 16) *
                                 std::cos((2 * w + 1) * cw * pi / 16);
            return (basis >= 0) == (pattern == Pattern::Basis) ? 255 : 0;
        }
        case Pattern::Count: break;
    }
    return 0;
}

// A 16 x 16 area of `pattern`: noise pixel by pixel, the other patterns a
// sample for every fy x fx pixels, so that down-sampling keeps them.
void FillArea(std::uint8_t* area, std::size_t stride, Pattern pattern, int coefficient, int fx,
              int fy, std::mt19937& random) {
    std::uint8_t samples[16][16];
    for (int u = 0; u < 16; ++u) {
        for (int w = 0; w < 16; ++w) samples[u][w] = PatternSample(pattern, coefficient, u, w, random);
    }
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            area[y * stride + x] =
                pattern == Pattern::Noise ? samples[y][x] : samples[(y / fy) % 8][(x / fx) % 8];
        }
    }
}

// The reference stages' block before quantization: down-sampling, level
// shift and ForwardDct.
void ReferenceBlock(const std::uint8_t* area, std::size_t stride, int fx, int fy,
                    std::int32_t* transformed) {
    for (int u = 0; u < 8; ++u) {
        for (int w = 0; w < 8; ++w) {
            std::int32_t sum = 0;
            for (int a = 0; a < fy; ++a) {
                for (int b = 0; b < fx; ++b) sum += area[(fy * u + a) * stride + fx * w + b];
            }
            transformed[8 * u + w] = (sum >> (fx + fy - 2)) - 128;
        }
    }
    zel::ForwardDct(transformed);
}

std::uint64_t MaskOf(const std::int32_t* block) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= std::uint64_t{block[i] != 0} << i;
    return mask;
}

// One test case of the block kernels: four areas side by side, 16 bytes
// apart (the others for the pair and four-block kernels, each of another
// pattern and coefficient), their reference blocks before quantization, and
// those of the blocks 8 and 24 bytes in, which the four-block kernel takes
// 8 bytes apart.
constexpr std::size_t kCaseStride = 64;

struct BlockCase {
    Pattern pattern;
    int coefficient;
    int fx, fy;
    std::uint8_t plane[16 * kCaseStride];
    std::int32_t transformed[4][64];
    std::int32_t between[2][64];
};

std::vector<BlockCase> MakeBlockCases(std::mt19937& random) {
    struct Down {
        int fx, fy;
    };
    constexpr int kPatterns = static_cast<int>(Pattern::Count);
    std::vector<BlockCase> cases;
    // Every pattern with every coefficient's basis, for every down-sampling.
    for (int trial = 0; trial < 64 * kPatterns; ++trial) {
        for (const Down down : {Down{1, 1}, Down{2, 2}, Down{1, 2}, Down{2, 1}}) {
            BlockCase c{};
            c.pattern = static_cast<Pattern>(trial % kPatterns);
            c.coefficient = trial / kPatterns;
            c.fx = down.fx;
            c.fy = down.fy;
            for (int k = 0; k < 4; ++k) {
                FillArea(c.plane + 16 * k, kCaseStride,
                         static_cast<Pattern>((trial + 3 * k) % kPatterns),
                         (c.coefficient + 29 * k) % 64, c.fx, c.fy, random);
                ReferenceBlock(c.plane + 16 * k, kCaseStride, c.fx, c.fy, c.transformed[k]);
            }
            for (int k = 0; k < 2; ++k) {
                ReferenceBlock(c.plane + 8 + 16 * k, kCaseStride, c.fx, c.fy, c.between[k]);
            }
            cases.push_back(c);
        }
    }
    return cases;
}

// Each kernel against the reference stage it stands for, on random and
// extreme data, with both tables of every quality, and with divisors of 1,
// which leave the transform unquantized: a fault of the load or the DCT
// that a coarse divisor would hide shows there.
TEST(FastPath, KernelsMatchTheReferenceStages) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::vector<BlockCase> cases = MakeBlockCases(random);
    struct DivisorTable {
        std::string what;
        std::array<std::int32_t, 64> divisors;
    };
    std::vector<DivisorTable> divisorTables;
    std::vector<std::int32_t> qualities;
    for (std::int32_t quality = 0; quality <= 101; ++quality) qualities.push_back(quality);
    qualities.push_back(130);
    for (std::int32_t quality : qualities) {
        zel::QuantTableSet quant;
        quant.tableCount = 2;
        zel::BuildQuantTables(zel::QualityScale(quality), quant);
        for (int table = 0; table < 2; ++table) {
            DivisorTable t{"quality " + std::to_string(quality) + ", table " + std::to_string(table),
                           {}};
            std::copy_n(&quant.divisors[64 * table], 64, t.divisors.begin());
            divisorTables.push_back(t);
        }
    }
    DivisorTable unit{"divisors of 1", {}};
    unit.divisors.fill(1);
    divisorTables.push_back(unit);

    for (const zel::Backend* backend : KernelBackends()) {
        SCOPED_TRACE(backend->name);
        const zel::FastKernels* kernels = backend->kernels;
        for (const DivisorTable& table : divisorTables) {
            const std::int32_t* divisors = table.divisors.data();
            std::int32_t factors[zel::kFactorCount];
            kernels->prepareFactors(divisors, factors);
            for (const BlockCase& c : cases) {
                auto what = [&] {
                    return table.what + ", " + std::to_string(c.fx) + "x" + std::to_string(c.fy) +
                           ", pattern " + std::to_string(static_cast<int>(c.pattern)) +
                           ", coefficient " + std::to_string(c.coefficient);
                };
                std::int32_t expected[4][64];
                for (int k = 0; k < 4; ++k) {
                    for (int i = 0; i < 64; ++i) {
                        expected[k][i] = zel::Quantize(c.transformed[k][i], divisors[i]);
                    }
                }

                std::int32_t transformed[64];
                const std::uint64_t transformedMask = kernels->transformBlock(
                    c.plane, kCaseStride, c.fx, c.fy, divisors, factors, transformed);
                ASSERT_TRUE(std::equal(transformed, transformed + 64, expected[0])) << what();
                ASSERT_EQ(transformedMask, MaskOf(expected[0])) << what();

                std::int32_t pair[2][64];
                std::uint64_t pairMasks[2] = {0, 0};
                kernels->transformBlockPair(c.plane, c.plane + 16, kCaseStride, c.fx, c.fy, divisors,
                                            factors, pair[0], pair[1], pairMasks);
                for (int k = 0; k < 2; ++k) {
                    ASSERT_TRUE(std::equal(pair[k], pair[k] + 64, expected[k]))
                        << what() << ", block " << k << " of the pair";
                    ASSERT_EQ(pairMasks[k], MaskOf(expected[k]))
                        << what() << ", block " << k << " of the pair";
                }

                // The four-block kernel where the set has one: the four
                // areas 16 bytes apart and the blocks 8 bytes apart too (as
                // in an MCU row of 8 x 8 MCUs; down-sampled blocks that
                // overlap so take the kernel's other way); each block into
                // a place of its own 96 values apart, so that a block
                // written into its neighbour's place shows.
                if (kernels->transformBlockQuad == nullptr) continue;
                for (const std::size_t step : {std::size_t{16}, std::size_t{8}}) {
                    std::int32_t wanted[4][64];
                    for (int k = 0; k < 4; ++k) {
                        const std::int32_t* before =
                            step == 16 ? c.transformed[k] : k % 2 == 0 ? c.transformed[k / 2]
                                                                        : c.between[k / 2];
                        for (int i = 0; i < 64; ++i) {
                            wanted[k][i] = zel::Quantize(before[i], divisors[i]);
                        }
                    }
                    std::array<std::int32_t, 4 * 96> quad;
                    quad.fill(0x5A5A5A5A);
                    std::uint64_t quadMasks[4] = {0, 0, 0, 0};
                    kernels->transformBlockQuad(c.plane, step, kCaseStride, c.fx, c.fy, divisors,
                                                factors, quad.data(), 96, quadMasks);
                    for (int k = 0; k < 4; ++k) {
                        const std::int32_t* got = quad.data() + 96 * k;
                        ASSERT_TRUE(std::equal(got, got + 64, wanted[k]))
                            << what() << ", block " << k << " of four, " << step << " bytes apart";
                        ASSERT_TRUE(std::all_of(got + 64, got + 96,
                                                [](std::int32_t v) { return v == 0x5A5A5A5A; }))
                            << what() << ", past block " << k << " of four";
                        ASSERT_EQ(quadMasks[k], MaskOf(wanted[k]))
                            << what() << ", block " << k << " of four, " << step << " bytes apart";
                    }
                }
            }
        }

        // Colour conversion of every row length up to a few vectors, against
        // the reference tables: random pixels with some channels at the
        // extremes, and the eight corners of the colour cube (each channel 0
        // or 255: the extremes of Y, Cb and Cr) in random order.
        zel::ColorTables tables;
        zel::BuildColorTables(tables);
        for (const bool corners : {false, true}) {
            for (std::uint32_t n = 0; n <= 70; ++n) {
                std::vector<std::uint8_t> r(n), g(n), b(n), y(n), cb(n), cr(n), grey(n);
                for (std::uint32_t x = 0; x < n; ++x) {
                    if (corners) {
                        const int corner = byte(random) % 8;
                        r[x] = corner & 1 ? 255 : 0;
                        g[x] = corner & 2 ? 255 : 0;
                        b[x] = corner & 4 ? 255 : 0;
                        continue;
                    }
                    r[x] = static_cast<std::uint8_t>(byte(random));
                    g[x] = static_cast<std::uint8_t>(x % 2 ? 255 : byte(random));
                    b[x] = static_cast<std::uint8_t>(x % 3 ? 0 : byte(random));
                }
                kernels->rgbToYcc(r.data(), g.data(), b.data(), n, y.data(), cb.data(), cr.data());
                kernels->rgbToY(r.data(), g.data(), b.data(), n, grey.data());
                // The same pixels interleaved in every byte order the formats use.
                struct Order {
                    std::uint32_t step, offset[3];
                };
                for (const Order& order : {Order{3, {0, 1, 2}}, Order{3, {2, 1, 0}},
                                           Order{4, {0, 1, 2}}, Order{4, {2, 1, 0}}}) {
                    std::vector<std::uint8_t> pixels(order.step * std::size_t{n} + 1, 0x5A);
                    for (std::uint32_t x = 0; x < n; ++x) {
                        pixels[order.step * x + order.offset[0]] = r[x];
                        pixels[order.step * x + order.offset[1]] = g[x];
                        pixels[order.step * x + order.offset[2]] = b[x];
                    }
                    std::vector<std::uint8_t> y2(n), cb2(n), cr2(n), grey2(n);
                    kernels->interleavedToYcc(pixels.data(), order.step, order.offset, n, y2.data(),
                                              cb2.data(), cr2.data());
                    kernels->interleavedToYcc(pixels.data(), order.step, order.offset, n,
                                              grey2.data(), nullptr, nullptr);
                    EXPECT_EQ(y2, y) << n << " pixels of " << order.step << " bytes";
                    EXPECT_EQ(cb2, cb) << n << " pixels of " << order.step << " bytes";
                    EXPECT_EQ(cr2, cr) << n << " pixels of " << order.step << " bytes";
                    EXPECT_EQ(grey2, y) << n << " pixels of " << order.step << " bytes";
                }
                for (std::uint32_t x = 0; x < n; ++x) {
                    const int expectedY = (tables.yR[r[x]] + tables.yG[g[x]] + tables.yB[b[x]]) >> 16;
                    const int expectedCb = (tables.cbR[r[x]] + tables.cbG[g[x]] + tables.cbB[b[x]]) >> 16;
                    const int expectedCr = (tables.crR[r[x]] + tables.crG[g[x]] + tables.crB[b[x]]) >> 16;
                    ASSERT_EQ(y[x], expectedY) << n << " pixels, pixel " << x;
                    ASSERT_EQ(grey[x], expectedY) << n << " pixels, pixel " << x;
                    ASSERT_EQ(cb[x], expectedCb) << n << " pixels, pixel " << x;
                    ASSERT_EQ(cr[x], expectedCr) << n << " pixels, pixel " << x;
                }
            }
        }
    }
}

// --- the fast block coders against EncodeBlock and PutBits ------------------

// Every backend this processor runs that has a block coder of its own.
std::vector<const zel::Backend*> CoderBackends() {
    std::vector<const zel::Backend*> backends;
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        if (backend->coder != nullptr) backends.push_back(backend);
    }
    return backends;
}

// What the blocks of a coder case hold. Values stay in the transform's
// range: |AC| <= 2047, DC in -1024 ... 1023 (differences up to +-2048).
enum class BlockKind {
    Sparse,       // a few small values, mostly low frequencies
    Dense,        // most coefficients non-zero, any magnitude
    Extremes,     // DC swinging between its bounds, AC of the largest magnitudes
    Runs,         // values after runs of exactly 15, 16, 17, 31, 32, 47, 48 zeros
    AllOnesBits,  // all-ones codes and extra bits: 0xFF bytes everywhere
    EndOn63,      // the last coefficient always set: no EOB
    Empty,        // zero blocks and DC-only blocks
    LongSymbols,  // runs of 1, 15, 31 and 48 before values of 10 extra bits:
                  // 26-bit symbols one after the other, ZRLs between them
};

struct CoderCase {
    const char* name;
    BlockKind kind;
    std::int32_t components;  // 1: table 0 only; 3: tables 0, 1, 1
    std::uint8_t ss, se;      // the band of the scan
    std::size_t buffer;       // initial scan buffer size: small ones must grow
};

void FillBlock(BlockKind kind, std::mt19937& random, std::int32_t* block) {
    std::uniform_int_distribution<int> any(-2047, 2047);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    std::fill_n(block, 64, 0);
    switch (kind) {
        case BlockKind::Sparse:
            block[0] = std::uniform_int_distribution<int>(-64, 64)(random);
            for (int k = 1; k < 64; ++k) {
                if (percent(random) < (k < 10 ? 40 : 4)) block[zel::kZigzag[k]] = small(random);
            }
            break;
        case BlockKind::Dense:
            block[0] = std::uniform_int_distribution<int>(-1024, 1023)(random);
            for (int k = 1; k < 64; ++k) {
                if (percent(random) < 85) {
                    const int bits = std::uniform_int_distribution<int>(0, 11)(random);
                    block[k] = any(random) >> bits;
                }
            }
            break;
        case BlockKind::Extremes: {
            const int pick = percent(random) % 4;
            block[0] = pick == 0 ? -1024 : pick == 1 ? 1023 : pick == 2 ? -1 : 0;
            for (int k = 1; k < 64; ++k) {
                const int p = percent(random);
                block[k] = p < 30 ? 2047 : p < 60 ? -2047 : p < 70 ? 1023 : p < 80 ? -1024 : 0;
            }
            break;
        }
        case BlockKind::Runs: {
            constexpr int kRuns[] = {15, 16, 17, 31, 32, 47, 48, 0, 1};
            block[0] = small(random);
            int k = 1 + kRuns[percent(random) % 9];
            while (k < 64) {
                block[zel::kZigzag[k]] = percent(random) < 50 ? -1 : 5;
                k += 1 + kRuns[percent(random) % 9];
            }
            break;
        }
        case BlockKind::AllOnesBits:
            // Positive values 2^n - 1 have all-ones extra bits, and the long
            // AC codes are mostly ones.
            block[0] = (1 << (percent(random) % 10)) - 1;
            for (int k = 1; k < 64; ++k) {
                if (percent(random) < 50) block[zel::kZigzag[k]] = (1 << (1 + percent(random) % 10)) - 1;
            }
            break;
        case BlockKind::EndOn63:
            FillBlock(percent(random) < 50 ? BlockKind::Sparse : BlockKind::Runs, random, block);
            block[63] = percent(random) < 50 ? 1 : -300;
            break;
        case BlockKind::Empty:
            if (percent(random) < 50) block[0] = small(random) * 100;
            break;
        case BlockKind::LongSymbols: {
            block[0] = std::uniform_int_distribution<int>(-1024, 1023)(random);
            // The first position varies, so the long symbols fall on
            // either place of the pairs the coder flushes after.
            int k = 1 + percent(random) % 3;
            while (k < 64) {
                const int magnitude = 512 + std::uniform_int_distribution<int>(0, 510)(random);
                block[zel::kZigzag[k]] = percent(random) < 50 ? magnitude : -magnitude;
                constexpr int kSteps[] = {2, 16, 32, 49};
                k += kSteps[percent(random) % 4];
            }
            break;
        }
    }
}

// One scan's coder state: the bytes written, the partial byte and the DC
// predictions.
struct CoderState {
    std::vector<std::uint8_t> bytes;
    std::int32_t bitPos;
    std::array<std::int32_t, zel::kMaxComponents> lastDc;
};

CoderState ScanStateOf(const zel::ScanState& context) {
    const std::uint8_t* data = context.scanBuffer[0].data();
    CoderState state;
    state.bytes.assign(data, data + context.scanBytePos[0] + (context.scanBitPos[0] != 0 ? 1 : 0));
    state.bitPos = context.scanBitPos[0];
    state.lastDc = context.lastDc;
    return state;
}

// The fast coders take AC values in -2048 ... 2047 (their value table wraps
// outside it). For every quality and table, each coefficient is driven to
// its extreme: the samples follow the signs of the coefficient's response to
// each sample (the transform is linear up to its rounding), refined by single
// flips while they raise the quotient.
TEST(FastPath, QuantizedValuesStayInTheCodersRange) {
    std::int32_t largestAc = 0, largestDc = 0;
    for (std::int32_t quality = 0; quality <= 100; ++quality) {
        zel::QuantTableSet quant;
        quant.tableCount = 2;
        zel::BuildQuantTables(zel::QualityScale(quality), quant);
        for (int table = 0; table < 2; ++table) {
            for (int k = 0; k < 64; ++k) {
                const std::int32_t divisor = quant.divisors[64 * table + k];
                auto coefficient = [&](const std::int32_t* samples) {
                    std::int32_t block[64];
                    std::copy(samples, samples + 64, block);
                    zel::ForwardDct(block);
                    return zel::Quantize(block[k], divisor);
                };
                for (const std::int32_t sign : {1, -1}) {
                    std::int32_t samples[64];
                    for (int i = 0; i < 64; ++i) {
                        std::int32_t impulse[64] = {};
                        impulse[i] = 100;
                        std::int32_t response[64];
                        std::copy(impulse, impulse + 64, response);
                        zel::ForwardDct(response);
                        samples[i] = sign * response[k] >= 0 ? 127 : -128;
                    }
                    std::int32_t best = sign * coefficient(samples);
                    for (bool raised = true; raised;) {
                        raised = false;
                        for (int i = 0; i < 64; ++i) {
                            samples[i] = samples[i] == 127 ? -128 : 127;
                            const std::int32_t value = sign * coefficient(samples);
                            if (value > best) {
                                best = value;
                                raised = true;
                            } else {
                                samples[i] = samples[i] == 127 ? -128 : 127;
                            }
                        }
                    }
                    std::int32_t& largest = k == 0 ? largestDc : largestAc;
                    largest = std::max(largest, best);
                }
            }
        }
    }
    // DC differences of two values within +-1024 stay within the coders'
    // 12 extra bits as well.
    EXPECT_LE(largestAc, 2047);
    EXPECT_LE(largestDc, 1024);
    // The search does reach the large values (about 1020 at quality 91).
    EXPECT_GT(largestAc, 900);
}

// Random blocks of each kind through every coder, several calls one after
// the other (the bit state and DC predictions handed on through the
// context), against EncodeBlock one block at a time with room reserved as
// the reference pass does; the same blocks kept as 16 bits through the
// backend's coder of kept blocks too, and in a whole sequential scan from
// the values its keepRow leaves for them.
TEST(FastPath, BlockCodersWriteTheReferenceBits) {
    const CoderCase cases[] = {
        {"sparse sequential", BlockKind::Sparse, 3, 0, 63, 1 << 16},
        {"sparse grey", BlockKind::Sparse, 1, 0, 63, 1 << 16},
        {"dense", BlockKind::Dense, 3, 0, 63, 1 << 16},
        {"extremes", BlockKind::Extremes, 3, 0, 63, 1 << 16},
        {"runs", BlockKind::Runs, 3, 0, 63, 1 << 16},
        {"0xFF bytes", BlockKind::AllOnesBits, 3, 0, 63, 1 << 16},
        {"ending on 63", BlockKind::EndOn63, 3, 0, 63, 1 << 16},
        {"empty blocks", BlockKind::Empty, 3, 0, 63, 1 << 16},
        {"longest symbols", BlockKind::LongSymbols, 3, 0, 63, 1 << 16},
        {"longest symbols, grey", BlockKind::LongSymbols, 1, 0, 63, 1 << 16},
        {"longest symbols, AC band", BlockKind::LongSymbols, 3, 1, 63, 1 << 16},
        {"DC only", BlockKind::Extremes, 3, 0, 0, 1 << 16},
        {"first AC band", BlockKind::Dense, 1, 1, 34, 1 << 16},
        {"last AC band", BlockKind::Runs, 3, 35, 63, 1 << 16},
        {"band of one", BlockKind::Dense, 3, 5, 5, 1 << 16},
        {"DC and a short band", BlockKind::Runs, 3, 0, 10, 1 << 16},
        {"whole AC band", BlockKind::EndOn63, 1, 1, 63, 1 << 16},
        {"growing buffer, dense", BlockKind::Dense, 3, 0, 63, zel::kMaxBlockBytes},
        {"growing buffer, 0xFF bytes", BlockKind::AllOnesBits, 1, 0, 63, 1},
    };
    constexpr std::uint32_t kCalls = 4, kBlocksPerCall = 60;
    for (const zel::Backend* backend : CoderBackends()) {
        const zel::BlockCoder* coder = backend->coder;
        for (const CoderCase& c : cases) {
            SCOPED_TRACE(std::string(backend->name) + ", " + c.name);
            std::mt19937 random(static_cast<std::uint32_t>(c.kind) * 131u + c.ss * 7u + c.se);
            zel::ScanState fast, kept, values, reference;
            zel::ScanScript script;
            zel::QuantTableSet quant;
            zel::HuffmanTableSet dc, ac;
            ASSERT_TRUE(zel::SetScanScript(c.components, 0, script, quant, dc, ac));
            script.scanSs[0] = c.ss;
            script.scanSe[0] = c.se;
            for (zel::ScanState* context : {&fast, &kept, &values, &reference}) {
                context->scanBuffer[0].Allocate(c.buffer, false);
                std::fill_n(context->scanBuffer[0].data(), c.buffer, std::uint8_t{0xEE});
                // A partial byte carried in, its unused bits clear, and DC
                // predictions left by earlier blocks.
                const int bits = static_cast<int>(c.kind) % 8;
                context->scanBitPos[0] = bits;
                context->scanBuffer[0].data()[0] =
                    static_cast<std::uint8_t>(bits == 0 ? 0 : (0xB5u << (8 - bits)) & 0xFF);
                context->lastDc = {17, -300, 2};
            }
            zel::BuildHuffmanTables(dc, ac);
            zel::CoderTables tables;
            zel::BuildCoderTables(dc, ac, tables);

            std::vector<std::int32_t> blocks(std::size_t{64} * kBlocksPerCall);
            std::vector<std::int16_t> blocks16(blocks.size());
            std::vector<std::uint64_t> masks(kBlocksPerCall);
            std::vector<std::uint32_t> order(kBlocksPerCall);
            std::uniform_int_distribution<std::int32_t> component(0, c.components - 1);
            for (std::uint32_t call = 0; call < kCalls; ++call) {
                for (std::uint32_t b = 0; b < kBlocksPerCall; ++b) {
                    std::int32_t* block = &blocks[std::size_t{64} * b];
                    FillBlock(c.kind, random, block);
                    masks[b] = 0;
                    for (int i = 0; i < 64; ++i) masks[b] |= std::uint64_t{block[i] != 0} << i;
                }
                // Blocks taken out of order, each of some component.
                for (std::uint32_t b = 0; b < kBlocksPerCall; ++b) {
                    order[b] = zel::ScanOrderEntry((b * 37u) % kBlocksPerCall, component(random));
                }
                for (std::uint32_t b = 0; b < kBlocksPerCall; ++b) {
                    zel::ReserveRoom(reference, 0);
                    zel::EncodeBlock(&blocks[std::size_t{64} * (order[b] >> 2)],
                                     static_cast<std::int32_t>(order[b] & 3), 0, reference,
                                     script, dc, ac);
                }
                const zel::ScanBlocks scan{blocks.data(), masks.data(), order.data(),
                                           kBlocksPerCall};
                coder->codeScanRow(scan, 0, fast, script, tables);
                std::vector<zel::ScanState*> coded{&fast};
                if (backend->kept != nullptr) {
                    std::copy(blocks.begin(), blocks.end(), blocks16.begin());
                    const zel::KeptScanBlocks scan16{blocks16.data(), masks.data(), order.data(),
                                                     kBlocksPerCall};
                    backend->kept->codeScanRow(scan16, 0, kept, script, tables);
                    coded.push_back(&kept);
                }
                if (backend->kept != nullptr && c.ss == 0 && c.se == 63) {
                    // A sequential scan coded from the values keepRow leaves,
                    // each block's in the order the blocks are coded in, and
                    // the DC coefficients by block.
                    std::vector<std::uint32_t> left(zel::kKeptValuesPerBlock * kBlocksPerCall);
                    std::vector<std::int16_t> dcs(kBlocksPerCall);
                    auto copies = std::make_unique<zel::SymbolCopies>();
                    const std::uint8_t first[1] = {0};
                    std::size_t written = 0;
                    for (std::uint32_t i = 0; i < kBlocksPerCall; ++i) {
                        const std::uint32_t b = order[i] >> 2;
                        const zel::RowToKeep one{&blocks[std::size_t{64} * b], &masks[b], 1, first, first, first, 1};
                        written += backend->kept->keepRow(one, nullptr, copies.get(), left.data() + written, &dcs[b]);
                    }
                    const zel::KeptScanBlocks firsts{dcs.data(), masks.data(), order.data(), kBlocksPerCall};
                    backend->kept->codeValuesRow(firsts, left.data(), 0, values, script, tables);
                    coded.push_back(&values);
                }
                const CoderState want = ScanStateOf(reference);
                for (const zel::ScanState* context : coded) {
                    SCOPED_TRACE(context == &kept ? "16-bit blocks" : context == &values ? "kept values" : "32-bit blocks");
                    const CoderState got = ScanStateOf(*context);
                    ASSERT_EQ(got.bytes.size(), want.bytes.size()) << "call " << call;
                    const auto mismatch = std::mismatch(got.bytes.begin(), got.bytes.end(),
                                                        want.bytes.begin());
                    ASSERT_TRUE(mismatch.first == got.bytes.end())
                        << "call " << call << ": first difference at byte "
                        << (mismatch.first - got.bytes.begin()) << " of " << want.bytes.size();
                    ASSERT_EQ(got.bitPos, want.bitPos) << "call " << call;
                    ASSERT_EQ(got.lastDc, want.lastDc) << "call " << call;
                }
            }
            if (c.kind == BlockKind::AllOnesBits) {
                // The case is meant to stuff: make sure it does.
                const CoderState state = ScanStateOf(reference);
                int stuffed = 0;
                for (std::size_t i = 0; i + 1 < state.bytes.size(); ++i) {
                    stuffed += state.bytes[i] == 0xFF && state.bytes[i + 1] == 0x00;
                }
                EXPECT_GT(stuffed, 100);
            }
        }
    }
}

// A row of random blocks of each kind through every backend's kept blocks'
// kernels: the 16-bit blocks are the blocks, and the symbol counts (by
// table: the DC differences to each component's block before, from the DC
// values a row before left, and the AC symbols, the ZRLs and EOBs apart)
// are those of a plain walk in zig-zag order with the reference coder's
// values and categories, in MCUs of one block (grey) and of six (4:2:0,
// the chroma blocks on table 1).
TEST(FastPath, KeptBlockKernelsKeepAndCountEveryBlock) {
    struct KeepCase {
        BlockKind kind;
        bool grey;
    };
    const KeepCase cases[] = {
        {BlockKind::Sparse, false}, {BlockKind::Dense, false},  {BlockKind::Extremes, true},
        {BlockKind::Extremes, false}, {BlockKind::Runs, false}, {BlockKind::EndOn63, false},
        {BlockKind::Empty, true},   {BlockKind::LongSymbols, false},
    };
    const std::vector<std::uint8_t> greyOf{0}, colourComponentOf{0, 0, 0, 0, 1, 2}, colourTableOf{0, 0, 0, 0, 1, 1};
    constexpr std::size_t kBlocks = 90;  // fifteen MCUs of six
    bool anyBackend = false;
    for (const zel::Backend* backend : zel::RunnableBackends()) {
        if (backend->kept == nullptr) continue;
        anyBackend = true;
        for (const KeepCase& c : cases) {
            SCOPED_TRACE(std::string(backend->name) + ", kind " + std::to_string(static_cast<int>(c.kind)) +
                         (c.grey ? ", grey" : ", 4:2:0"));
            const std::vector<std::uint8_t>& componentOf = c.grey ? greyOf : colourComponentOf;
            const std::vector<std::uint8_t>& tableOf = c.grey ? greyOf : colourTableOf;
            std::mt19937 random(static_cast<std::uint32_t>(c.kind) * 977u + (c.grey ? 1u : 0u));
            std::vector<std::int32_t> blocks(64 * kBlocks);
            std::vector<std::uint64_t> masks(kBlocks, 0);
            std::array<std::array<std::uint64_t, 256>, 2> want{};
            std::array<std::array<std::uint64_t, 16>, 2> wantDc{};
            const std::array<std::int32_t, 4> lastBefore{17, -300, 2, 0};
            std::array<std::int32_t, 4> lastDc = lastBefore;
            for (std::size_t b = 0; b < kBlocks; ++b) {
                std::int32_t* block = &blocks[64 * b];
                FillBlock(c.kind, random, block);
                for (int i = 0; i < 64; ++i) masks[b] |= std::uint64_t{block[i] != 0} << i;
                const std::size_t at = b % componentOf.size();
                const std::int32_t dc = zel::CodedValue(block[0], 0);
                ++wantDc[tableOf[at]][static_cast<std::size_t>(zel::MagnitudeCategory(dc - lastDc[componentOf[at]]))];
                lastDc[componentOf[at]] = dc;
                auto& counts = want[tableOf[at]];
                int run = 0;
                for (int k = 1; k < 64; ++k) {
                    const std::int32_t u = block[zel::kZigzag[static_cast<std::size_t>(k)]];
                    if (u == 0) {
                        ++run;
                        continue;
                    }
                    for (; run >= 16; run -= 16) ++counts[0xF0];
                    ++counts[static_cast<std::size_t>(run << 4 | zel::MagnitudeCategory(zel::CodedValue(u, 0)))];
                    run = 0;
                }
                if (run > 0) ++counts[0x00];
            }
            std::vector<std::int16_t> kept(blocks.size(), 0x5A5A);
            auto copies = std::make_unique<zel::SymbolCopies>();
            std::copy(lastBefore.begin(), lastBefore.end(), copies->lastDc);
            const zel::RowToKeep row{blocks.data(),     masks.data(),   kBlocks,
                                     componentOf.data(), tableOf.data(), tableOf.data(),
                                     static_cast<std::uint32_t>(componentOf.size())};
            backend->kept->keepRow(row, kept.data(), copies.get(), nullptr, nullptr);
            for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(kept[i], blocks[i]) << "coefficient " << i;
            std::array<std::array<std::uint64_t, 256>, 2> got{};
            std::array<std::array<std::uint64_t, 16>, 2> gotDc{};
            for (std::size_t t = 0; t < 2; ++t) {
                for (std::size_t v = 0; v < 16; ++v) {
                    gotDc[t][v] = copies->dc[t][0][v] + copies->dc[t][1][v] + copies->dc[t][2][v] + copies->dc[t][3][v];
                }
                for (std::size_t v = 0; v < 256; ++v) {
                    // Counted at category * 16 + run.
                    got[t][(v & 15) << 4 | v >> 4] +=
                        copies->of[t][0][v] + copies->of[t][1][v] + copies->of[t][2][v] + copies->of[t][3][v];
                }
                got[t][0xF0] += copies->zrl[t];
                got[t][0x00] += copies->eob[t];
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(gotDc, wantDc);
            EXPECT_TRUE(std::equal(lastDc.begin(), lastDc.end(), copies->lastDc));
            // Without counts the blocks are kept all the same.
            std::fill(kept.begin(), kept.end(), std::int16_t{0x5A5A});
            backend->kept->keepRow(row, kept.data(), nullptr, nullptr, nullptr);
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), blocks.begin()));
            // Leaving the values for the coding in place of the blocks counts
            // the same; each value is its symbol's table entry, extra bits and
            // ZRLs, the last of a block marked, and each block leaves its DC
            // coefficient.
            auto again = std::make_unique<zel::SymbolCopies>();
            std::copy(lastBefore.begin(), lastBefore.end(), again->lastDc);
            std::vector<std::uint32_t> values(zel::kKeptValuesPerBlock * kBlocks, 0xA5A5A5A5u);
            std::vector<std::int16_t> dcs(kBlocks, 0x5A5A);
            const std::size_t written =
                backend->kept->keepRow(row, nullptr, again.get(), values.data(), dcs.data());
            EXPECT_EQ(std::memcmp(again.get(), copies.get(), sizeof(zel::SymbolCopies)), 0);
            for (std::size_t b = 0; b < kBlocks; ++b) EXPECT_EQ(dcs[b], blocks[64 * b]) << "block " << b;
            std::vector<std::uint32_t> wantValues;
            for (std::size_t b = 0; b < kBlocks; ++b) {
                const std::size_t first = wantValues.size();
                std::uint32_t run = 0;
                for (std::size_t k = 1; k < 64; ++k) {
                    const std::int32_t u = blocks[64 * b + zel::kZigzag[k]];
                    if (u == 0) {
                        ++run;
                        continue;
                    }
                    const std::int32_t coded = zel::CodedValue(u, 0);
                    const auto size = static_cast<std::uint32_t>(zel::MagnitudeCategory(coded));
                    // A negative value's extra bits are those of one less.
                    const std::uint32_t extra = static_cast<std::uint32_t>(coded < 0 ? coded - 1 : coded) & ((1u << size) - 1u);
                    wantValues.push_back(extra | (size * 16 + (run & 15)) << 16 | (run >> 4) << 24);
                    run = 0;
                }
                if (wantValues.size() != first) wantValues.back() |= 1u << 26;
            }
            ASSERT_EQ(written, wantValues.size());
            EXPECT_TRUE(std::equal(wantValues.begin(), wantValues.end(), values.begin()));
        }
    }
    if (!anyBackend) GTEST_SKIP() << "no backend with kept blocks' kernels here";
}

}  // namespace
