// Huge images and the size limits.
//
//   zel_huge image WIDTH HEIGHT COMPONENTS PATH [STRIP_ROWS] [BUFFER_BYTES]
//       encodes a generated picture strip by strip straight to PATH with
//       ZelJpegEncoderToFile and ModeStrips, then decodes PATH back in
//       strips with libjpeg-turbo and compares every strip with the
//       picture. Prints the peak resident set of each phase; the encoder's
//       must stay near the caller's strip, the line store and the output
//       buffer, not the image.
//   zel_huge limits
//       height 65535 and width 65535 are encoded and read back; width 65536
//       is refused and leaves the handle as it was.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "ZelJpegEncoder.h"
#include "process_stats.h"

#if defined(ZEL_HAVE_STB)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#endif

namespace {

// The picture: triangle waves across the image, steep in y so that a strip
// put at the wrong rows shows at once, and without jumps so that halved
// chroma still matches it closely.
inline std::uint8_t Triangle(std::uint32_t v) {
    // One period is 510 steps: phases 0 to 254 rise from 0 to 254, then 255 to 509 fall from 254
    // to 0. Both ends are held for two steps and 255 never occurs.
    const std::uint32_t phase = v % 510;
    return static_cast<std::uint8_t>(phase < 255 ? phase : 509 - phase);
}

// The value depends only on the absolute position, so the encode and decode phases can each
// generate the same picture without keeping it. Going down one row moves channel 0 by 3 levels, so
// a strip 16 rows out of place is off by 48 on most pixels. A grey picture uses channel 0 alone.
inline std::uint8_t Sample(std::uint32_t x, std::uint32_t y, int channel) {
    switch (channel) {
        case 0: return Triangle(x / 2 + 3 * y);
        case 1: return Triangle(3 * x / 2 + y);
        default: return Triangle((x + y) / 4);
    }
}

void FillRows(std::vector<std::uint8_t>& rows, std::uint32_t width, std::uint32_t firstRow,
              std::uint32_t count, int components) {
    // Rows are packed without padding from the start of the vector, whatever firstRow is. The
    // vector is not resized here: it must already hold width * count * components bytes.
    std::size_t at = 0;
    for (std::uint32_t y = firstRow; y < firstRow + count; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) rows[at++] = Sample(x, y, c);
        }
    }
}

// Lets the peak resident set start again from the current one.
void ResetPeak() {
    // Writing 5 to this Linux file resets the peak resident set of the process. Where it cannot be
    // opened the peak simply keeps counting from earlier phases, which affects the printed figures
    // but not the verdict.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double Mb(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

struct DecodeErrors {
    // Must stay the first member: the library only knows the address of this part, and
    // OnDecodeError casts it back to the whole struct to reach the jump buffer.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process. This
// one prints the message and jumps back into DecodeAndCompare, which cleans up and reports
// failure.
void OnDecodeError(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    std::fprintf(stderr, "libjpeg-turbo: %s\n", message);
    std::longjmp(reinterpret_cast<DecodeErrors*>(info->err)->jump, 1);
}

// Reads path back `stripRows` rows at a time and compares each strip with
// the picture; fails when a strip's PSNR falls below minPsnr.
bool DecodeAndCompare(const std::string& path, std::uint32_t width, std::uint32_t height,
                      int components, std::uint32_t stripRows, double minPsnr) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    jpeg_decompress_struct info;
    DecodeErrors errors;
    // Fills in the default handlers first; the next line then replaces only error_exit, so it has
    // to come after.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnDecodeError;
    jpeg_create_decompress(&info);
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> expected;
    // Zero on the direct call; a jump from OnDecodeError comes back here with 1, and both the
    // decoder and the file are released before the failure is returned.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output fields are valid only once decompression has started. A wrong size skips the loop
    // below, since its rows would not fit the buffers or match the picture.
    bool ok = info.output_width == width && info.output_height == height &&
              info.output_components == components;
    if (!ok) std::fprintf(stderr, "decoded frame has the wrong size\n");
    const std::size_t stride = std::size_t{width} * components;
    rows.resize(stride * stripRows);
    expected.resize(stride * stripRows);
    // Above any PSNR the loop can produce, so the first strip always replaces it.
    double worst = 1e9;
    std::uint32_t worstStrip = 0;
    double totalSquared = 0;
    while (ok && info.output_scanline < info.output_height) {
        const std::uint32_t first = info.output_scanline;
        // The last strip may be shorter: height 100 in strips of 64 gives 64 and then 36 rows.
        const std::uint32_t count = std::min(stripRows, height - first);
        for (std::uint32_t r = 0; r < count;) {
            JSAMPROW row = rows.data() + r * stride;
            // Advances by the number of rows the decoder reports, which also moves output_scanline
            // on and so ends the outer loop.
            r += jpeg_read_scanlines(&info, &row, 1);
        }
        FillRows(expected, width, first, count, components);
        double squared = 0;
        for (std::size_t i = 0; i < stride * count; ++i) {
            const double d = static_cast<double>(rows[i]) - static_cast<double>(expected[i]);
            squared += d * d;
        }
        totalSquared += squared;
        const double mse = squared / static_cast<double>(stride * count);
        // Identical strips have no error to divide by, so they count as 99 dB.
        const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        if (psnr < worst) {
            worst = psnr;
            worstStrip = first / stripRows;
        }
    }
    // Finishing is only allowed after every row has been read; otherwise libjpeg raises an error.
    // Destroying the decoder works in either state.
    if (ok) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    // The squared errors of all strips are pooled before the logarithm is taken; averaging the
    // strips' dB values would give a different figure.
    const double mse = totalSquared / (static_cast<double>(stride) * height);
    std::printf("decode: %u strips of %u rows, PSNR whole %.2f dB, worst strip %u at %.2f dB\n",
                (height + stripRows - 1) / stripRows, stripRows,
                mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse), worstStrip, worst);
    // The verdict rests on the worst strip, not on the whole: one misplaced strip among a thousand
    // would hardly move the overall PSNR.
    if (worst < minPsnr) {
        std::fprintf(stderr, "strip %u differs from the picture (%.2f dB < %.2f dB)\n", worstStrip,
                     worst, minPsnr);
        ok = false;
    }
    return ok;
}

int EncodeImage(std::uint32_t width, std::uint32_t height, int components, const std::string& path,
                std::uint32_t stripRows, std::uint32_t bufferBytes) {
    // Taken before anything is allocated, as the base line for the peak printed later.
    const std::uint64_t rssStart = zelstress::RssKb();
    ResetPeak();
    JpegHandle* handle = ZelMallocJpeg(components == 3 ? ZelSampling420 : ZelSampling444, 8,
                                       components, 90, ZelProgressionBaseline, width, height, 300,
                                       300);
    if (handle == nullptr) return 1;
    // ZelMallocStream receives nothing but the handle, so the wanted size has to be stored there
    // first.
    handle->bufferSize = bufferBytes;
    if (ZelMallocStream(handle) == nullptr) {
        std::fprintf(stderr, "no output buffer of %u bytes\n", bufferBytes);
        ZelFreeJpeg(handle);
        return 1;
    }
    const std::size_t stride = std::size_t{width} * components;
    // One strip's worth of memory is refilled for every call, so the caller's share does not grow
    // with the height.
    std::vector<std::uint8_t> strip(stride * stripRows);
    int status = 0;
    for (std::uint32_t row = 0; row < height && status == 0; row += stripRows) {
        const std::uint32_t count = std::min(stripRows, height - row);
        FillRows(strip, width, row, count, components);
        // Width and height describe the whole image in every call, while lines counts just the
        // rows of this strip. Fields not set below stay zero.
        SourceImage image{};
        image.pixels = strip.data();
        image.samplesPerPixel = static_cast<std::uint32_t>(components);
        image.bitsPerSample = 8;
        image.pixelFormat = components == 3 ? ZelPixelRgb : ZelPixelGrey;
        image.topDown = 1;
        image.width = width;
        image.height = height;
        image.lines = count;
        image.rowStride = static_cast<std::uint32_t>(stride);
        // Strips go in from top to bottom with the same handle and path, because the handle
        // carries the image's progress from call to call. The first failure ends the loop.
        const std::int32_t result = ZelJpegEncoderToFile(&image, path.c_str(), handle, ModeStrips);
        if (result != EncOk) {
            std::fprintf(stderr, "strip at row %u: result %d\n", row, static_cast<int>(result));
            status = 1;
        }
    }
    // Both values are read before the handle is freed, since they live in it.
    const std::uint32_t encoded = handle->linesEncoded;
    const std::uint32_t capacity = handle->storeCapacity;
    ZelFreeJpeg(handle);
    // Catches an encoder that accepted every strip but did not code all the rows.
    if (status == 0 && encoded != height) {
        std::fprintf(stderr, "only %u of %u rows encoded\n", encoded, height);
        status = 1;
    }
    // The peak is a high-water mark, so reading it after the handle is freed still covers the
    // encoding. It has to be read before the next ResetPeak.
    const std::uint64_t encodePeak = zelstress::PeakRssKb();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // Stays -1 if the file cannot be opened. The size is only printed; DecodeAndCompare opens the
    // path itself and fails there.
    long fileBytes = -1;
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
        fileBytes = std::ftell(f);
        std::fclose(f);
    }
    const double storeMb = static_cast<double>(stride) * capacity / (1024.0 * 1024.0);
    std::printf("image %u x %u, %d component(s): %.1f MB of pixels, file %.1f MB\n", width, height,
                components, static_cast<double>(stride) * height / (1024.0 * 1024.0),
                static_cast<double>(fileBytes) / (1024.0 * 1024.0));
    std::printf("encode: strips of %u rows (%.1f MB), line store %u rows (%.1f MB), "
                "output buffer %.1f MB\n",
                stripRows, static_cast<double>(strip.size()) / (1024.0 * 1024.0), capacity, storeMb,
                bufferBytes / (1024.0 * 1024.0));
    std::printf("encode: resident set before %.1f MB, peak %.1f MB\n", Mb(rssStart), Mb(encodePeak));
    if (status != 0) return status;

    // Clearing keeps the capacity, so shrink_to_fit asks for the memory back before the peak is
    // reset; otherwise the encoder's strip would count towards the decode phase.
    strip.clear();
    strip.shrink_to_fit();
    ResetPeak();
    // 35 dB allows a mean squared error of about 20.6 in a strip.
    const bool same = DecodeAndCompare(path, width, height, components, stripRows, 35.0);
    std::printf("decode: peak resident set %.1f MB\n", Mb(zelstress::PeakRssKb()));
    return same ? 0 : 1;
}

// Frame size stated in a stream's SOF0 marker; false when there is none.
bool FrameSize(const std::vector<std::uint8_t>& s, std::uint32_t& width, std::uint32_t& height) {
    // Starts behind the two SOI bytes and steps from segment to segment, so table bytes that look
    // like a marker are not taken for one. The bound covers the furthest byte read, i + 8.
    for (std::size_t i = 2; i + 9 < s.size();) {
        if (s[i] != 0xFF) return false;
        const std::uint8_t marker = s[i + 1];
        const std::size_t length = (std::size_t{s[i + 2]} << 8) | s[i + 3];
        if (marker == 0xC0) {
            // The frame header holds one precision byte after the length, then the height and then
            // the width, both big-endian: FF FF is 65535.
            height = (std::uint32_t{s[i + 5]} << 8) | s[i + 6];
            width = (std::uint32_t{s[i + 7]} << 8) | s[i + 8];
            return true;
        }
        // The length counts its own two bytes but not the marker: a segment of length 16 at 2 is
        // followed by one at 20.
        i += 2 + length;
    }
    return false;
}

// Encodes a grey width x height picture in one call; checks the frame and,
// where stb_image is at hand, the decoded content (libjpeg-turbo refuses
// frames over 65500 pixels).
bool LimitCase(std::uint32_t width, std::uint32_t height, std::int32_t expected) {
    std::vector<std::uint8_t> rows(std::size_t{width} * height);
    FillRows(rows, width, 0, height, 1);
    JpegHandle* handle = ZelMallocJpeg(ZelSampling444, 8, 1, 90, ZelProgressionBaseline, width,
                                       height, 72, 72);
    if (handle == nullptr) return false;
    SourceImage image{};
    image.pixels = rows.data();
    image.samplesPerPixel = 1;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelGrey;
    image.topDown = 1;
    image.width = width;
    image.height = height;
    image.lines = height;
    image.rowStride = width;
    // A copy of the handle's own fields, compared byte by byte after a refusal. Memory the handle
    // points to is not part of the comparison.
    const JpegHandle before = *handle;
    const std::int32_t result = ZelJpegEncoderToStr(&image, handle, ModeWholeImage);
    bool ok = result == expected;
    std::printf("limits: %u x %u gives %d (expected %d)", width, height, static_cast<int>(result),
                static_cast<int>(expected));
    // An unexpected refusal has already cleared ok; the comparison can only add a second reason to
    // fail.
    if (result != EncOk) {
        if (std::memcmp(&before, handle, sizeof before) != 0) {
            std::printf(", handle changed");
            ok = false;
        }
        ZelFreeJpeg(handle);
        std::printf("%s\n", ok ? "" : "  FAIL");
        return ok;
    }
    const std::uint8_t* buffer = handle->buffer;
    const std::int32_t written = handle->bytesWritten;
    // The stream is copied out because the handle is freed before the checks run.
    const std::vector<std::uint8_t> stream(buffer, buffer + written);
    ZelFreeJpeg(handle);
    std::uint32_t frameWidth = 0;
    std::uint32_t frameHeight = 0;
    // When no SOF0 is found the sizes are still 0, and the message shows 0 x 0.
    if (!FrameSize(stream, frameWidth, frameHeight) || frameWidth != width ||
        frameHeight != height) {
        std::printf(", frame states %u x %u", frameWidth, frameHeight);
        ok = false;
    }
#if defined(ZEL_HAVE_STB)
    int w = 0;
    int h = 0;
    int n = 0;
    // The last argument asks for one channel, so the result has one byte a pixel like rows,
    // whatever channel count is reported in n.
    stbi_uc* decoded = stbi_load_from_memory(stream.data(), static_cast<int>(stream.size()), &w,
                                             &h, &n, 1);
    // The pixels are compared only when both dimensions match, because the loop indexes the
    // decoded picture by the size of rows.
    if (decoded == nullptr || static_cast<std::uint32_t>(w) != width ||
        static_cast<std::uint32_t>(h) != height) {
        std::printf(", stb_image cannot read it");
        ok = false;
    } else {
        double squared = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double d = static_cast<double>(decoded[i]) - static_cast<double>(rows[i]);
            squared += d * d;
        }
        const double mse = squared / static_cast<double>(rows.size());
        const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        std::printf(", decoded by stb_image at %.2f dB", psnr);
        // 30 dB corresponds to a mean squared error of about 65, a looser bound than the strip
        // test's 35 dB.
        if (psnr < 30.0) ok = false;
    }
    stbi_image_free(decoded);
#else
    std::printf(", frame checked (no stb_image to decode)");
#endif
    std::printf("%s\n", ok ? "" : "  FAIL");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "limits") == 0) {
        // 65535 is the largest size the 16-bit fields of a JPEG frame header can state, and 65536
        // is the first that does not fit.
        bool ok = LimitCase(16, 65535, EncOk);
        // The call stands before the &&, so each case runs and prints its line even after an
        // earlier one failed.
        ok = LimitCase(65535, 16, EncOk) && ok;
        ok = LimitCase(65536, 16, EncErrImageLayout) && ok;
        std::printf("%s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }
    // Six arguments reach as far as PATH; the strip rows and the buffer size default to 64 rows
    // and 1 MiB.
    if (argc >= 6 && std::strcmp(argv[1], "image") == 0) {
        const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        const int components = std::atoi(argv[4]);
        const std::uint32_t stripRows =
            argc > 6 ? static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 64;
        const std::uint32_t buffer =
            argc > 7 ? static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10)) : 1u << 20;
        // strtoul returns 0 for text that is not a number, so this also catches such sizes. Zero
        // strip rows would keep the encode loop from ever advancing.
        if (width == 0 || height == 0 || (components != 1 && components != 3) || stripRows == 0) {
            std::fprintf(stderr, "bad arguments\n");
            return 2;
        }
        // The exit status is 0 for a pass and 1 for a failed run, while 2 is kept for wrong usage.
        const int status = EncodeImage(width, height, components, argv[5], stripRows, buffer);
        std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
        return status;
    }
    std::fprintf(stderr,
                 "usage: %s image WIDTH HEIGHT COMPONENTS PATH [STRIP_ROWS] [BUFFER_BYTES]\n"
                 "       %s limits\n",
                 argv[0], argv[0]);
    return 2;
}
