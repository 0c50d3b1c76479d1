// zel/jpeg_encoder.hpp - a header-only C++20 interface over ZelJpegEncoder.
//
// It owns every handle it creates (RAII) and reports failures as values,
// never by exception; user code sees no raw handle and frees nothing.
//
//   zel::ImageView view{rgb.data(), width, height, 3 * width, zel::PixelFormat::rgb};
//   zel::EncodeOptions options;            // quality 75, 4:2:0, colour, baseline, 72 dpi
//   options.quality = 90;
//   auto jpeg = zel::encode(view, options);        // zel::Result<std::vector<std::uint8_t>>
//   if (!jpeg) std::cerr << jpeg.error().message << '\n';
//   else       use(jpeg.value());
//
//   auto written = zel::encode_to_file(view, options, "out.jpg");  // Result<std::uint64_t>
//
// Strip by strip (top-down rows, baseline only), straight to a file:
//   auto strips = zel::StripEncoder::to_file("out.jpg", width, height, stride,
//                                            zel::PixelFormat::rgb, options);
//   while (...) strips.value().write(rows, count);   // Result<void> each
//   strips.value().finish();   // Result<void>: an error unless every row went in;
//   // the file appears, complete, when the last row has been written
//
// encode() and encode_to_file() retry with a larger output buffer when the
// coded image does not fit the first one. A strip encoder cannot: the coded
// bits of earlier strips are gone, so a strip that does not fit fails with
// EncErrStream and Error::buffer_full set, and the image has to be started
// again with a larger strip_buffer_size (buffer_full false: the file could
// not be written).
//
// Only the public C header is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ZelJpegEncoder.h"

namespace zel {

enum class PixelFormat : std::uint32_t {
    bilevel = ZelPixelBilevel,                 // 1 bit, MSB first, 1 = white
    bilevel_inverted = ZelPixelBilevelInverted,  // 1 bit, MSB first, 0 = white
    grey = ZelPixelGrey,
    rgb = ZelPixelRgb,
    bgr = ZelPixelBgr,
    planar_rgb = ZelPixelPlanarRgb,
    planar_bgr = ZelPixelPlanarBgr,
    rgbx = ZelPixelRgbx,
    bgrx = ZelPixelBgrx,
    ycbcr = ZelPixelYcbcr,
};

enum class Sampling : std::int32_t {
    s420 = ZelSampling420,  // chroma halved both ways
    s440 = ZelSampling440,  // chroma halved vertically
    s444 = ZelSampling444,  // full-resolution chroma
};

enum class RowOrder { top_down, bottom_up };

// What the stream is to be.
struct EncodeOptions {
    int quality = 75;                 // 1..100 (0 or below: the reference tables)
    Sampling sampling = Sampling::s420;
    int components = 3;               // 1: grey, 3: colour
    bool progressive = false;         // spectral selection scans
    std::uint16_t x_dpi = 72;
    std::uint16_t y_dpi = 72;
    // First output buffer in bytes; 0: the library's default for the image,
    // ZelDefaultBufferSize (components + 1 bytes a pixel, plus 64 KB). It
    // grows on demand (whole-image encodes only). The buffer is zero-filled
    // by calloc, so the pages the stream never reaches cost no memory.
    std::uint32_t buffer_size = 0;
    // Output buffer of a strip encoder writing to a file; 0: the same
    // default, made for the rows of one call and the 16 the library may
    // hold back from the call before.
    std::uint32_t strip_buffer_size = 0;
};

// The caller's rows. stride is the distance in bytes from one row to the
// next in memory; with RowOrder::bottom_up the first row in memory is the
// image's bottom row.
struct ImageView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    PixelFormat format = PixelFormat::rgb;
    RowOrder order = RowOrder::top_down;
};

// A readable name for a result code of the C interface.
inline const char* result_message(std::int32_t code) {
    switch (code) {
        case EncOk: return "ok";
        case EncErrStream: return "output buffer too small, out of memory, or the file could not be written";
        case EncErrImageLayout: return "image layout does not fit the rows (size, stride, format or row order)";
        case EncErrNoPixels: return "no pixel rows given";
        case EncErrBitDepth: return "unsupported bits per sample";
        case EncErrBadParameter: return "bad parameter (sampling, size, or strips of a progressive or bottom-up image)";
        case EncErrUnsupported: return "unsupported precision, component count or progression";
        default: return "unknown result code";
    }
}

struct Error {
    std::int32_t code = 0;  // an Enc... result code of the C interface
    std::string message;
    // EncErrStream from a strip encoder: true when the strip's coded data
    // did not fit the output buffer (start again with a larger
    // strip_buffer_size), false when the file could not be written.
    bool buffer_full = false;
};

inline Error make_error(std::int32_t code, std::string context = {}) {
    std::string text = result_message(code);
    if (!context.empty()) text = context + ": " + text;
    return Error{code, std::move(text)};
}

// A value or an Error.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}
    explicit operator bool() const { return state_.index() == 0; }
    bool ok() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}
    explicit operator bool() const { return !failed_; }
    bool ok() const { return !failed_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

namespace detail {

struct HandleDeleter {
    void operator()(JpegHandle* h) const { ZelFreeJpeg(h); }
};
using HandlePtr = std::unique_ptr<JpegHandle, HandleDeleter>;

inline std::uint32_t bits_per_sample(PixelFormat f) {
    return f == PixelFormat::bilevel || f == PixelFormat::bilevel_inverted ? 1 : 8;
}

inline std::uint32_t samples_per_pixel(PixelFormat f) {
    switch (f) {
        case PixelFormat::bilevel:
        case PixelFormat::bilevel_inverted:
        case PixelFormat::grey: return 1;
        case PixelFormat::rgbx:
        case PixelFormat::bgrx: return 4;
        default: return 3;
    }
}

inline HandlePtr make_handle(std::uint32_t width, std::uint32_t height, const EncodeOptions& o) {
    return HandlePtr(ZelMallocJpeg(static_cast<std::int32_t>(o.sampling), 8, o.components,
                                   o.quality,
                                   o.progressive ? ZelProgressionSpectral : ZelProgressionBaseline,
                                   width, height, o.x_dpi, o.y_dpi));
}

// Gives the handle an output buffer of `size` bytes.
inline bool attach_buffer(JpegHandle* h, std::uint32_t size) {
    h->bufferSize = size;
    return ZelMallocStream(h) != nullptr;
}

inline SourceImage source(const ImageView& v, std::uint32_t lines) {
    SourceImage s{};
    s.pixels = v.pixels;
    s.samplesPerPixel = samples_per_pixel(v.format);
    s.bitsPerSample = bits_per_sample(v.format);
    s.pixelFormat = static_cast<std::uint32_t>(v.format);
    s.topDown = v.order == RowOrder::top_down ? 1 : 0;
    s.width = v.width;
    s.height = v.height;
    s.lines = lines;
    s.rowStride = v.stride;
    return s;
}

// More than the longest stream `rows` rows can give: 64 coefficients of at
// most 26 bits per 8 x 8 block, doubled for stuffed bytes, three full
// components, plus headers.
inline std::uint64_t worst_stream_size(std::uint32_t width, std::uint64_t rows) {
    return std::uint64_t{width} * rows * 24 + (1u << 20);
}

inline std::uint32_t first_buffer_size(const ImageView& v, const EncodeOptions& o) {
    if (o.buffer_size != 0) return o.buffer_size;
    return ZelDefaultBufferSize(o.components, v.width, v.height);
}

inline std::uint32_t grown(std::uint32_t size) {
    const std::uint64_t next = std::uint64_t{size} * 2;
    return next > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(next);
}

// Runs one whole-image encode per buffer size, doubling on EncErrStream.
// `call` encodes with a fresh handle and returns the result code.
template <class Call>
std::int32_t with_growing_buffer(const ImageView& v, const EncodeOptions& o, HandlePtr& handle,
                                 Call&& call, int* attempts) {
    std::uint32_t size = first_buffer_size(v, o);
    for (int attempt = 1;; ++attempt) {
        if (attempts != nullptr) *attempts = attempt;
        handle = make_handle(v.width, v.height, o);
        if (handle == nullptr || !attach_buffer(handle.get(), size)) return EncErrStream;
        const std::int32_t result = call(handle.get());
        if (result != EncErrStream || size == 0xFFFFFFFFu) return result;
        const std::uint32_t next = grown(size);
        // A failure at a buffer larger than any stream of the image can
        // need (every coefficient at its longest code, every byte stuffed)
        // is not a matter of room but of memory.
        const std::uint64_t worst = worst_stream_size(v.width, v.height);
        if (size > worst) return result;
        size = next;
    }
}

}  // namespace detail

// Encodes the whole image to a JFIF stream in memory. `attempts`, when given,
// receives the number of output buffers tried.
inline Result<std::vector<std::uint8_t>> encode(const ImageView& view, const EncodeOptions& options,
                                                int* attempts = nullptr) {
    detail::HandlePtr handle;
    SourceImage image = detail::source(view, view.height);
    const std::int32_t result = detail::with_growing_buffer(
        view, options, handle,
        [&](JpegHandle* h) { return ZelJpegEncoderToStr(&image, h, ModeWholeImage); }, attempts);
    if (result != EncOk) return make_error(result);
    const std::uint8_t* data = handle->buffer;
    const std::int32_t length = handle->bytesWritten;
    if (data == nullptr || length <= 0) return make_error(EncErrStream, "empty stream");
    return std::vector<std::uint8_t>(data, data + length);
}

// Encodes the whole image into the file at path (replaced in one step once
// complete; nothing is left on failure). Gives the file's size.
inline Result<std::uint64_t> encode_to_file(const ImageView& view, const EncodeOptions& options,
                                            const std::string& path, int* attempts = nullptr) {
    detail::HandlePtr handle;
    SourceImage image = detail::source(view, view.height);
    std::uint64_t size = 0;
    const std::int32_t result = detail::with_growing_buffer(
        view, options, handle,
        [&](JpegHandle* h) -> std::int32_t {
            image.pixels = view.pixels;
            const std::int32_t r = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
            if (r != EncOk) return r;
            // The stream is complete in memory: its length is known before
            // the file call writes it out and releases the buffer.
            size = static_cast<std::uint64_t>(h->bytesWritten);
            return EncOk;
        },
        attempts);
    if (result != EncOk) return make_error(result);
    // The handle holds the finished stream; a file call with no further
    // rows writes it and gives up the buffer.
    SourceImage none = detail::source(view, 0);
    const std::int32_t written = ZelJpegEncoderToFile(&none, path.c_str(), handle.get(), ModeWholeImage);
    if (written != EncOk) return make_error(written, "cannot write " + path);
    return size;
}

// Takes an image's rows strip by strip, in order from the top, and writes
// the stream to a file (bounded memory) or collects it in memory.
class StripEncoder {
public:
    // Rows go to `path` as they are coded; the file appears complete when
    // the last row has been written, and nothing is left if the encoder is
    // dropped before.
    static Result<StripEncoder> to_file(const std::string& path, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t stride,
                                        PixelFormat format, const EncodeOptions& options,
                                        std::uint32_t rows_per_call = 16) {
        // One call codes its own rows and at most 15 rows the library held
        // back from the call before.
        std::uint32_t size = options.strip_buffer_size;
        if (size == 0) {
            const std::uint32_t rows = rows_per_call > 0xFFFFFFFFu - 16 ? 0xFFFFFFFFu : rows_per_call + 16;
            size = ZelDefaultBufferSize(options.components, width, rows);
        }
        return create(path, true, width, height, stride, format, options, size);
    }

    // The whole stream stays in memory; take it with stream() once finished().
    static Result<StripEncoder> to_memory(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t stride, PixelFormat format,
                                          const EncodeOptions& options) {
        // 0: the library's own size, ZelDefaultBufferSize for the image.
        return create({}, false, width, height, stride, format, options, options.buffer_size);
    }

    // Passes `lines` rows starting at `rows` (each `stride` bytes apart).
    Result<void> write(const std::uint8_t* rows, std::uint32_t lines) {
        if (finished()) return make_error(EncErrImageLayout, "all rows already written");
        SourceImage image = detail::source(view_, lines);
        image.pixels = rows;
        const std::uint64_t before = std::uint64_t{rows_done()} + rows_held();
        const std::int32_t r = to_file_
                                   ? ZelJpegEncoderToFile(&image, path_.c_str(), handle_.get(), ModeStrips)
                                   : ZelJpegEncoderToStr(&image, handle_.get(), ModeStrips);
        if (r == EncOk) return {};
        failed_ = true;
        if (r != EncErrStream) return make_error(r);
        // A pass that does not fit drops its rows, so the rows taken fall
        // short of the call's; a call whose rows were all coded failed in
        // writing them out.
        const std::uint64_t after = std::uint64_t{rows_done()} + rows_held();
        const bool full = !to_file_ || after < before + lines;
        Error e = make_error(r, full ? "strip did not fit the output buffer" : "cannot write " + path_);
        e.buffer_full = full;
        return e;
    }

    // Bytes of the output buffer: one strip's coded data must fit in it.
    std::uint32_t buffer_size() const { return handle_ ? handle_->bufferSize : 0; }

    std::uint32_t rows_done() const { return handle_ ? handle_->linesEncoded : 0; }
    // Rows passed but not coded yet: the library codes 16 rows at a time.
    std::uint32_t rows_held() const {
        const SourceImage* store = handle_ ? handle_->lineStore : nullptr;
        return store != nullptr ? store->lines : 0;
    }
    bool finished() const { return handle_ && rows_done() >= view_.height; }
    bool failed() const { return failed_; }

    // Ends the image: an error unless every row went in (the file, or the
    // stream, is complete exactly when this succeeds).
    Result<void> finish() const {
        if (failed_) return make_error(EncErrStream, "an earlier strip failed");
        if (!finished()) {
            return make_error(EncErrImageLayout, "image incomplete: " + std::to_string(rows_done() + rows_held()) +
                                                     " of " + std::to_string(view_.height) + " rows written");
        }
        return {};
    }

    // The stream of a finished in-memory encoder.
    std::vector<std::uint8_t> stream() const {
        if (!finished() || to_file_) return {};
        const std::uint8_t* data = handle_->buffer;
        const std::int32_t length = handle_->bytesWritten;
        if (data == nullptr || length <= 0) return {};
        return std::vector<std::uint8_t>(data, data + length);
    }

private:
    static Result<StripEncoder> create(std::string path, bool toFile, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t stride,
                                       PixelFormat format, const EncodeOptions& options,
                                       std::uint32_t bufferSize) {
        if (options.progressive) {
            return make_error(EncErrBadParameter, "strips need a baseline stream");
        }
        StripEncoder e;
        e.handle_ = detail::make_handle(width, height, options);
        if (e.handle_ == nullptr || !detail::attach_buffer(e.handle_.get(), bufferSize)) {
            return make_error(EncErrStream, "cannot allocate the encoder");
        }
        e.view_ = ImageView{nullptr, width, height, stride, format, RowOrder::top_down};
        e.path_ = std::move(path);
        e.to_file_ = toFile;
        return e;
    }

    StripEncoder() = default;

    detail::HandlePtr handle_;
    ImageView view_;
    std::string path_;
    bool to_file_ = false;
    bool failed_ = false;
};

}  // namespace zel
