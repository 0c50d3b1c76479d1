// PNG through libpng: the whole image, or its rows a few at a time.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

struct PngMemory {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

// libpng reports errors by longjmp: everything that lives across the jump is
// kept in this record, owned by the caller of DecodePng, so that no object
// with a destructor is skipped and no local is left indeterminate.
struct PngJob {
    PngMemory memory{};
    const ReadLimits* limits = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Image image;                      // pixels stay empty for a row reader
    std::vector<std::uint8_t> work;   // a row as libpng delivers it, when it
                                      // needs compositing
    std::vector<std::uint8_t> passes; // an interlaced image's first six passes,
                                      // as libpng delivers them
    std::vector<std::uint8_t> passRow;  // one of them: libpng writes a
                                        // full row's bytes whatever the pass
    std::size_t rowBytes = 0;         // bytes of a row from libpng
    int channels = 0;                 // samples of a pixel from libpng
    bool direct = false;              // libpng's rows are the image's rows
    bool interlaced = false;
    std::uint32_t nextRow = 0;
    char message[160] = {};
    bool truncated = false;
    bool sizeRefused = false;  // message is a size or memory limit
    std::string kind;          // description being built

    PngJob() = default;
    PngJob(const PngJob&) = delete;
    PngJob& operator=(const PngJob&) = delete;
    ~PngJob() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

void PngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    PngMemory& m = job->memory;
    if (length > m.size - m.at) {
        job->truncated = true;
        png_error(png, "truncated file");
    }
    std::memcpy(out, m.data + m.at, length);
    m.at += length;
}

void PngError(png_structp png, png_const_charp text) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", text);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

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
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &job, PngRead);
    // Sizes are judged below, with this reader's own message.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(png, 8u << 20);
    // The pixels need none of the metadata chunks (the command takes the
    // metadata through its own chunk walker), and libpng would take memory
    // for what an ICC profile's or a compressed text's header declares:
    // they are skipped unread.
    static const png_byte kSkipped[] = {'i', 'C', 'C', 'P', '\0', 'i', 'T', 'X', 't', '\0',
                                        'z', 'T', 'X', 't', '\0', 't', 'E', 'X', 't', '\0',
                                        'e', 'X', 'I', 'f', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    Image& image = job.image;
    image.width = width;
    image.height = height;
    // Before libpng sizes its own row buffers.
    if (!CheckSize(image, std::uint64_t{width} * 4, *job.limits).empty()) {
        return Refuse(job, CheckSize(image, std::uint64_t{width} * 4, *job.limits));
    }

    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppu, &yppu, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        image.xDpi = DpiFromPerMetre(xppu);
        image.yDpi = DpiFromPerMetre(yppu);
        if (image.xDpi == 0 || image.yDpi == 0) image.xDpi = image.yDpi = 0;
    }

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
        if (png_get_PLTE(png, info, &palette, &entries) != 0 && entries > 0) {
            grey = true;
            for (int i = 0; i < entries; ++i) {
                if (palette[i].red != palette[i].green || palette[i].red != palette[i].blue) {
                    grey = false;
                }
            }
        }
        png_set_palette_to_rgb(png);
        if (hasTrns) png_set_tRNS_to_alpha(png);
        colour = true;
        if (grey) {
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

    const bool bilevel = !colour && !alpha && depth == 1 && colorType == PNG_COLOR_TYPE_GRAY;
    if (!bilevel) {
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (depth == 16) png_set_strip_16(png);
    }
    // Interlaced rows are taken pass by pass, as libpng delivers them.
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
        stride = std::uint64_t{width} * image.samplesPerPixel;
    }
    if (!CheckSize(image, stride, *job.limits).empty()) {
        return Refuse(job, CheckSize(image, stride, *job.limits));
    }
    image.rowStride = static_cast<std::uint32_t>(stride);
    job.direct = job.rowBytes == stride;
    return true;
}

// Composites one row of libpng's grey+alpha or RGB+alpha samples over white.
void CompositeRow(const PngJob& job, const std::uint8_t* in, std::uint8_t* out) {
    const int colourChannels = job.channels - 1;  // the last one is alpha
    for (std::uint32_t x = 0; x < job.image.width; ++x, in += job.channels) {
        for (int c = 0; c < colourChannels; ++c) *out++ = OverWhite(in[c], in[colourChannels]);
    }
}

// Reads `count` rows of the pass libpng is at, `outStride` bytes apart:
// rows of the image's width become the image's rows (composited when
// libpng's samples are not the image's), a narrower pass's rows are kept as
// libpng delivers them.
bool PngReadRows(PngJob& job, std::uint8_t* out, std::size_t outStride, std::uint32_t count,
                 bool fullWidth) {
    png_structp png = job.png;
    if (setjmp(png_jmpbuf(png))) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* row = out + std::size_t{i} * outStride;
        if (!fullWidth) {
            png_read_row(png, job.passRow.data(), nullptr);
            std::memcpy(row, job.passRow.data(), outStride);
            continue;
        }
        // libpng leaves the padding bits of a packed row as they were.
        if (job.image.bitsPerSample == 1) std::memset(row, 0, job.image.rowStride);
        png_read_row(png, job.direct ? row : job.work.data(), nullptr);
        if (!job.direct) CompositeRow(job, job.work.data(), row);
    }
    return true;
}

// Reads the chunks after the last row.
bool PngEnd(PngJob& job) {
    png_structp png = job.png;
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

// Reads the next `count` rows of a non-interlaced PNG into out, and the end
// of the file after the last row.
bool PngRows(PngJob& job, std::uint8_t* out, std::uint32_t count) {
    if (!PngReadRows(job, out, job.image.rowStride, count, true)) return false;
    job.nextRow += count;
    return job.nextRow < job.image.height || PngEnd(job);
}

// Makes `bytes` hold `size` bytes (zeros after the old ones), growing by
// doubling up to `full`: memory follows what has been decoded, not what the
// header declares. False when the memory cannot be had.
bool GrowTo(std::vector<std::uint8_t>& bytes, std::size_t size, std::size_t full) {
    try {
        if (size > bytes.capacity()) bytes.reserve(std::min(full, std::max(size, 2 * bytes.capacity())));
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool NoMemory(PngJob& job) {
    return Refuse(job, "out of memory for a " + std::to_string(job.image.width) + "x" +
                           std::to_string(job.image.height) + " image");
}

// Rows of a non-interlaced PNG, about a megabyte at a time into a pixel
// buffer that grows with them: a file that declares more rows than it holds
// fails having taken memory for the rows it has.
bool PngGrowingRows(PngJob& job) {
    Image& image = job.image;
    const std::size_t stride = image.rowStride;
    const std::size_t full = stride * image.height;
    const auto chunk = static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{1} << 20) / stride));
    for (std::uint32_t y = 0; y < image.height;) {
        const std::uint32_t n = std::min(chunk, image.height - y);
        if (!GrowTo(image.pixels, (std::size_t{y} + n) * stride, full)) return NoMemory(job);
        if (!PngRows(job, image.pixels.data() + std::size_t{y} * stride, n)) return false;
        y += n;
    }
    return true;
}

// Bytes of one row of pass `pass` as libpng delivers it.
std::size_t PassRowBytes(const PngJob& job, int pass) {
    const std::size_t columns = PNG_PASS_COLS(job.image.width, pass);
    const std::size_t bits = job.image.bitsPerSample == 1 ? 1 : 8 * static_cast<std::size_t>(job.channels);
    return (columns * bits + 7) / 8;
}

// The image's rows from the first six passes: each pixel to its place.
bool PngAssemble(PngJob& job) {
    Image& image = job.image;
    const std::size_t stride = image.rowStride;
    const std::size_t full = stride * image.height;
    if (!GrowTo(image.pixels, full, full)) return NoMemory(job);
    const std::uint8_t* in = job.passes.data();
    const auto spp = static_cast<std::size_t>(image.samplesPerPixel);
    const auto channels = static_cast<std::size_t>(job.channels);
    for (int pass = 0; pass < 6; ++pass) {
        const std::uint32_t columns = PNG_PASS_COLS(image.width, pass);
        const std::uint32_t rows = PNG_PASS_ROWS(image.height, pass);
        if (columns == 0 || rows == 0) continue;
        const std::size_t rowBytes = PassRowBytes(job, pass);
        for (std::uint32_t r = 0; r < rows; ++r, in += rowBytes) {
            std::uint8_t* out = image.pixels.data() + std::size_t{PNG_ROW_FROM_PASS_ROW(r, pass)} * stride;
            for (std::uint32_t c = 0; c < columns; ++c) {
                const std::size_t x = PNG_COL_FROM_PASS_COL(c, pass);
                if (image.bitsPerSample == 1) {
                    if ((in[c >> 3] >> (7 - (c & 7))) & 1) out[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                    continue;
                }
                const std::uint8_t* pixel = in + c * channels;
                std::uint8_t* to = out + x * spp;
                if (job.direct) {
                    std::memcpy(to, pixel, spp);
                } else {
                    for (std::size_t k = 0; k < channels - 1; ++k) to[k] = OverWhite(pixel[k], pixel[channels - 1]);
                }
            }
        }
    }
    std::vector<std::uint8_t>().swap(job.passes);
    std::vector<std::uint8_t>().swap(job.passRow);
    return true;
}

// An interlaced PNG pass by pass (libpng's own interlace handling would
// want every row of the image before the first pass). The first six passes
// are held as they come, in a buffer that grows with them, and put in place
// once they are complete; the seventh, every odd row at full width, is
// decoded straight into the image.
bool PngPasses(PngJob& job) {
    Image& image = job.image;
    const std::size_t stride = image.rowStride;
    std::size_t held = 0;
    job.passRow.assign(job.rowBytes, 0);
    for (int pass = 0; pass < 7; ++pass) {
        const std::uint32_t columns = PNG_PASS_COLS(image.width, pass);
        const std::uint32_t rows = PNG_PASS_ROWS(image.height, pass);
        if (columns == 0 || rows == 0) continue;  // libpng skips the pass too
        if (pass == 6) {
            if (!PngAssemble(job)) return false;
            if (!PngReadRows(job, image.pixels.data() + stride, 2 * stride, rows, true)) return false;
            continue;
        }
        const std::size_t rowBytes = PassRowBytes(job, pass);
        const std::size_t all = held + rowBytes * rows;
        const auto chunk = static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{1} << 20) / rowBytes));
        for (std::uint32_t r = 0; r < rows;) {
            const std::uint32_t n = std::min(chunk, rows - r);
            if (!GrowTo(job.passes, held + rowBytes * n, all)) return NoMemory(job);
            if (!PngReadRows(job, job.passes.data() + held, rowBytes, n, false)) return false;
            held += rowBytes * n;
            r += n;
        }
    }
    if (image.pixels.empty() && !PngAssemble(job)) return false;  // no seventh pass
    return PngEnd(job);
}

// Decodes the whole image into job.image.pixels.
bool DecodePng(PngJob& job) {
    if (!PngOpen(job)) return false;
    const Image& image = job.image;
    // The declared image within the limits, with the passes an interlaced
    // one holds until its last: memory is then taken as rows arrive.
    const std::uint64_t pixels = std::uint64_t{image.rowStride} * image.height;
    const std::uint64_t passes = job.interlaced ? std::uint64_t{job.rowBytes} * image.height : 0;
    if (pixels + passes > job.limits->maxBytes) {
        return Refuse(job, "image too large for the memory limit");
    }
    job.work.assign(job.direct ? 0 : job.rowBytes, 0);
    return job.interlaced ? PngPasses(job) : PngGrowingRows(job);
}

std::string PngFailure(const PngJob& job) {
    if (job.truncated) return "truncated PNG file";
    if (job.sizeRefused) return job.message;
    return std::string("bad PNG file: ") + job.message;
}

// Rows of a PNG as libpng decodes them; an interlaced one is decoded whole.
class PngRowReader final : public RowReader {
public:
    explicit PngRowReader(std::unique_ptr<PngJob> job) : job_(std::move(job)) {
        // The description without the pixels an interlaced image holds.
        std::vector<std::uint8_t> pixels = std::move(job_->image.pixels);
        info_ = job_->image;
        info_.pixels.clear();
        job_->image.pixels = std::move(pixels);
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        PngJob& job = *job_;
        if (job.interlaced) {
            std::memcpy(out, job.image.pixels.data() + std::size_t{next_} * info_.rowStride,
                        std::size_t{count} * info_.rowStride);
            return true;
        }
        if (PngRows(job, out, count)) return true;
        error_ = PngFailure(job);
        return false;
    }
    std::size_t ConsumedPrefix() const override {
        // libpng reads its input front to back.
        return job_->interlaced ? job_->memory.size : job_->memory.at;
    }
    std::unique_ptr<PngJob> job_;
};

}  // namespace

ReadResult ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    auto job = std::make_unique<PngJob>();
    job->memory = {data, size, 0};
    job->limits = &limits;
    if (!DecodePng(*job)) return Fail(PngFailure(*job));
    ReadResult r;
    r.ok = true;
    r.image = std::move(job->image);
    r.image.metadata = ReadPngMetadata(data, size);
    return r;
}

RowReaderResult OpenPngReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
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
        job->memory = {data, size, 0};
        job->limits = &limits;
        if (!DecodePng(*job)) {
            result.error = PngFailure(*job);
            return result;
        }
    } else {
        job->work.assign(job->direct ? 0 : job->rowBytes, 0);
    }
    // The limits are the caller's and need not outlive the reader.
    job->limits = nullptr;
    job->image.metadata = ReadPngMetadata(data, size);
    result.reader = std::make_unique<PngRowReader>(std::move(job));
    return result;
}

}  // namespace zeltools::detail
