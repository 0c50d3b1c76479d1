// zel_bench: encodes photographs in memory with ZelJpegEncoder, libjpeg-turbo
// (its default DCT and JDCT_IFAST) and stb_image_write, interleaving the
// encoders round-robin after a warm-up so that drift of the machine hits
// all of them alike, and prints per setting the median time, throughput,
// ratio to libjpeg-turbo, bytes, bits per pixel, PSNR (decoded by
// libjpeg-turbo), peak heap of each encode and a memcpy of the input as the
// floor.
//
// Our quality scale is finer than libjpeg's (our 75 quantizes about like its
// 92), so every image and setting is also paired with the libjpeg-turbo
// quality whose output size is nearest ours, found once by a search over
// 1 ... 100: that matched pair is the headline.
//
//   zel_bench [--corpus DIR] [--samples DIR] [--image FILE]... [--repeats N]
//             [--big SIDE] [--csv FILE] [--quick]
//
// --image replaces the default photographs (the two 2560 x 1600 corpus
// photos and the bundled astronaut); --big 0 leaves out the generated one,
// --big-only codes the generated one alone.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// libjpeg's header needs FILE and size_t first.
#include <jpeglib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
// Turns stb's own assertions into nothing; it has to be defined before the header below, which
// expands the macro in its implementation.
#define STBIW_ASSERT(x)
#include <stb/stb_image_write.h>

#include "ZelJpegEncoder.h"
#include "png_load.h"

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process goes through these, so
// the peak of live heap bytes during one encode is known exactly.
extern "C" {
// The C library's underlying allocators. The replacements below must call these names, because a
// call to malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Signed: the C library may free a block it allocated internally, which
// these counters never saw.
std::int64_t gLiveBytes = 0;
// Highest value gLiveBytes has reached since main last reset it, which it does just before each
// warm-up encode.
std::int64_t gPeakBytes = 0;
// Adds the block's usable size, which can be larger than the size asked for. Uncount asks for the
// same figure, so a block's two entries cancel out. The counters are plain variables without
// locking, so the figures assume that one thread allocates at a time.
inline void Count(void* p) {
    if (p == nullptr) return;
    gLiveBytes += static_cast<std::int64_t>(malloc_usable_size(p));
    if (gLiveBytes > gPeakBytes) gPeakBytes = gLiveBytes;
}
// Must run while the block is still allocated, as its usable size cannot be asked for afterwards.
inline void Uncount(void* p) {
    if (p != nullptr) gLiveBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    Count(p);
    return p;
}
void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    Count(p);
    return p;
}
void* realloc(void* old, size_t n) {
    // The old block is taken off the count first, since it may no longer exist once the call below
    // returns.
    Uncount(old);
    void* p = __libc_realloc(old, n);
    // A failed realloc leaves the old block allocated, so its bytes go back on the count. With n
    // == 0 a null result means that the block was released, and it stays uncounted.
    if (p == nullptr && n != 0) {
        Count(old);
        return nullptr;
    }
    Count(p);
    return p;
}
void free(void* p) {
    Uncount(p);
    __libc_free(p);
}
// The one counted path for aligned blocks: aligned_alloc and posix_memalign both come through
// here, so neither may count again.
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    Count(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    // posix_memalign reports failure through its return value, and *out is left untouched then.
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace {

// ---------------------------------------------------------------------------
// Images

struct Picture {
    std::string name;
    std::uint32_t width = 0, height = 0;
    // The master copy, three bytes per pixel without row padding. Complete derives the other two
    // layouts from it, so it must be filled first.
    std::vector<std::uint8_t> rgb;       // top-down RGB
    std::vector<std::uint8_t> grey;      // top-down luminance
    std::vector<std::uint8_t> bgrxUp;    // bottom-up BGRX
};

// Fixed-point luminance. The weights add up to 65536, so white stays white: 255 * 65536 + 32768,
// shifted right by 16, is 255. The 32768 rounds to nearest.
std::uint8_t Luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

// Fills grey and bgrxUp from rgb, so that each encoder gets its input layout ready made and no
// conversion falls inside a timed encode. Width, height and all of rgb must be set before the
// call.
void Complete(Picture& p) {
    const std::size_t n = std::size_t{p.width} * p.height;
    p.grey.resize(n);
    p.bgrxUp.resize(4 * n);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // Start of the mirrored row, counted in pixels: in a picture of 4 rows, y = 0 goes to row
        // 3 and y = 3 to row 0.
        const std::size_t up = std::size_t{p.height - 1 - y} * p.width;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::size_t i = std::size_t{y} * p.width + x;
            const std::uint8_t* s = &p.rgb[3 * i];
            p.grey[i] = Luma(s[0], s[1], s[2]);
            std::uint8_t* d = &p.bgrxUp[4 * (up + x)];
            // Blue comes first in BGRX; the fourth byte is filler and carries no picture data.
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0xFF;
        }
    }
}

// On failure the name and the derived layouts are not filled in, so the picture must not be used;
// main stops the run in that case.
bool LoadPng(const std::string& path, Picture& p) {
    if (!zel_bench::LoadPngRgb(path, p.width, p.height, p.rgb)) return false;
    p.name = zel_bench::FileName(path);
    Complete(p);
    return true;
}

// A photograph-like generated picture: smooth shading, edges, fine texture
// and noise, so that it codes like a photo rather than like a gradient.
Picture Generate(std::uint32_t side) {
    Picture p;
    p.name = "generated-" + std::to_string(side) + "x" + std::to_string(side);
    p.width = p.height = side;
    p.rgb.resize(std::size_t{side} * side * 3);
    // A fixed seed makes the picture depend on its side alone, so runs with the same side code the
    // same pixels.
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            // A linear congruential step that relies on unsigned wrap-around at 32 bits. The noise
            // below takes the top byte, since the low bits of such a generator repeat after short
            // periods.
            seed = seed * 1664525u + 1013904223u;
            const double fx = x / double(side), fy = y / double(side);
            // Swings between 0.15 and 0.85, and bends the waves along x with y.
            const double shade = 0.5 + 0.35 * std::sin(6.0 * fx + 2.0 * std::sin(5.0 * fy));
            const double texture = 0.08 * std::sin(x * 0.21) * std::cos(y * 0.17);
            // Integer division cuts the picture into cells of 97 x 131 pixels, and the cells whose
            // indices add up to a multiple of 5 are lighter. Pixel (96, 0) lies in cell sum 0 and
            // gains 0.15, its neighbour (97, 0) in cell sum 1 and gains nothing, which makes a
            // hard edge.
            const double edge = ((x / 97 + y / 131) % 5 == 0) ? 0.15 : 0.0;
            // The top byte, 0 ... 255, becomes about -0.071 ... +0.071.
            const double noise = (static_cast<int>(seed >> 24) - 128) / 1800.0;
            const double v = shade + texture + edge + noise;
            std::uint8_t* d = &p.rgb[(std::size_t{y} * side + x) * 3];
            // The sum v can reach about 1.15 and can drop just below 0, so the clamp is needed:
            // converting a double outside the range of the byte type is undefined.
            d[0] = static_cast<std::uint8_t>(std::clamp(255.0 * v, 0.0, 255.0));
            d[1] = static_cast<std::uint8_t>(std::clamp(255.0 * (v * 0.8 + 0.1 * fy), 0.0, 255.0));
            d[2] = static_cast<std::uint8_t>(std::clamp(255.0 * (1.0 - v * 0.7), 0.0, 255.0));
        }
    }
    Complete(p);
    return p;
}

// ---------------------------------------------------------------------------
// Settings and encoders

enum class Setting { A, B, C, D, E, F };
// Indexed by the Setting cast to int, so this list and the one below must keep the order of the
// enumeration.
const char* kSettingNames[] = {"a", "b", "c", "d", "e", "f"};
const char* kSettingText[] = {"RGB q75 4:2:0 baseline", "RGB q90 4:4:4",
                              "grey q75",               "RGB q75 4:2:0 progressive",
                              "(a) in strips of 16 rows", "BGRX bottom-up q75 4:2:0"};

// The quality on our own scale. MatchQuality finds the libjpeg-turbo quality that goes with it by
// size.
int OurQuality(Setting s) { return s == Setting::B ? 90 : 75; }
bool Grey(Setting s) { return s == Setting::C; }

// An encoder's result. The functions below return it with ok still false when they fail, and main
// ends the run on that.
struct Output {
    std::vector<std::uint8_t> bytes;
    bool ok = false;
};

// Runs one complete encode, from making the handle to copying the stream out. All of this lies
// inside the timed section, as the matching set-up and copy do for EncodeTurbo.
Output EncodeOurs(const Picture& p, Setting s) {
    Output out;
    const bool grey = Grey(s);
    const std::int32_t sampling = s == Setting::B ? ZelSampling444 : ZelSampling420;
    JpegHandle* h = ZelMallocJpeg(sampling, 8, grey ? 1 : 3, OurQuality(s),
                                  s == Setting::D ? ZelProgressionSpectral : ZelProgressionBaseline,
                                  p.width, p.height, 72, 72);
    if (h == nullptr) return out;
    SourceImage image{};
    image.bitsPerSample = 8;
    image.width = p.width;
    image.height = p.height;
    image.topDown = 1;
    if (grey) {
        image.pixels = p.grey.data();
        image.samplesPerPixel = 1;
        image.pixelFormat = ZelPixelGrey;
        image.rowStride = p.width;
    } else if (s == Setting::F) {
        image.pixels = p.bgrxUp.data();
        image.samplesPerPixel = 4;
        image.pixelFormat = ZelPixelBgrx;
        image.rowStride = 4 * p.width;
        // The pixel pointer still names the first row in memory, which here is the bottom row of
        // the picture; this flag tells the encoder so.
        image.topDown = 0;
    } else {
        image.pixels = p.rgb.data();
        image.samplesPerPixel = 3;
        image.pixelFormat = ZelPixelRgb;
        image.rowStride = 3 * p.width;
    }
    std::int32_t result = EncOk;
    // The strips go through one handle in order from the top, so the stream grows from call to
    // call. The first error ends the loop.
    if (s == Setting::E) {
        for (std::uint32_t row = 0; row < p.height && result == EncOk; row += 16) {
            // The copy keeps the height of the whole picture; only the start of the pixels and the
            // number of lines change from strip to strip.
            SourceImage strip = image;
            strip.pixels = image.pixels + std::size_t{row} * image.rowStride;
            // The last strip may be shorter: a height of 1610 gives 100 strips of 16 lines and one
            // of 10.
            strip.lines = std::min<std::uint32_t>(16, p.height - row);
            result = ZelJpegEncoderToStr(&strip, h, ModeStrips);
        }
    } else {
        image.lines = p.height;
        result = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
    }
    // A good result code is not enough: the handle must also have taken every line, which catches
    // a strip run that stopped early.
    if (result == EncOk && h->linesEncoded == p.height) {
        const std::int32_t n = h->bytesWritten;
        // The stream is read from the handle, so it has to be copied before the handle is released
        // below.
        out.bytes.assign(h->buffer, h->buffer + n);
        out.ok = true;
    }
    ZelFreeJpeg(h);
    return out;
}

// pub has to stay the first member: libjpeg only holds a pointer to it, and TurboErrorExit casts
// that pointer back to the whole struct to reach the jump buffer.
struct TurboError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process. The
// jump goes back to the setjmp of the function that made the call.
void TurboErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<TurboError*>(info->err)->jump, 1);
}

// Codes the picture with libjpeg-turbo in the same layout, sampling and scan type as the setting
// asks of our encoder. The argument fast only changes the DCT method.
Output EncodeTurbo(const Picture& p, Setting s, int quality, bool fast) {
    Output out;
    jpeg_compress_struct c;
    TurboError error;
    c.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = TurboErrorExit;
    // Starting with a null buffer makes jpeg_mem_dest allocate one and grow it as needed; the
    // caller then has to free it.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Reached a second time, with a non-zero value, when a libjpeg call below fails. The output is
    // then returned empty and not ok.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&c);
        std::free(mem);
        return out;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = p.width;
    c.image_height = p.height;
    const bool grey = Grey(s);
    const bool bgrx = s == Setting::F;
    c.input_components = grey ? 1 : (bgrx ? 4 : 3);
    c.in_color_space = grey ? JCS_GRAYSCALE : (bgrx ? JCS_EXT_BGRX : JCS_RGB);
    // Derives its defaults from in_color_space, so that must be set before. It also resets
    // quality, DCT method and sampling, so those have to come after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (fast) c.dct_method = JDCT_IFAST;
    if (!grey) {
        // Luma factors of 2 x 2 over the chroma's default 1 x 1 give 4:2:0; 1 x 1 for all
        // components gives 4:4:4.
        const int h = s == Setting::B ? 1 : 2;
        c.comp_info[0].h_samp_factor = h;
        c.comp_info[0].v_samp_factor = h;
    }
    if (s == Setting::D) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    const std::uint8_t* base = grey ? p.grey.data() : (bgrx ? p.bgrxUp.data() : p.rgb.data());
    const std::size_t stride = std::size_t{p.width} * c.input_components;
    JSAMPROW rows[16];
    // jpeg_write_scanlines advances next_scanline by the rows it took, which moves this loop on.
    // Up to 16 row pointers are handed over per call.
    while (c.next_scanline < c.image_height) {
        JDIMENSION n = 0;
        for (; n < 16 && c.next_scanline + n < c.image_height; ++n) {
            const std::size_t y = c.next_scanline + n;
            // For the bottom-up layout the rows are fetched in reverse, so the coded picture comes
            // out upright like the others.
            const std::size_t memoryRow = bgrx ? p.height - 1 - y : y;
            rows[n] = const_cast<JSAMPROW>(base + memoryRow * stride);
        }
        jpeg_write_scanlines(&c, rows, n);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The pointer and the size are final only after jpeg_finish_compress. The buffer outlives
    // jpeg_destroy_compress and is freed here.
    out.bytes.assign(mem, mem + size);
    out.ok = true;
    std::free(mem);
    return out;
}

// stb hands over the stream in many pieces, in order; each one is appended to the vector behind
// context.
void StbWrite(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Handles grey or top-down RGB input and ignores what else the setting asks for, so main leaves it
// out for settings D, E and F.
Output EncodeStb(const Picture& p, Setting s, int quality) {
    Output out;
    const bool grey = Grey(s);
    out.ok = stbi_write_jpg_to_func(StbWrite, &out.bytes, static_cast<int>(p.width),
                                    static_cast<int>(p.height), grey ? 1 : 3,
                                    grey ? p.grey.data() : p.rgb.data(), quality) != 0;
    return out;
}

// ---------------------------------------------------------------------------
// Quality of an output: PSNR against the source as libjpeg-turbo decodes it.

double Psnr(const Picture& p, Setting s, const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct d;
    TurboError error;
    d.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = TurboErrorExit;
    // A stream that cannot be decoded gives 0.0 dB instead of ending the run.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&d);
        return 0.0;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    const bool grey = Grey(s);
    // The output colour space can only be chosen between reading the header and starting the
    // decoder.
    d.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    const std::size_t stride = std::size_t{d.output_width} * d.output_components;
    std::vector<std::uint8_t> row(stride);
    const std::uint8_t* source = grey ? p.grey.data() : p.rgb.data();
    double sum = 0.0;
    while (d.output_scanline < d.output_height) {
        const std::size_t y = d.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        // The decoded row and the source row share one stride, which holds because the output has
        // the picture's width and the same number of components.
        const std::uint8_t* ref = source + y * stride;
        for (std::size_t i = 0; i < stride; ++i) {
            const double e = double(row[i]) - double(ref[i]);
            sum += e * e;
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    // Mean over samples, not pixels. A mean squared error of 6.5025 gives 65025 / 6.5025 = 10000,
    // that is 40 dB. An exact match would divide by zero, so 99 stands for it.
    const double mse = sum / (double(p.width) * p.height * (grey ? 1 : 3));
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// ---------------------------------------------------------------------------
// Timing

using Clock = std::chrono::steady_clock;

// One encoder at one quality for the current picture and setting. main fills it with positional
// initializers, so the order of the fields matters.
struct Entrant {
    std::string name;
    std::function<Output()> encode;
    std::vector<double> seconds;
    // The stream from the warm-up encode. Its size is the reference that every timed round must
    // reproduce.
    Output output;
    std::int64_t peakHeap = 0;
    double psnr = 0.0;
    int quality = 0;
};

// Takes a copy because it sorts. An even count averages the two middle values: 1, 2, 4, 8 gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The libjpeg-turbo quality whose output size is nearest `target`: sizes
// rise with quality, so a bisection finds the crossing and the nearer of the
// two neighbours wins.
int MatchQuality(const Picture& p, Setting s, std::size_t target) {
    // Each probe is a full encode, so the search runs once per picture and setting, outside the
    // timed rounds.
    auto size = [&](int q) { return EncodeTurbo(p, s, q, false).bytes.size(); };
    int lo = 1, hi = 100;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        // lo ends on the lowest quality whose size reaches the target, or on 100 if none does.
        if (size(mid) < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const std::size_t at = size(lo);
    if (lo > 1) {
        const std::size_t below = size(lo - 1);
        const auto gap = [target](std::size_t n) { return n > target ? n - target : target - n; };
        // With a target of 1000 bytes, 980 at quality 60 and 1030 at 61, lo is 61 and the gaps are
        // 20 and 30, so 60 is returned. A tie also goes to the lower quality.
        if (gap(below) <= gap(at)) return lo - 1;
    }
    return lo;
}

struct Row {
    std::string image, setting, encoder;
    int quality;
    double medianMs, mps, ratio;
    std::size_t bytes;
    double bpp, psnr;
    std::int64_t peakHeap;
};

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = "../shared/corpus";
    std::string samples = "samples";
    std::string csv;
    std::vector<std::string> only;
    bool bigOnly = false;
    int repeats = 15;
    std::uint32_t big = 8000;
    int bigRepeats = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument. At the end of the line it yields an empty text, which
        // atoi reads as 0: a trailing --big leaves out the generated picture, and a trailing
        // --repeats is raised to 1.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--corpus") {
            corpus = next();
        } else if (a == "--samples") {
            samples = next();
        } else if (a == "--repeats") {
            repeats = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--big") {
            big = static_cast<std::uint32_t>(std::atoi(next().c_str()));
        } else if (a == "--big-only") {
            bigOnly = true;
        } else if (a == "--image") {
            only.push_back(next());
        } else if (a == "--csv") {
            csv = next();
        } else if (a == "--quick") {
            // Options apply from left to right, so a --repeats or --big given after --quick still
            // wins.
            repeats = 3;
            bigRepeats = 1;
            big = 2000;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--corpus DIR] [--samples DIR] [--image FILE]... "
                         "[--repeats N] [--big SIDE] [--big-only] [--csv FILE] [--quick]\n",
                         argv[0]);
            return 2;
        }
    }

    std::vector<Picture> pictures;
    if (only.empty()) {
        only = {corpus + "/fallen-leaf-2560x1600.png", corpus + "/cups-2560x1600.png",
                samples + "/astronaut.png"};
    }
    // Comes after the defaults are filled in, or they would be loaded again; it also drops files
    // given with --image.
    if (bigOnly) only.clear();
    for (const std::string& path : only) {
        Picture p;
        if (!LoadPng(path, p)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        pictures.push_back(std::move(p));
    }
    if (big > 0) pictures.push_back(Generate(big));

    std::printf("ZelJpegEncoder benchmark: one thread, in memory, medians of interleaved runs\n");
    std::printf("libjpeg-turbo %d (libjpeg API %d), stb_image_write\n", LIBJPEG_TURBO_VERSION_NUMBER,
                JPEG_LIB_VERSION);
    std::vector<Row> rows;
    // Ratios to libjpeg-turbo (default DCT, matched size) per setting: on the
    // 2560 x 1600 photos, the targets' images, and on the others.
    std::map<Setting, std::vector<double>> matchedRatios;
    std::map<Setting, std::vector<double>> otherRatios;

    for (const Picture& p : pictures) {
        const double megapixels = double(p.width) * p.height / 1e6;
        // Multiplied in 64 bits so that large sides cannot overflow. A 2560 x 1600 picture has
        // about 4.1 million pixels and gets the full repeats; 8000 x 8000 has 64 million and gets
        // bigRepeats.
        const int n = p.width * std::uint64_t{p.height} > 20'000'000 ? bigRepeats : repeats;
        std::printf("\n== %s  %u x %u  (%.2f MP)\n", p.name.c_str(), p.width, p.height, megapixels);

        // memcpy of the input: the floor no encoder can go below.
        {
            std::vector<std::uint8_t> copy(p.rgb.size());
            std::vector<double> t;
            for (int i = 0; i < n + 2; ++i) {
                const auto t0 = Clock::now();
                std::memcpy(copy.data(), p.rgb.data(), p.rgb.size());
                const auto t1 = Clock::now();
                // The first two copies only warm up and are not recorded.
                if (i >= 2) t.push_back(std::chrono::duration<double>(t1 - t0).count());
                // Reading a copied byte puts the result to use, so that the copy is not dead code.
                if (copy[copy.size() / 2] != p.rgb[p.rgb.size() / 2]) return 1;
            }
            const double m = Median(t);
            std::printf("memcpy of the RGB input (%zu bytes): %.3f ms, %.0f MP/s\n", p.rgb.size(),
                        m * 1e3, megapixels / m);
        }

        for (Setting s : {Setting::A, Setting::B, Setting::C, Setting::D, Setting::E, Setting::F}) {
            // This extra encode supplies the size that MatchQuality aims for.
            const Output ours = EncodeOurs(p, s);
            if (!ours.ok) {
                std::fprintf(stderr, "our encoder failed on %s (%s)\n", p.name.c_str(),
                             kSettingNames[static_cast<int>(s)]);
                return 1;
            }
            const int same = OurQuality(s);
            const int matched = MatchQuality(p, s, ours.bytes.size());
            // The order is fixed: the ratios below take index 0 as our encoder, 1 as libjpeg-turbo
            // at the matched size and 2 as its fast DCT at the same quality.
            std::vector<Entrant> entrants;
            entrants.push_back({"ZelJpegEncoder", [&p, s] { return EncodeOurs(p, s); }, {}, {}, 0, 0, same});
            entrants.push_back({"libjpeg-turbo matched",
                                [&p, s, matched] { return EncodeTurbo(p, s, matched, false); }, {}, {}, 0, 0, matched});
            entrants.push_back({"libjpeg-turbo ifast matched",
                                [&p, s, matched] { return EncodeTurbo(p, s, matched, true); }, {}, {}, 0, 0, matched});
            entrants.push_back({"libjpeg-turbo same q",
                                [&p, s, same] { return EncodeTurbo(p, s, same, false); }, {}, {}, 0, 0, same});
            entrants.push_back({"libjpeg-turbo ifast same q",
                                [&p, s, same] { return EncodeTurbo(p, s, same, true); }, {}, {}, 0, 0, same});
            // stb codes baseline RGB or grey rows only, top-down.
            if (s != Setting::D && s != Setting::F && s != Setting::E) {
                entrants.push_back({"stb_image_write same q",
                                    [&p, s, same] { return EncodeStb(p, s, same); }, {}, {}, 0, 0, same});
            }

            // Warm-up, with the heap peak and the output of each encoder.
            for (Entrant& e : entrants) {
                // Heap already in use, such as the outputs of earlier entrants, is subtracted, so
                // the peak shows only what this encode added. That includes the output vector the
                // encode fills.
                const std::int64_t live = gLiveBytes;
                gPeakBytes = live;
                e.output = e.encode();
                e.peakHeap = gPeakBytes - live;
                if (!e.output.ok) {
                    std::fprintf(stderr, "%s failed\n", e.name.c_str());
                    return 1;
                }
                // Runs after the peak has been read, so the decoder's own heap does not enter it.
                e.psnr = Psnr(p, s, e.output.bytes);
            }
            // Round-robin: one encode of each in turn, n rounds.
            for (int round = 0; round < n; ++round) {
                for (Entrant& e : entrants) {
                    const auto t0 = Clock::now();
                    // The output is destroyed at the end of the loop body, after t1, so releasing
                    // it is not timed.
                    const Output o = e.encode();
                    const auto t1 = Clock::now();
                    if (o.bytes.size() != e.output.bytes.size()) return 1;
                    e.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
                }
            }

            const double turboMatched = Median(entrants[1].seconds);
            const double turboFastMatched = Median(entrants[2].seconds);
            std::printf("\n(%s) %s\n", kSettingNames[static_cast<int>(s)],
                        kSettingText[static_cast<int>(s)]);
            std::printf("  %-28s %4s %9s %8s %7s %7s %10s %6s %7s %10s\n", "encoder", "q",
                        "median ms", "MP/s", "ratio", "ratio-f", "bytes", "bpp", "PSNR", "peak heap");
            for (Entrant& e : entrants) {
                const double m = Median(e.seconds);
                // Above 1 the entrant is faster than libjpeg-turbo at the matched size: 12 ms
                // against 8 ms gives 1.5. The libjpeg-turbo matched row itself therefore shows
                // 1.00.
                const double ratio = turboMatched / m;
                const double ratioFast = turboFastMatched / m;
                // 1,024,000 bytes for the 4,096,000 pixels of a 2560 x 1600 picture are 2 bits per
                // pixel.
                const double bpp = 8.0 * e.output.bytes.size() / (double(p.width) * p.height);
                std::printf("  %-28s %4d %9.2f %8.1f %7.2f %7.2f %10zu %6.3f %7.2f %8.1fMB\n",
                            e.name.c_str(), e.quality, m * 1e3, megapixels / m, ratio, ratioFast,
                            e.output.bytes.size(), bpp, e.psnr, double(e.peakHeap) / 1048576.0);
                rows.push_back({p.name, kSettingNames[static_cast<int>(s)], e.name, e.quality,
                                m * 1e3, megapixels / m, ratio, e.output.bytes.size(), bpp, e.psnr,
                                e.peakHeap});
            }
            const double ratio = turboMatched / Median(entrants[0].seconds);
            if (p.width == 2560 && p.height == 1600) {
                matchedRatios[s].push_back(ratio);
            } else {
                otherRatios[s].push_back(ratio);
            }
        }
    }

    if (!csv.empty()) {
        if (std::FILE* f = std::fopen(csv.c_str(), "w")) {
            std::fprintf(f, "image,setting,encoder,quality,median_ms,mps,ratio_vs_turbo_matched,"
                            "bytes,bpp,psnr,peak_heap_bytes\n");
            for (const Row& r : rows) {
                std::fprintf(f, "%s,%s,%s,%d,%.4f,%.2f,%.4f,%zu,%.4f,%.3f,%lld\n", r.image.c_str(),
                             r.setting.c_str(), r.encoder.c_str(), r.quality, r.medianMs, r.mps,
                             r.ratio, r.bytes, r.bpp, r.psnr, static_cast<long long>(r.peakHeap));
            }
            std::fclose(f);
        }
    }

    // Without the 2560 x 1600 photos the summary covers the images given.
    if (matchedRatios.empty()) matchedRatios.swap(otherRatios);
    std::printf("\nratio of our throughput to libjpeg-turbo's (default DCT, matched size), "
                "per image:\n");
    for (const auto& [s, ratios] : matchedRatios) {
        std::printf("  (%s)", kSettingNames[static_cast<int>(s)]);
        for (double r : ratios) std::printf(" %.2f", r);
        std::printf("\n");
    }
    // The headline is the smaller ratio of the two photos.
    const std::vector<double>& a = matchedRatios[Setting::A];
    // Without pictures there is no ratio to take the minimum of, and 0.00 is printed.
    std::printf("ratio vs libjpeg-turbo (a, matched size): %.2f\n",
                a.empty() ? 0.0 : *std::min_element(a.begin(), a.end()));
    return 0;
}
