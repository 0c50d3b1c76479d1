/*
 * Turns the bytes of a PNG, PNM or BMP file into pixel rows, either as a whole image or a few rows
 * at a time. The leading bytes choose the format. PNG goes through libpng with its state held in a
 * PngJob, while PNM and BMP headers are parsed into a Raster that says where the stored rows lie
 * and how to convert them. Sizes are checked against the caller's limits before pixels are
 * allocated. Failures reach the caller as message strings: the public entry points catch
 * exceptions, and libpng's jumps end inside the functions that call it.
 */
#include "image_readers.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <png.h>

#include "ZelJpegEncoder.h"

namespace zeltools {

namespace {

ReadResult Fail(std::string message) {
    ReadResult r;
    r.error = std::move(message);
    return r;
}

// Metres to inches, rounded; 0 for no usable density.
std::uint32_t DpiFromPerMetre(std::uint64_t perMetre) {
    // An inch is 0.0254 m, so dpi is perMetre * 254 / 10000, and the added 5000 rounds to nearest:
    // 2835 gives 725090 / 10000 = 72, and 11811 gives 300. The 64-bit argument keeps the product
    // from overflowing for any 32-bit density.
    const std::uint64_t dpi = (perMetre * 254 + 5000) / 10000;
    // Values beyond 16 bits count as unusable, which also catches a negative BMP density, since
    // that arrives here as a huge unsigned number.
    return dpi == 0 || dpi > 65535 ? 0 : static_cast<std::uint32_t>(dpi);
}

// Checks the size against the limits; an empty string when it is within.
std::string CheckSize(const Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (image.width == 0 || image.height == 0) return "image has no pixels";
    // Each side is judged before the products below, so a header with absurd sides gets the
    // message about JPEG's dimensions rather than the one about memory.
    if (image.width > limits.maxWidth || image.height > limits.maxHeight) {
        return "too large for JPEG: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " (at most " + std::to_string(limits.maxWidth) +
               "x" + std::to_string(limits.maxHeight) + ")";
    }
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    const std::uint64_t bytes = stride * image.height;
    // The stride must fit 32 bits because callers store it in rowStride with a plain cast, and the
    // total must fit size_t because it becomes a vector size.
    if (pixels > limits.maxPixels || bytes > limits.maxBytes || stride > 0xFFFFFFFFu ||
        bytes > SIZE_MAX) {
        return "image too large: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " exceeds the memory limit";
    }
    return {};
}

// Checks the size against the limits and sizes the pixel buffer. Returns an
// empty string on success, else the message.
std::string Allocate(Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (std::string e = CheckSize(image, stride, limits); !e.empty()) return e;
    // The cast loses nothing, as CheckSize has just refused any stride above 32 bits.
    image.rowStride = static_cast<std::uint32_t>(stride);
    const std::uint64_t bytes = stride * image.height;
    try {
        // Allocation failure is caught here rather than left to the entry points so that the
        // message can name the image's size.
        image.pixels.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return "out of memory for a " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " image";
    }
    return {};
}

// Blends a sample with a white background, rounding to nearest. Alpha 255 returns the value itself
// and alpha 0 returns 255; black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127. Both
// arguments must be at most 255 for the result to fit a byte.
std::uint8_t OverWhite(std::uint32_t value, std::uint32_t alpha) {
    return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// ---------------------------------------------------------------- PNG

struct PngMemory {
    // Borrowed from the caller, so the file's bytes must stay in place as long as libpng may still
    // read rows from them.
    const std::uint8_t* data;
    std::size_t size;
    // Offset of the next byte libpng gets; it stays at or below size, which lets PngRead subtract
    // the two without wrapping.
    std::size_t at;
};

// libpng reports errors by longjmp: everything that lives across the jump is
// kept in this record, owned by the caller of DecodePng, so that no object
// with a destructor is skipped and no local is left indeterminate.
struct PngJob {
    PngMemory memory{};
    // Borrowed as well; PngOpen and DecodePng read it, so it must be set before either is called.
    const ReadLimits* limits = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Image image;                      // pixels stay empty for a row reader
    std::vector<std::uint8_t> work;   // rows as libpng delivers them, when they
                                      // need compositing
    std::vector<png_bytep> rowPointers;
    std::size_t rowBytes = 0;         // bytes of a row from libpng
    int channels = 0;                 // samples of a pixel from libpng
    // Decides where libpng writes: straight into the output row when true, into work and then
    // through CompositeRow when false.
    bool direct = false;              // libpng's rows are the image's rows
    bool interlaced = false;
    // Rows delivered so far by PngRows; reaching the image height triggers reading the end of the
    // file.
    std::uint32_t nextRow = 0;
    // A fixed array, so that the error callback can store its text without allocating just before
    // it jumps. Longer text is cut to fit.
    char message[160] = {};
    bool truncated = false;
    bool sizeRefused = false;  // message is a size or memory limit
    std::string kind;          // description being built

    PngJob() = default;
    // Not copyable, because the destructor frees the libpng structures and libpng holds this
    // object's address as its error and read pointer.
    PngJob(const PngJob&) = delete;
    PngJob& operator=(const PngJob&) = delete;
    ~PngJob() {
        // Runs on success and failure alike, so an early return in the functions below needs no
        // cleanup of its own. The info pointer is passed only when it was created, since creation
        // can stop between the two structures.
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

// libpng's input callback: hands out bytes from memory and moves the position on. A request beyond
// the end raises an error instead of a short read, because libpng expects exactly the length it
// asked for.
void PngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    PngMemory& m = job->memory;
    if (length > m.size - m.at) {
        // Set before png_error, which does not return; PngFailure then reports a truncated file
        // whatever text libpng supplied.
        job->truncated = true;
        png_error(png, "truncated file");
    }
    std::memcpy(out, m.data + m.at, length);
    m.at += length;
}

// libpng requires that an error callback does not return. The text is saved in the job first, then
// control goes back to the setjmp of whichever function made the libpng call.
void PngError(png_structp png, png_const_charp text) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", text);
    png_longjmp(png, 1);
}

// Warnings are dropped, and decoding goes on after them.
void PngWarning(png_structp, png_const_charp) {}

// Records a failure that is not libpng's verdict on the data, such as a limit or lack of memory.
// The sizeRefused flag makes PngFailure return the text as it stands, without the prefix for a bad
// file. The result is false so that callers can return it directly.
bool Refuse(PngJob& job, const std::string& message) {
    std::snprintf(job.message, sizeof job.message, "%s", message.c_str());
    job.sizeRefused = true;
    return false;
}

// Reads the header and sets libpng's transforms: job.image then describes
// the image (without pixels). False with job.message set on failure. The
// functions that call libpng keep no object with a destructor in their own
// frame, since an error jumps out of it; all state is in the job.
bool PngOpen(PngJob& job) {
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, PngError, PngWarning);
    if (job.png == nullptr) return Refuse(job, "out of memory");
    job.info = png_create_info_struct(job.png);
    if (job.info == nullptr) return Refuse(job, "out of memory");
    png_structp png = job.png;
    png_infop info = job.info;
    // Errors raised by the libpng calls below land here. A jump target is valid only while the
    // function that set it is still running, so PngRows and PngAllRows each set their own before
    // calling libpng.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &job, PngRead);
    // Sizes are judged below, with this reader's own message.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    // Caps the memory one chunk may claim at 8 MiB, apart from the limits on the picture itself.
    png_set_chunk_malloc_max(png, 8u << 20);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    Image& image = job.image;
    image.width = width;
    image.height = height;
    // Before libpng sizes its own row buffers.
    if (!CheckSize(image, std::uint64_t{width} * 4, *job.limits).empty()) {
        // Four bytes a pixel is the widest row the transforms below can leave, namely 8-bit RGB
        // with alpha. The message is computed again rather than kept in a local, in line with the
        // rule about destructors above.
        return Refuse(job, CheckSize(image, std::uint64_t{width} * 4, *job.limits));
    }

    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    // A pHYs chunk may give only an aspect ratio, with no unit; that is not a density and is
    // passed over.
    if (png_get_pHYs(png, info, &xppu, &yppu, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        image.xDpi = DpiFromPerMetre(xppu);
        image.yDpi = DpiFromPerMetre(yppu);
        // Density is kept for both axes or for neither, so one unusable value clears the other.
        if (image.xDpi == 0 || image.yDpi == 0) image.xDpi = image.yDpi = 0;
    }

    // A tRNS chunk gives transparency to palette, grey and RGB images that have no alpha channel,
    // so it counts as alpha from here on and leads to compositing.
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || hasTrns;
    bool colour = (colorType & PNG_COLOR_MASK_COLOR) != 0;
    std::string& kind = job.kind;
    kind = std::to_string(depth) + "-bit ";
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        kind += "palette";
        // A palette whose entries are all grey stays grey.
        png_colorp palette = nullptr;
        int entries = 0;
        bool grey = false;
        // Every entry is examined, whether or not a pixel uses it: a single coloured entry makes
        // the whole image RGB.
        if (png_get_PLTE(png, info, &palette, &entries) != 0 && entries > 0) {
            grey = true;
            for (int i = 0; i < entries; ++i) {
                if (palette[i].red != palette[i].green || palette[i].red != palette[i].blue) {
                    grey = false;
                }
            }
        }
        // Replaces indices by RGB samples, with alpha added on the next line where the file has a
        // tRNS chunk. The grey conversion further down works on those RGB samples.
        png_set_palette_to_rgb(png);
        if (hasTrns) png_set_tRNS_to_alpha(png);
        colour = true;
        if (grey) {
            // Merges three equal samples into one. The action 1 asks for no warning or error, and
            // the two -1 select libpng's default weights, which do not matter here because red,
            // green and blue are the same.
            png_set_rgb_to_gray_fixed(png, 1, -1, -1);
            colour = false;
        }
    } else {
        kind += colour ? "RGB" : "grey";
        if (hasTrns) png_set_tRNS_to_alpha(png);
    }
    if (alpha) kind += "+alpha";
    job.interlaced = interlace != PNG_INTERLACE_NONE;
    image.description = "PNG " + kind + (job.interlaced ? " interlaced" : "");

    // Only 1-bit grey without transparency stays packed at eight pixels a byte. A 1-bit palette
    // image, or one with a tRNS chunk, is expanded to 8-bit samples.
    const bool bilevel = !colour && !alpha && depth == 1 && colorType == PNG_COLOR_TYPE_GRAY;
    if (!bilevel) {
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        // Keeps the high byte of each 16-bit sample, so 0x12FF becomes 0x12.
        if (depth == 16) png_set_strip_16(png);
    }
    png_set_interlace_handling(png);
    // Must follow every transform set above and precede the two queries below: it makes libpng
    // recompute its row layout, so that row bytes and channels describe the transformed samples
    // and not the stored ones.
    png_read_update_info(png, info);
    job.rowBytes = png_get_rowbytes(png, info);
    job.channels = png_get_channels(png, info);

    std::uint64_t stride = 0;
    if (bilevel) {
        image.pixelFormat = ZelPixelBilevel;
        image.bitsPerSample = 1;
        image.samplesPerPixel = 1;
        stride = (std::uint64_t{width} + 7) / 8;
    } else {
        image.pixelFormat = colour ? ZelPixelRgb : ZelPixelGrey;
        image.samplesPerPixel = colour ? 3 : 1;
        // The image's own stride leaves alpha out, since compositing removes it.
        stride = std::uint64_t{width} * image.samplesPerPixel;
    }
    if (!CheckSize(image, stride, *job.limits).empty()) {
        return Refuse(job, CheckSize(image, stride, *job.limits));
    }
    image.rowStride = static_cast<std::uint32_t>(stride);
    // The two sizes differ exactly when an alpha channel is left. At width 100, RGB gives 300 and
    // 300, so libpng writes straight into the output; RGB with alpha gives 400 against 300, so
    // rows pass through work.
    job.direct = job.rowBytes == stride;
    return true;
}

// Composites one row of libpng's grey+alpha or RGB+alpha samples over white.
void CompositeRow(const PngJob& job, const std::uint8_t* in, std::uint8_t* out) {
    const int colourChannels = job.channels - 1;  // the last one is alpha
    // The input advances by all channels and the output by the colour channels alone, so one
    // RGB+alpha pixel reads four bytes and writes three.
    for (std::uint32_t x = 0; x < job.image.width; ++x, in += job.channels) {
        for (int c = 0; c < colourChannels; ++c) *out++ = OverWhite(in[c], in[colourChannels]);
    }
}

// Reads the next `count` rows of a non-interlaced PNG into out, and the end
// of the file after the last row.
bool PngRows(PngJob& job, std::uint8_t* out, std::uint32_t count) {
    // The caller provides room for count rows of rowStride bytes, asks for no more rows than
    // remain, and has sized work to one libpng row when job.direct is false.
    png_structp png = job.png;
    // Set anew on every call, because a row reader comes back here long after PngOpen has
    // returned. Rows finished before an error remain in out, but the call as a whole fails.
    if (setjmp(png_jmpbuf(png))) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* row = out + std::size_t{i} * job.image.rowStride;
        // libpng leaves the padding bits of a packed row as they were.
        if (job.image.bitsPerSample == 1) std::memset(row, 0, job.image.rowStride);
        // In the indirect case each row overwrites the last one in work, so it has to be
        // composited before the next is read.
        png_read_row(png, job.direct ? row : job.work.data(), nullptr);
        if (!job.direct) CompositeRow(job, job.work.data(), row);
    }
    job.nextRow += count;
    // Reading up to the closing chunk lets a file cut off after its last row be reported as
    // truncated; the call that asked for that row then fails.
    if (job.nextRow == job.image.height) png_read_end(png, nullptr);
    return true;
}

// Reads all rows of an interlaced PNG into job.image.pixels.
bool PngAllRows(PngJob& job) {
    png_structp png = job.png;
    if (setjmp(png_jmpbuf(png))) return false;
    // Needs one pointer for each row of the image, since every interlace pass goes over the whole
    // picture and fills in more of the same rows.
    png_read_image(png, job.rowPointers.data());
    png_read_end(png, nullptr);
    return true;
}

// Decodes the whole image into job.image.pixels.
bool DecodePng(PngJob& job) {
    if (!PngOpen(job)) return false;
    Image& image = job.image;
    // The stride was settled by PngOpen; this adds the pixels. The string is gone before the next
    // libpng call, so no jump can skip its destructor.
    if (std::string e = Allocate(image, image.rowStride, *job.limits); !e.empty()) return Refuse(job, e);
    const std::uint32_t height = image.height;
    const std::size_t stride = image.rowStride;
    // Rows needing compositing: one working row, or all of them for an
    // interlaced image, checked against the limit too.
    const std::uint64_t workRows = job.direct ? 0 : job.interlaced ? height : 1;
    // For a 1000 x 1000 RGB+alpha image, work takes 4,000,000 bytes when interlaced but only 4,000
    // when not, on top of 3,000,000 bytes of pixels.
    const std::uint64_t workBytes = std::uint64_t{job.rowBytes} * workRows;
    // Pixels and work exist at the same time, so it is their sum that is held to maxBytes.
    if (workBytes + image.pixels.size() > job.limits->maxBytes) {
        return Refuse(job, "image too large for the memory limit");
    }
    job.work.assign(static_cast<std::size_t>(workBytes), 0);
    if (!job.interlaced) return PngRows(job, image.pixels.data(), height);

    job.rowPointers.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // An interlaced image with alpha cannot be composited row by row, because its samples are
        // complete only after the last pass. All of its rows are therefore collected in work and
        // converted after PngAllRows.
        job.rowPointers[y] = job.direct ? image.pixels.data() + std::size_t{y} * stride
                                        : job.work.data() + std::size_t{y} * job.rowBytes;
    }
    if (!PngAllRows(job)) return false;
    if (!job.direct) {
        for (std::uint32_t y = 0; y < height; ++y) {
            CompositeRow(job, job.work.data() + std::size_t{y} * job.rowBytes,
                         image.pixels.data() + std::size_t{y} * stride);
        }
    }
    return true;
}

// Truncation is tested first: in that case message holds text too, but the shorter report is the
// more useful one. Limits and memory failures come next, and what remains is libpng's complaint
// about the data.
std::string PngFailure(const PngJob& job) {
    if (job.truncated) return "truncated PNG file";
    if (job.sizeRefused) return job.message;
    return std::string("bad PNG file: ") + job.message;
}

ReadResult ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    // The job is created here, outside the functions that libpng jumps out of, so its destructor
    // runs normally on both paths.
    auto job = std::make_unique<PngJob>();
    job->memory = {data, size, 0};
    job->limits = &limits;
    if (!DecodePng(*job)) return Fail(PngFailure(*job));
    ReadResult r;
    r.ok = true;
    r.image = std::move(job->image);
    return r;
}

// ---------------------------------------------------------------- PNM

struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool AtEnd() const { return at >= size; }
};

// The six white-space characters of the PNM header, spelled out so that the result does not depend
// on the locale.
bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Stops at the first byte that is neither white space nor part of a # comment, or at the end of
// the data. The line end that closes a comment is left for the next turn of the loop, which skips
// it as white space.
void SkipSpaceAndComments(Cursor& c) {
    while (!c.AtEnd()) {
        if (IsSpace(c.data[c.at])) {
            ++c.at;
        } else if (c.data[c.at] == '#') {
            while (!c.AtEnd() && c.data[c.at] != '\n' && c.data[c.at] != '\r') ++c.at;
        } else {
            break;
        }
    }
}

// A decimal header field; false when missing or beyond 32 bits.
bool ReadNumber(Cursor& c, std::uint32_t& value) {
    SkipSpaceAndComments(c);
    if (c.AtEnd() || c.data[c.at] < '0' || c.data[c.at] > '9') return false;
    std::uint64_t v = 0;
    while (!c.AtEnd() && c.data[c.at] >= '0' && c.data[c.at] <= '9') {
        v = v * 10 + (c.data[c.at] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow. The position stays on the
        // offending digit, hence not at the end, and ParsePnm calls 4294967296 a bad header and
        // not a truncated one.
        if (v > 0xFFFFFFFFu) return false;
        ++c.at;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Where a PNM or BMP file keeps its rows, and how a stored row becomes a
// row of the image handed to the encoder.
struct Raster {
    // Points into the file's bytes, which are not copied and must outlive the raster.
    const std::uint8_t* data = nullptr;  // the first stored row
    std::uint64_t inStride = 0;          // bytes of a stored row
    // Copy leaves bytes as stored, Scale brings PNM samples to 0..255, and the palette maps turn
    // BMP indices into one grey byte or three B, G, R bytes.
    enum class Map { Copy, Scale, PaletteToGrey, PaletteToBgr } map = Map::Copy;
    bool wide = false;                   // PNM: two bytes a sample
    std::uint32_t maxval = 255;
    std::uint32_t bpp = 8;               // BMP: bits a pixel
    // Palette entries actually read from the file. At least 1 whenever a palette map is chosen, so
    // entry 0 can stand in for a bad index.
    std::uint32_t entries = 0;
    std::uint8_t palette[256][3] = {};   // B, G, R

    // Writes stored row `stored` (0 = first in the file) as info.rowStride bytes.
    void Row(const Image& info, std::uint32_t stored, std::uint8_t* out) const {
        const std::uint8_t* in = data + stored * inStride;
        switch (map) {
            case Map::Copy:
                // Copy is chosen only where rowStride equals inStride, so BMP padding bytes are
                // carried along with the pixels.
                std::memcpy(out, in, info.rowStride);
                return;
            case Map::Scale:
                for (std::uint32_t i = 0; i < info.rowStride; ++i) {
                    // Two-byte samples are stored high byte first. The loop counts output bytes,
                    // one for each sample, which is why a wide row reads twice as many.
                    std::uint32_t v = wide ? (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1] : in[i];
                    // Without the clamp a sample above maxval would wrap in the byte: with maxval
                    // 15, a stored 20 would scale to 340 and be cut to 84 instead of 255.
                    if (v > maxval) v = maxval;
                    // Rounds to nearest; with maxval 15 a sample of 7 gives (1785 + 7) / 15 = 119.
                    out[i] = static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
                }
                return;
            case Map::PaletteToGrey:
            case Map::PaletteToBgr:
                for (std::uint32_t x = 0; x < info.width; ++x) {
                    // Bits run from the high end of each byte: pixel 10 is in byte 1, shifted
                    // right by 7 - 2 = 5. Depths other than 1 and 8 do not reach this branch.
                    std::uint32_t index = bpp == 8 ? in[x] : (in[x >> 3] >> (7 - (x & 7))) & 1u;
                    if (index >= entries) index = 0;  // out-of-range index: the first entry
                    *out++ = palette[index][0];
                    // For a grey palette the three components are equal, so the first byte written
                    // above is the whole pixel.
                    if (map == Map::PaletteToBgr) {
                        *out++ = palette[index][1];
                        *out++ = palette[index][2];
                    }
                }
                return;
        }
    }
};

// A whole image from a parsed raster: rows kept in the file's order.
ReadResult Decode(Image info, const Raster& raster, const ReadLimits& limits) {
    // Expects rowStride and the dimensions from the parser. Orientation is untouched, so a
    // bottom-up BMP stays bottom-up here, with topDown saying so.
    if (std::string e = Allocate(info, info.rowStride, limits); !e.empty()) return Fail(e);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        raster.Row(info, y, info.pixels.data() + std::size_t{y} * info.rowStride);
    }
    ReadResult r;
    r.ok = true;
    r.image = std::move(info);
    return r;
}

// Reads a PNM header; an empty string when the raster is there in full.
std::string ParsePnm(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster) {
    // The caller has already seen 'P' and a digit from 1 to 7, so two bytes exist. P7 passes that
    // test and is turned down by name below.
    const char kind = static_cast<char>(data[1]);
    if (kind == '1' || kind == '2' || kind == '3') {
        return std::string("unsupported PNM type P") + kind + " (plain text)";
    }
    if (kind != '4' && kind != '5' && kind != '6') {
        return std::string("unsupported PNM type P") + kind;
    }
    Cursor c{data, size, 2};
    // A P4 header has no maxval field; the preset 1 lets it pass the range check and keeps wide
    // false.
    std::uint32_t width = 0, height = 0, maxval = 1;
    if (!ReadNumber(c, width) || !ReadNumber(c, height) || (kind != '4' && !ReadNumber(c, maxval))) {
        // A cursor at the end means that the header stopped early; anywhere else, something other
        // than a usable number was found.
        return c.AtEnd() ? "truncated PNM header" : "bad PNM header";
    }
    // Exactly one white-space byte separates header and raster. Skipping more would swallow pixel
    // bytes that happen to equal a space or a line feed.
    if (c.AtEnd() || !IsSpace(c.data[c.at])) {
        return c.AtEnd() ? "truncated PNM header" : "bad PNM header";
    }
    ++c.at;  // the single white-space byte before the raster
    if (maxval == 0 || maxval > 65535) {
        return "unsupported PNM maxval " + std::to_string(maxval);
    }
    image.width = width;
    image.height = height;
    const bool wide = maxval > 255;
    const std::uint32_t samples = kind == '6' ? 3 : 1;
    std::uint64_t inStride = 0;
    std::uint64_t outStride = 0;
    if (kind == '4') {
        // In a PBM a set bit is black, the reverse of the 1-bit PNG case, hence the inverted
        // format. Rows are padded to whole bytes: 10 pixels take 2.
        image.pixelFormat = ZelPixelBilevelInverted;
        image.bitsPerSample = 1;
        image.samplesPerPixel = 1;
        inStride = outStride = (std::uint64_t{width} + 7) / 8;
        image.description = "PBM bilevel";
    } else {
        image.pixelFormat = samples == 3 ? ZelPixelRgb : ZelPixelGrey;
        image.samplesPerPixel = samples;
        outStride = std::uint64_t{width} * samples;
        // The output has one byte a sample whatever the file holds: a 16-bit PPM of width 4 has 24
        // stored bytes a row and 12 in the image.
        inStride = outStride * (wide ? 2 : 1);
        image.description = std::string(kind == '5' ? "PGM" : "PPM") + (wide ? " 16-bit" : " 8-bit") +
                            (samples == 3 ? " RGB" : " grey");
        if (maxval != 255 && maxval != 65535) image.description += " maxval " + std::to_string(maxval);
    }
    // Size checks come before the raster is looked at, so that a header
    // alone can never make the reader allocate past the limits.
    if (std::string e = CheckSize(image, outStride, limits); !e.empty()) return e;
    const std::uint64_t rasterBytes = inStride * height;
    // The subtraction cannot wrap, as the cursor does not pass the end. Bytes after the raster are
    // accepted and ignored.
    if (rasterBytes > size - c.at) return "truncated PNM file";
    image.rowStride = static_cast<std::uint32_t>(outStride);
    raster.data = data + c.at;
    raster.inStride = inStride;
    raster.wide = wide;
    raster.maxval = maxval;
    // Plain copying needs samples that already span 0..255, or packed bits. A maxval such as 100,
    // or any 16-bit one, goes through Scale.
    raster.map = !wide && (maxval == 255 || kind == '4') ? Raster::Map::Copy : Raster::Map::Scale;
    return {};
}

ReadResult ReadPnm(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    Image info;
    Raster raster;
    if (std::string e = ParsePnm(data, size, limits, info, raster); !e.empty()) return Fail(e);
    return Decode(std::move(info), raster, limits);
}

// ---------------------------------------------------------------- BMP

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
// Little-endian value put together byte by byte, so neither the alignment of the pointer nor the
// byte order of the machine matters.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Reads a BMP header and palette; an empty string when the raster is there
// in full.
std::string ParseBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster) {
    // The 14-byte file header plus the smallest information header accepted, 12 bytes; this makes
    // the two reads below and the subtraction after them stay within the data.
    if (size < 14 + 12) return "truncated BMP header";
    const std::uint32_t pixelOffset = Le32(data + 10);
    const std::uint32_t headerSize = Le32(data + 14);
    // The 12-byte form has 16-bit dimensions and its own field offsets. Headers of 40 bytes or
    // more begin with the same fields, so longer ones are read through the 40-byte layout.
    if (headerSize != 12 && headerSize < 40) {
        return "unsupported BMP header size " + std::to_string(headerSize);
    }
    if (headerSize > size - 14) return "truncated BMP header";
    const std::uint8_t* h = data + 14;
    // Held in 64 bits so that a height of -2147483648 can be negated further down without
    // overflow.
    std::int64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0, colours = 0, xppm = 0, yppm = 0;
    if (headerSize == 12) {
        width = Le16(h + 4);
        height = static_cast<std::int16_t>(Le16(h + 6));
        bpp = Le16(h + 10);
    } else {
        width = static_cast<std::int32_t>(Le32(h + 4));
        height = static_cast<std::int32_t>(Le32(h + 8));
        bpp = Le16(h + 14);
        compression = Le32(h + 16);
        xppm = Le32(h + 24);
        yppm = Le32(h + 28);
        colours = Le32(h + 32);
    }
    if (width <= 0 || height == 0) return "image has no pixels";
    // A negative height marks rows stored from the top down; a positive one, the usual case, means
    // that the bottom row comes first.
    const bool topDown = height < 0;
    if (topDown) height = -height;

    image.width = static_cast<std::uint32_t>(std::min<std::int64_t>(width, 0xFFFFFFFF));
    image.height = static_cast<std::uint32_t>(height);
    image.topDown = topDown;
    image.xDpi = DpiFromPerMetre(xppm);
    image.yDpi = DpiFromPerMetre(yppm);
    if (image.xDpi == 0 || image.yDpi == 0) image.xDpi = image.yDpi = 0;

    if (bpp != 1 && bpp != 8 && bpp != 24 && bpp != 32) {
        return "unsupported BMP depth " + std::to_string(bpp) + " (1, 8, 24 and 32 are read)";
    }
    // Uncompressed rows only; 32-bit may name its masks (BI_BITFIELDS) as
    // long as they are the usual B, G, R byte order.
    if (compression == 3 || compression == 6) {
        // The masks are at offset 40 from the header's start, directly after a 40-byte header or
        // inside a longer one, so the same offsets serve both. The size test covers their 12 bytes
        // before they are read.
        if (bpp != 32 || 14 + 40 + 12 > size ||
            (Le32(h + 40) != 0x00FF0000u || Le32(h + 44) != 0x0000FF00u || Le32(h + 48) != 0x000000FFu)) {
            return "unsupported BMP bit-field layout";
        }
    } else if (compression != 0) {
        return "unsupported BMP compression " + std::to_string(compression);
    }

    // The palette, for 1 and 8 bits.
    auto& palette = raster.palette;
    std::uint32_t& entries = raster.entries;
    if (bpp <= 8) {
        const std::uint32_t maxEntries = 1u << bpp;
        // A count of 0 means the full table, and a larger count than the depth can index is cut to
        // it, which also keeps writes within the 256 rows of palette.
        entries = colours == 0 || colours > maxEntries ? maxEntries : colours;
        // The 12-byte header goes with three-byte entries; the others have a fourth byte, which is
        // not read.
        const std::uint32_t entrySize = headerSize == 12 ? 3 : 4;
        const std::uint64_t at = 14 + std::uint64_t{headerSize};
        // Compression 3 with a 40-byte header keeps its masks before the
        // palette; not used for the depths with a palette.
        if (at + std::uint64_t{entries} * entrySize > size) return "truncated BMP palette";
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = data + at + i * entrySize;
            palette[i][0] = e[0];  // B
            palette[i][1] = e[1];  // G
            palette[i][2] = e[2];  // R
        }
    }
    auto grey = [&](std::uint32_t i) {
        return palette[i][0] == palette[i][1] && palette[i][1] == palette[i][2];
    };
    auto is = [&](std::uint32_t i, std::uint8_t v) {
        return palette[i][0] == v && palette[i][1] == v && palette[i][2] == v;
    };

    // Stored rows are padded to multiples of 4 bytes: at 24 bits a width of 5 needs 15 bytes and
    // takes (120 + 31) / 32 * 4 = 16.
    const std::uint64_t inStride = ((std::uint64_t{image.width} * bpp + 31) / 32) * 4;
    // Output rows are never wider than 3 bytes a pixel or the file's rows.
    const std::uint64_t widest = std::max<std::uint64_t>(inStride, std::uint64_t{image.width} * 3);
    // Comes before the raster test so that an oversized header is reported as too large and not as
    // a truncated file, and before the mapping is known, hence the widest possible row.
    if (std::string e = CheckSize(image, widest, limits); !e.empty()) return e;
    // The offset is compared first, so the subtraction after it cannot wrap.
    if (pixelOffset > size || inStride * image.height > size - pixelOffset) {
        return "truncated BMP file";
    }
    using Mapping = Raster::Map;
    Mapping mapping = Mapping::Copy;
    std::uint64_t outStride = inStride;
    if (bpp == 1) {
        // Pure black and white in either order can stay packed, with the order carried by the
        // pixel format. Other palettes, including one with a single entry, are expanded to a byte
        // or three a pixel.
        if (entries == 2 && is(0, 0) && is(1, 255)) {
            image.pixelFormat = ZelPixelBilevel;
        } else if (entries == 2 && is(0, 255) && is(1, 0)) {
            image.pixelFormat = ZelPixelBilevelInverted;
        } else {
            bool allGrey = true;
            for (std::uint32_t i = 0; i < entries; ++i) allGrey = allGrey && grey(i);
            mapping = allGrey ? Mapping::PaletteToGrey : Mapping::PaletteToBgr;
        }
        if (mapping == Mapping::Copy) {
            image.bitsPerSample = 1;
            image.samplesPerPixel = 1;
            image.description = "BMP 1-bit bilevel";
        }
    } else if (bpp == 8) {
        // An identity palette maps each index i to grey level i, so the indices are already the
        // samples and rows are copied. It takes all 256 entries; a shorter grey ramp goes through
        // the grey palette map.
        bool identity = entries == 256;
        bool allGrey = true;
        for (std::uint32_t i = 0; i < entries; ++i) {
            allGrey = allGrey && grey(i);
            identity = identity && is(i, static_cast<std::uint8_t>(i));
        }
        if (identity) {
            image.pixelFormat = ZelPixelGrey;
            image.description = "BMP 8-bit grey";
        } else {
            mapping = allGrey ? Mapping::PaletteToGrey : Mapping::PaletteToBgr;
        }
    } else if (bpp == 24) {
        image.pixelFormat = ZelPixelBgr;
        image.samplesPerPixel = 3;
        image.description = "BMP 24-bit";
    } else {
        image.pixelFormat = ZelPixelBgrx;
        image.samplesPerPixel = 4;
        image.description = "BMP 32-bit";
    }
    if (mapping == Mapping::PaletteToGrey) {
        image.pixelFormat = ZelPixelGrey;
        image.samplesPerPixel = 1;
        // Converted rows are packed without padding, unlike copied ones, which keep the file's
        // stride.
        outStride = image.width;
        image.description = "BMP " + std::to_string(bpp) + "-bit grey palette";
    } else if (mapping == Mapping::PaletteToBgr) {
        image.pixelFormat = ZelPixelBgr;
        image.samplesPerPixel = 3;
        outStride = std::uint64_t{image.width} * 3;
        image.description = "BMP " + std::to_string(bpp) + "-bit palette";
    }
    if (!topDown) image.description += " bottom-up";
    if (std::string e = CheckSize(image, outStride, limits); !e.empty()) return e;
    image.rowStride = static_cast<std::uint32_t>(outStride);
    raster.data = data + pixelOffset;
    raster.inStride = inStride;
    raster.bpp = bpp;
    raster.map = mapping;
    return {};
}

ReadResult ReadBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    Image info;
    Raster raster;
    if (std::string e = ParseBmp(data, size, limits, info, raster); !e.empty()) return Fail(e);
    return Decode(std::move(info), raster, limits);
}

// Rows of a PNM or BMP raster, converted one by one.
class RasterRowReader final : public RowReader {
public:
    RasterRowReader(Image info, const Raster& raster) : raster_(raster) {
        // Has to be read before info is moved from. The original orientation is needed only to
        // pick stored rows; the reader announces topDown as true because it delivers the top row
        // first in either case.
        bottomUp_ = !info.topDown;
        info_ = std::move(info);
        info_.topDown = true;
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t y = next_ + i;
            // next_ is the number of rows already delivered, which ReadRows advances after this
            // returns. In a bottom-up file of 100 rows, image row 0 is stored row 99.
            raster_.Row(info_, bottomUp_ ? info_.height - 1 - y : y,
                        out + std::size_t{i} * info_.rowStride);
        }
        return true;
    }
    // The number of bytes at the front of the file that no later row needs. A bottom-up file is
    // read from its end towards its front, so nothing can be given up and the result is 0;
    // otherwise it is the raster's offset plus the rows delivered.
    std::size_t ConsumedPrefix() const override {
        if (bottomUp_) return 0;
        return static_cast<std::size_t>((raster_.data - base_) + next_ * raster_.inStride);
    }
    Raster raster_;
    const std::uint8_t* base_ = nullptr;
    bool bottomUp_ = false;

public:
    // Must be called with the start of the file before ConsumedPrefix, which measures the raster's
    // offset from it.
    void SetBase(const std::uint8_t* base) { base_ = base; }
};

// Rows of a PNG as libpng decodes them; an interlaced one is decoded whole.
class PngRowReader final : public RowReader {
public:
    explicit PngRowReader(std::unique_ptr<PngJob> job) : job_(std::move(job)) {
        // The description without the pixels an interlaced image holds.
        std::vector<std::uint8_t> pixels = std::move(job_->image.pixels);
        // With the pixels moved aside, this copies just the description; they go back into the job
        // afterwards, since Read serves interlaced rows from there.
        info_ = job_->image;
        info_.pixels.clear();
        job_->image.pixels = std::move(pixels);
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        PngJob& job = *job_;
        if (job.interlaced) {
            // The whole picture was decoded and composited when the reader was opened, so this is
            // a copy and cannot fail on the file's data.
            std::memcpy(out, job.image.pixels.data() + std::size_t{next_} * info_.rowStride,
                        std::size_t{count} * info_.rowStride);
            return true;
        }
        if (PngRows(job, out, count)) return true;
        // Stored before returning, as ReadRows supplies its general message only when error_ is
        // still empty.
        error_ = PngFailure(job);
        return false;
    }
    std::size_t ConsumedPrefix() const override {
        // libpng reads its input front to back.
        return job_->interlaced ? job_->memory.size : job_->memory.at;
    }
    std::unique_ptr<PngJob> job_;
};

// Reads the header at once but leaves most pixel work to the reader. The reader keeps pointers
// into data, so the file's bytes must outlive it. Only an interlaced PNG is decoded in full here.
RowReaderResult OpenReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    if (data == nullptr || size == 0) {
        result.error = "empty file";
        return result;
    }
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        auto job = std::make_unique<PngJob>();
        job->memory = {data, size, 0};
        job->limits = &limits;
        if (!PngOpen(*job)) {
            result.error = PngFailure(*job);
            return result;
        }
        if (job->interlaced) {
            // Its rows come in seven passes over the whole image.
            job = std::make_unique<PngJob>();
            // A fresh job is needed because DecodePng opens the file itself, while the first job's
            // libpng has already consumed the header.
            job->memory = {data, size, 0};
            job->limits = &limits;
            if (!DecodePng(*job)) {
                result.error = PngFailure(*job);
                return result;
            }
        } else {
            // One row of libpng's samples for PngRows to composite from, or nothing when rows go
            // straight to the output.
            job->work.assign(job->direct ? 0 : job->rowBytes, 0);
        }
        // The limits are the caller's and need not outlive the reader.
        job->limits = nullptr;
        result.reader = std::make_unique<PngRowReader>(std::move(job));
        return result;
    }
    Image info;
    Raster raster;
    std::string e;
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        e = ParsePnm(data, size, limits, info, raster);
    } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        e = ParseBmp(data, size, limits, info, raster);
    } else {
        // A file shorter than the signature that starts with PNG's first byte is reported as cut
        // off and not as unknown.
        e = size < 8 && data[0] == 0x89 ? "truncated PNG file" : "not an image (PNG, PNM or BMP)";
    }
    if (!e.empty()) {
        result.error = e;
        return result;
    }
    auto reader = std::make_unique<RasterRowReader>(std::move(info), raster);
    reader->SetBase(data);
    result.reader = std::move(reader);
    return result;
}

// Recognises formats by the same tests in the same order as OpenReader; a format added to one
// needs adding to the other, or whole-image and row-wise reading will accept different files.
ReadResult Dispatch(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (data == nullptr || size == 0) return Fail("empty file");
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return ReadPng(data, size, limits);
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        return ReadPnm(data, size, limits);
    }
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return ReadBmp(data, size, limits);
    if (size < 8 && data[0] == 0x89) return Fail("truncated PNG file");
    return Fail("not an image (PNG, PNM or BMP)");
}

}  // namespace

// Keeps exceptions from reaching the caller. Image pixels report their own allocation failure with
// the size; this covers the other allocations, such as PngJob and its working rows.
ReadResult ReadImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    try {
        return Dispatch(data, size, limits);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

ReadResult ReadImageFile(const std::string& path, const ReadLimits& limits) {
    try {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            // Taken at once, because building the message may call functions that change errno.
            const int error = errno;
            return Fail(error == ENOENT ? "no such file" : std::strerror(error));
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[1 << 16];
        bool readError = false;
        for (;;) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
            if (n > 0) {
                // Checked before appending, so the buffer does not grow past maxFileBytes even
                // when the file's size cannot be known in advance.
                if (bytes.size() + n > limits.maxFileBytes) {
                    std::fclose(file);
                    return Fail("file too large");
                }
                bytes.insert(bytes.end(), chunk, chunk + n);
            }
            // A short count means end of file or an error, and ferror tells them apart. A file of
            // exactly 65536 bytes fills the first chunk, and the next read returns 0 and ends the
            // loop.
            if (n < sizeof chunk) {
                readError = std::ferror(file) != 0;
                break;
            }
        }
        // Saved before fclose, which may overwrite errno.
        const int error = errno;
        std::fclose(file);
        if (readError) return Fail(std::string("cannot read: ") + std::strerror(error));
        return ReadImage(bytes.data(), bytes.size(), limits);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

bool RowReader::ReadRows(std::uint8_t* out, std::uint32_t count) {
    // A failure is final: later calls return false and the first message stays.
    if (failed_) return false;
    // next_ does not exceed the height, so the subtraction cannot wrap. With 4 rows left a request
    // for 8 fails outright and delivers none; callers must size their last request themselves.
    if (count > info_.height - next_) {
        failed_ = true;
        error_ = "asked for rows past the end of the image";
        return false;
    }
    try {
        if (!Read(out, count)) {
            failed_ = true;
            if (error_.empty()) error_ = "cannot read the rows";
            return false;
        }
    } catch (...) {
        failed_ = true;
        error_ = "out of memory";
        return false;
    }
    // Advanced only after success and only here, so a Read implementation sees the index of its
    // first row in next_ and must not change it.
    next_ += count;
    return true;
}

// Wraps opening in the same way that ReadImage wraps whole-image reading, so a caller checks error
// and reader instead of catching exceptions.
RowReaderResult OpenRowReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    try {
        return OpenReader(data, size, limits);
    } catch (const std::bad_alloc&) {
        RowReaderResult r;
        r.error = "out of memory";
        return r;
    } catch (...) {
        RowReaderResult r;
        r.error = "internal error while reading";
        return r;
    }
}

// Reverses the stored row order in place and flips topDown with it, so the picture described stays
// the same.
void FlipRows(Image& image) {
    const std::size_t stride = image.rowStride;
    // A single row has nothing to exchange. An image that holds fewer pixel bytes than its size
    // calls for, such as a bare description, has only its flag changed, which keeps the swaps
    // within the buffer.
    if (image.height < 2 || image.pixels.size() < stride * image.height) {
        image.topDown = !image.topDown;
        return;
    }
    std::uint8_t* data = image.pixels.data();
    // The two indices meet in the middle: with 5 rows, 0 and 4 then 1 and 3 are exchanged, and row
    // 2 stays. The height is at least 2 here, so height - 1 does not wrap.
    for (std::uint32_t top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        std::swap_ranges(data + top * stride, data + (top + 1) * stride, data + bottom * stride);
    }
    image.topDown = !image.topDown;
}

}  // namespace zeltools
