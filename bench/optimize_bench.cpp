// zel_optimize_bench: optimized Huffman tables (EncodeOptions::optimize_coding)
// against the default stream, against libjpeg-turbo re-coding that stream
// with optimized tables (what `jpegtran -optimize -copy all` does, with our
// optimized stream's scans for progressive streams, as `-scans` gives them)
// and against
// libjpeg-turbo encoding with optimized tables (`cjpeg -optimize`) at the
// quality whose size is nearest ours.
//
//   zel_optimize_bench [--rounds N] [--qualities] [--against LIB] IMAGE.png...
//
// Every encoder runs once per round, round after round, so that the load of
// the machine hits them alike; times are medians of the rounds, one thread.
// The in-process re-coding is checked against the jpegtran command's size
// once per case when the command is on the PATH. --qualities prints the
// table of our quality against libjpeg-turbo's at the same size instead.
// --against loads another build's libZelJpegOptimize shared library (a
// before of a change) and times its ZelJpegOptimizeEncode in the same
// rounds, its bytes checked against ours.
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <jpeglib.h>
#include "png_load.h"
#include "zel/jpeg_encoder.hpp"

namespace {

struct Picture {
    std::string name;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // Decides the number of coded components; rgb holds three bytes per pixel either way.
    bool grey = false;  // every pixel has R = G = B
};

bool Load(const std::string& path, Picture& p) {
    if (!zel_bench::LoadPngRgb(path, p.width, p.height, p.rgb)) return false;
    p.name = zel_bench::FileName(path);
    p.grey = true;
    // The loop condition tests p.grey, so the scan stops at the first coloured pixel.
    for (std::size_t i = 0; i < p.rgb.size() && p.grey; i += 3) p.grey = p.rgb[i] == p.rgb[i + 1] && p.rgb[i] == p.rgb[i + 2];
    return true;
}

// One case of the table. The quality is on our scale; libjpeg-turbo gets the one found by
// MatchQuality.
struct Setting {
    const char* name;
    int quality;
    bool s444;
    bool progressive;
};

// Takes the quality on its own rather than from the setting, since Qualities sweeps it while
// keeping one setting.
zel::EncodeOptions Options(const Picture& p, const Setting& s, int quality, bool optimize) {
    zel::EncodeOptions o;
    o.quality = quality;
    o.components = p.grey ? 1 : 3;
    o.sampling = s.s444 ? zel::Sampling::s444 : zel::Sampling::s420;
    o.progressive = s.progressive;
    o.optimize_coding = optimize;
    // One thread, so that the times compare with libjpeg-turbo's single-threaded encodes.
    o.threads = 1;
    return o;
}

// Ends the program on failure, so callers can use the result without checking it.
std::vector<std::uint8_t> Ours(const Picture& p, const Setting& s, int quality, bool optimize) {
    const zel::ImageView view{p.rgb.data(), p.width, p.height, p.width * 3, zel::PixelFormat::rgb};
    auto out = zel::encode(view, Options(p, s, quality, optimize));
    if (!out) {
        std::fprintf(stderr, "%s: %s\n", p.name.c_str(), out.error().message.c_str());
        std::exit(1);
    }
    return std::move(out.value());
}

// ZelJpegOptimizeEncode of another build, loaded beside ours.
struct OtherBuild {
    decltype(&ZelJpegOptimizeEncode) encode = nullptr;
    decltype(&ZelJpegOptimizeFree) release = nullptr;
};

// Succeeds only if both functions are found. The library stays loaded, because the pointers stored
// in other lead into it. RTLD_LOCAL keeps its symbols from being offered to libraries loaded
// later.
bool LoadOther(const char* path, OtherBuild& other) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    other.encode = reinterpret_cast<decltype(other.encode)>(dlsym(library, "ZelJpegOptimizeEncode"));
    other.release = reinterpret_cast<decltype(other.release)>(dlsym(library, "ZelJpegOptimizeFree"));
    return other.encode != nullptr && other.release != nullptr;
}

// The handle and the image description are made with this program's own headers and library, and
// only the encode runs in the other build. Both builds therefore have to agree on the layout of
// JpegHandle and SourceImage.
std::vector<std::uint8_t> Other(const OtherBuild& other, const Picture& p, const Setting& s) {
    // The same options as Ours with optimized tables, so that the two streams can be compared byte
    // for byte.
    const zel::EncodeOptions o = Options(p, s, s.quality, true);
    JpegHandle* h = ZelMallocJpeg(static_cast<std::int32_t>(o.sampling), 8, o.components, o.quality,
                                  o.progressive ? ZelProgressionSpectral : ZelProgressionBaseline, p.width,
                                  p.height, o.x_dpi, o.y_dpi);
    SourceImage image{};
    image.pixels = p.rgb.data();
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = p.width;
    image.height = image.lines = p.height;
    image.rowStride = p.width * 3;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    const std::int32_t result = h == nullptr ? 0 : other.encode(&image, h, &out, &size);
    ZelFreeJpeg(h);
    if (result != ZelOptimizeOk) {
        std::fprintf(stderr, "%s: the other build's encode gives %d\n", p.name.c_str(), static_cast<int>(result));
        std::exit(1);
    }
    // Copied first, then given back to the build that produced it, through that build's own
    // release function.
    std::vector<std::uint8_t> bytes(out, out + size);
    other.release(out);
    return bytes;
}

// The cast in ErrorExit works only while pub is the first member.
struct TurboError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
void ErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<TurboError*>(info->err)->jump, 1); }

// The scans of a stream (its SOS segments), as libjpeg-turbo takes a script.
std::vector<jpeg_scan_info> ScriptOf(const std::vector<std::uint8_t>& s) {
    std::vector<jpeg_scan_info> scans;
    // Filled from the frame header, which comes before the first scan in a stream; the scans then
    // look their components up here.
    std::vector<int> ids;  // component identifiers in frame order
    // Starts behind the two bytes of the start marker. Each step needs four readable bytes: the
    // marker and its segment length.
    for (std::size_t at = 2; at + 4 <= s.size() && s[at] == 0xFF;) {
        const int marker = s[at + 1];
        if (marker == 0xD9) break;
        // Big-endian, and counting its own two bytes but not the marker. Bytes 0x00 0x11 mean 17,
        // so the next segment starts 19 bytes further on.
        const std::size_t length = std::size_t{s[at + 2]} << 8 | s[at + 3];
        // Baseline or progressive frame header: the component count is at offset 9, followed by
        // three bytes per component, the identifier first.
        if (marker == 0xC0 || marker == 0xC2) {
            for (int c = 0; c < s[at + 9]; ++c) ids.push_back(s[at + 10 + 3 * std::size_t(c)]);
        }
        if (marker == 0xDA) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = s[at + 4];
            for (int c = 0; c < scan.comps_in_scan; ++c) {
                const int id = s[at + 5 + 2 * std::size_t(c)];
                // libjpeg wants the position in the frame, not the identifier: with identifiers 1,
                // 2, 3 the component 3 becomes index 2.
                scan.component_index[c] = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
            }
            // Behind the two bytes per component come the first and last coefficient of the band
            // and one byte with both approximation positions. With three components that is offset
            // 11; a last byte of 0x21 gives Ah = 2 and Al = 1.
            const std::size_t band = at + 5 + 2 * std::size_t(scan.comps_in_scan);
            scan.Ss = s[band];
            scan.Se = s[band + 1];
            scan.Ah = s[band + 2] >> 4;
            scan.Al = s[band + 2] & 15;
            scans.push_back(scan);
            // Steps over the scan header only. The coded data behind it has no length, so the loop
            // below searches for the next marker; 0xFF followed by 0 is a stuffed data byte and
            // does not end the search.
            at += 2 + length;
            while (at + 1 < s.size() && !(s[at] == 0xFF && s[at + 1] != 0)) ++at;
            continue;
        }
        at += 2 + length;
    }
    return scans;
}

// libjpeg-turbo re-coding a stream's coefficients with optimized tables,
// every marker copied, as jpegtran -optimize -copy all; with `script`, in
// those scans (-scans).
std::vector<std::uint8_t> Transcode(const std::vector<std::uint8_t>& in, const std::vector<jpeg_scan_info>* script) {
    jpeg_decompress_struct d;
    jpeg_compress_struct c;
    TurboError error;
    // Both objects share one error handler, so the single setjmp below covers reading and writing.
    d.err = c.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = ErrorExit;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump)) {
        std::fprintf(stderr, "libjpeg-turbo refused a stream\n");
        std::exit(1);
    }
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_mem_src(&d, in.data(), static_cast<unsigned long>(in.size()));
    // Markers are kept only if this is asked for before the header is read; 0xFFFF keeps them at
    // full length.
    jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&d, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    // Delivers the quantized coefficients without an inverse DCT, so the re-coding changes the
    // entropy coding and loses no picture data.
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);
    jpeg_mem_dest(&c, &mem, &size);
    // Takes over size, sampling and quantization tables and resets the other parameters to
    // defaults, so the optimize flag and the scan script must be set after it.
    jpeg_copy_critical_parameters(&d, &c);
    c.optimize_coding = TRUE;
    if (script != nullptr) {
        // Only the pointer is handed over, so the script has to live until the compression is
        // finished. Without a script the stream is written as sequential.
        c.scan_info = script->data();
        c.num_scans = static_cast<int>(script->size());
    }
    // Markers may only be written after this call and before the first data. The coefficients
    // themselves are coded in jpeg_finish_compress, which is why the decompressor that owns them
    // is finished later.
    jpeg_write_coefficients(&c, coefficients);
    for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
        // The compressor writes a JFIF header of its own, so a copied one would appear twice. The
        // five bytes compared include the terminating zero.
        if (m->marker == JPEG_APP0 && m->data_length >= 5 && std::memcmp(m->data, "JFIF", 5) == 0) continue;
        jpeg_write_marker(&c, m->marker, m->data, m->data_length);
    }
    jpeg_finish_compress(&c);
    jpeg_finish_decompress(&d);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    std::vector<std::uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

// libjpeg-turbo encoding with optimized tables, as cjpeg -optimize
// (-progressive: its own progressive script).
std::vector<std::uint8_t> Turbo(const Picture& p, const Setting& s, int quality) {
    jpeg_compress_struct c;
    TurboError error;
    c.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = ErrorExit;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump)) std::exit(1);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = p.width;
    c.image_height = p.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // Grey pictures are still fed as RGB, but only luminance is coded, which matches the single
    // component that Options asks of our encoder. It follows jpeg_set_defaults, which would choose
    // a colour format again.
    if (p.grey) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    jpeg_set_quality(&c, quality, TRUE);
    // libjpeg-turbo then gathers symbol statistics before it writes the data, and this extra work
    // is part of its measured time.
    c.optimize_coding = TRUE;
    if (!p.grey) {
        c.comp_info[0].h_samp_factor = s.s444 ? 1 : 2;
        c.comp_info[0].v_samp_factor = s.s444 ? 1 : 2;
    }
    // The script depends on the colour space, so it is built after that has been settled.
    if (s.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(p.rgb.data() + std::size_t{c.next_scanline} * p.width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<std::uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

// The libjpeg-turbo quality whose optimized size is nearest `target`.
int MatchQuality(const Picture& p, const Setting& s, std::size_t target) {
    // The best probe so far is remembered, so no second look at the neighbours of the crossing is
    // needed. The range 1 ... 100 takes at most seven encodes.
    int best = 1;
    std::size_t gap = SIZE_MAX;
    int lo = 1, hi = 100;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const std::size_t n = Turbo(p, s, mid).size();
        const std::size_t g = n > target ? n - target : target - n;
        // A strict comparison, so on a tie the quality probed first stays.
        if (g < gap) gap = g, best = mid;
        if (n < target) lo = mid + 1; else hi = mid - 1;
    }
    return best;
}

// The jpegtran command's size for the same job, or 0 without the command.
std::size_t CommandSize(const std::vector<std::uint8_t>& in, const std::vector<jpeg_scan_info>* script) {
    const char* src = "/tmp/zel_optimize_bench_in.jpg";
    const char* scans = "/tmp/zel_optimize_bench_scans.txt";
    if (std::FILE* f = std::fopen(src, "wb")) {
        std::fwrite(in.data(), 1, in.size(), f);
        std::fclose(f);
    }
    std::string command = "jpegtran -optimize -copy all ";
    if (script != nullptr) {
        if (std::FILE* f = std::fopen(scans, "w")) {
            for (const jpeg_scan_info& scan : *script) {
                // Writes one line per scan in the script syntax of jpegtran: components 0, 1 and 2
                // with Ss = Se = 0, Ah = 0 and Al = 1 become "0,1,2: 0-0, 0, 1;".
                for (int c = 0; c < scan.comps_in_scan; ++c) std::fprintf(f, "%s%d", c ? "," : "", scan.component_index[c]);
                std::fprintf(f, ": %d-%d, %d, %d;\n", scan.Ss, scan.Se, scan.Ah, scan.Al);
            }
            std::fclose(f);
        }
        command += std::string("-scans ") + scans + " ";
    }
    // If the command is missing, its error text is discarded and wc counts 0 bytes, which is the
    // value main takes as no result to compare.
    command += std::string(src) + " 2>/dev/null | wc -c";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    unsigned long n = 0;
    if (std::fscanf(pipe, "%lu", &n) != 1) n = 0;
    pclose(pipe);
    std::remove(src);
    std::remove(scans);
    return n;
}

template <class F>
double Ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Needs at least one value, which main ensures by raising the number of rounds to 1 or more. It
// sorts its own copy.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Compares sizes only, so nothing is timed or repeated. A default stream of 100,000 bytes and an
// optimized one of 93,000 print as 7.0 % saved.
void Qualities(const std::vector<Picture>& pictures) {
    const Setting s{"4:2:0 baseline", 75, false, false};
    std::printf("| image | our quality | default bytes | optimized bytes | saved | libjpeg-turbo -optimize quality at that size |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Picture& p : pictures) {
        for (const int q : {50, 75, 90, 95}) {
            const std::size_t plain = Ours(p, s, q, false).size();
            const std::size_t optimized = Ours(p, s, q, true).size();
            std::printf("| %s | %d | %zu | %zu | %.1f %% | %d |\n", p.name.c_str(), q, plain, optimized,
                        100.0 * (1.0 - double(optimized) / double(plain)), MatchQuality(p, s, optimized));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 11;
    bool qualities = false;
    OtherBuild other;
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Without a value behind it, the option falls through to the last branch and is treated as
        // the name of an image.
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--against" && i + 1 < argc) {
            if (!LoadOther(argv[++i], other)) {
                std::fprintf(stderr, "cannot load ZelJpegOptimizeEncode from %s\n", argv[i]);
                return 1;
            }
        } else if (arg == "--qualities") {
            qualities = true;
        } else {
            Picture p;
            if (!Load(arg, p)) {
                std::fprintf(stderr, "cannot read %s\n", arg.c_str());
                return 1;
            }
            pictures.push_back(std::move(p));
        }
    }
    // Checked after all arguments are read, so images named behind --qualities are included.
    if (qualities) {
        Qualities(pictures);
        return 0;
    }
    const Setting settings[] = {{"q75 4:2:0 baseline", 75, false, false},
                                {"q75 4:2:0 progressive", 75, false, true},
                                {"q90 4:4:4 baseline", 90, true, false}};
    // The header, the rule below it and the row printed in the loop must keep the same columns;
    // the last two exist only with --against.
    std::printf("| image | setting | default | optimized | saved | re-coded by libjpeg-turbo (jpegtran) | ours vs it |"
                " default ms | optimized ms | optimized / default | default + re-coding ms | that / default | libjpeg-turbo re-code ms |"
                " cjpeg -optimize q | its bytes | its ms | our throughput / its |%s\n",
                other.encode != nullptr ? " other build's optimized ms | that / default |" : "");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|%s\n",
                other.encode != nullptr ? "---|---|" : "");
    for (const Picture& p : pictures) {
        for (const Setting& s : settings) {
            if (p.grey && s.s444) continue;  // the same grey stream as 4:2:0
            const std::vector<std::uint8_t> plain = Ours(p, s, s.quality, false);
            const std::vector<std::uint8_t> optimized = Ours(p, s, s.quality, true);
            // The same scans as our optimized stream (a progressive one is
            // cut into bands of its own).
            const std::vector<jpeg_scan_info> script = ScriptOf(optimized);
            // Baseline streams need no script, as the re-coder writes a sequential stream by
            // default.
            const std::vector<jpeg_scan_info>* scans = s.progressive ? &script : nullptr;
            const std::vector<std::uint8_t> recoded = Transcode(plain, scans);
            const std::size_t command = CommandSize(plain, scans);
            // A difference is only reported and the run goes on; 0 means there was no command to
            // check against.
            if (command != 0 && command != recoded.size()) {
                std::fprintf(stderr, "%s %s: jpegtran gives %zu bytes, the in-process re-coding %zu\n",
                             p.name.c_str(), s.name, command, recoded.size());
            }
            // Aims at our optimized size, not the default one, since libjpeg-turbo uses optimized
            // tables here as well.
            const int turboQuality = MatchQuality(p, s, optimized.size());
            const std::size_t turboBytes = Turbo(p, s, turboQuality).size();
            // Checked once before the timing, so that the times in the row can be read knowing
            // whether both builds produce the same bytes.
            if (other.encode != nullptr && Other(other, p, s) != optimized) {
                std::fprintf(stderr, "%s %s: the other build's optimized stream differs\n", p.name.c_str(), s.name);
            }
            std::vector<double> tPlain, tOptimized, tOurRecode, tRecode, tTurbo, tOther;
            for (int r = 0; r < rounds; ++r) {
                tPlain.push_back(Ms([&] { Ours(p, s, s.quality, false); }));
                tOptimized.push_back(Ms([&] { Ours(p, s, s.quality, true); }));
                // The optimized stream as the re-coder makes it: the default
                // encode, then its stream coded again.
                tOurRecode.push_back(Ms([&] {
                    const std::vector<std::uint8_t> stream = Ours(p, s, s.quality, false);
                    std::vector<std::uint8_t> again;
                    zel::optimize_stream(stream.data(), stream.size(), again);
                }));
                // The re-coding alone, starting from the stream made above, whereas tOurRecode
                // includes the default encode that produces its input.
                tRecode.push_back(Ms([&] { Transcode(plain, scans); }));
                tTurbo.push_back(Ms([&] { Turbo(p, s, turboQuality); }));
                if (other.encode != nullptr) tOther.push_back(Ms([&] { Other(other, p, s); }));
            }
            const double mp = Median(tPlain), mo = Median(tOptimized), mr = Median(tRecode), mt = Median(tTurbo);
            // In the row below, a negative percentage against the re-coded size means that our
            // stream is smaller. The last ratio is libjpeg-turbo's time over our optimized time,
            // so 12 ms against 8 ms prints 1.50.
            const double mor = Median(tOurRecode);
            // Throughput at matched size: pixels per time, so the ratio of
            // times when the sizes match (and the sizes are printed).
            std::printf("| %s | %s | %zu | %zu | %.1f %% | %zu | %+.2f %% | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %d | %zu | %.2f | %.2f |",
                        p.name.c_str(), p.grey ? (s.progressive ? "q75 grey progressive" : "q75 grey baseline") : s.name,
                        plain.size(), optimized.size(), 100.0 * (1.0 - double(optimized.size()) / double(plain.size())),
                        recoded.size(), 100.0 * (double(optimized.size()) / double(recoded.size()) - 1.0), mp, mo,
                        mo / mp, mor, mor / mp, mr, turboQuality, turboBytes, mt, mt / mo);
            // The second figure is relative to our default encode, like the other ratios to
            // default in the row, not to our optimized one.
            if (other.encode != nullptr) std::printf(" %.2f | %.2f |", Median(tOther), Median(tOther) / mp);
            std::printf("\n");
            // Shows each finished row at once, even when the output goes to a pipe or a file.
            std::fflush(stdout);
        }
    }
    return 0;
}
