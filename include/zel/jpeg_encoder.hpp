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
//                                            zel::PixelFormat::rgb, options, rows);
//   while (...) strips.value().write(rows, count);   // Result<void> each
//   strips.value().finish();   // Result<void>: an error unless every row went in;
//   // the file appears, complete, when the last row has been written
//
// Metadata rides in the options and comes out as segments after APP0, the
// coded image the same bytes as without:
//   options.icc_profile = profile;   // APP2 ICC_PROFILE, split as needed
//   options.exif = tiff;             // APP1 Exif
//   options.xmp = packet;            // APP1 XMP
//   options.comment = text;          // COM
//
// encode() and encode_to_file() retry with a larger output buffer when the
// coded image does not fit the first one. A strip encoder cannot: the coded
// bits of earlier strips are gone, so a strip that does not fit fails with
// EncErrStream and Cause::buffer_too_small, and the image has to be started
// again with a larger strip_buffer_size.
//
// A file is replaced in one step once complete (ZelJpegEncoderToFile). With
// EncodeOptions::overwrite false an existing file is never replaced, even
// one made while the image was being coded: the stream is put together
// under a staging name beside the target (`.zt-<key>-<pid>-s<tag>`, the
// library's own form of temporary name) and given the target's name by a
// rename that refuses to replace; a file already there gives
// Cause::file_exists and the staging file goes.
//
// Every Error carries the C result code and a Cause, which tells apart what
// one code covers (EncErrStream: a buffer too small, no memory, or a file
// that could not be written); a file that could not be written also
// carries the system's error number:
//   switch (jpeg.error().cause) {
//       case zel::Cause::cannot_write_file: report(std::strerror(jpeg.error().system_error)); break;
//       ...
//   }
//
// Threads: EncodeOptions::threads (or set_threads) sets ZELJPEG_THREADS, the
// most threads one library call may use; the library reads it at every call
// and cuts a pass of a megapixel or more into bands coded side by side (a
// strip encoder's passes are its rows_per_call rows). The variable belongs to
// the process: set it before other threads encode, never while they do.
//
// Smaller files: options.optimize_coding = true codes the finished stream
// again with Huffman tables made for the image (zel/optimize_stream.hpp),
// the same pixels to the last one; the C interface's own streams keep their
// fixed tables, byte for byte. A program that links ZelJpegOptimize (or
// ZelJpegOptimizeStatic), whose targets define ZEL_OPTIMIZE_ENCODE, gets the
// same bytes for a whole image faster: encode() and encode_to_file() then
// code the image's coefficients once with its own tables
// (ZelJpegOptimizeEncode) instead of coding, decoding and coding again.
//
// Only the public C headers are used, and the header-only zel/optimize_stream.hpp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ZelJpegEncoder.h"
#include "detail/stream_positions.hpp"
#include "result_codes.hpp"
#include "optimize_stream.hpp"
#if defined(ZEL_OPTIMIZE_ENCODE)
#include "ZelJpegOptimize.h"
#endif

#include "detail/files.hpp"

// The descriptors of the optimized strip file (write_staged_file).
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    // Files: false leaves a file already at the path as it is (the call
    // fails with Cause::file_exists), whenever it appeared.
    bool overwrite = true;
    // Metadata, written as segments after APP0 of the finished stream (the
    // coded image is the same bytes with or without them); empty: none.
    // ICC profile: APP2 "ICC_PROFILE" segments of at most 65519 bytes of
    // the profile each, at most 255 of them. EXIF: the TIFF structure
    // ("II*\0..." or "MM\0*..."), at most 65527 bytes, given an APP1 "Exif"
    // header here (data that already starts with "Exif\0\0" is taken as it
    // is). XMP: the packet, at most 65504 bytes, in APP1 with the XMP
    // namespace. Comment: a COM segment of at most 65533 bytes, before the
    // library's own identification comment.
    std::vector<std::uint8_t> icc_profile;
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> xmp;
    std::vector<std::uint8_t> comment;
    // The most threads one library call may use: 0 leaves ZELJPEG_THREADS
    // as the environment has it; n sets ZELJPEG_THREADS=n (set_threads)
    // before each call. That is a setting of the whole process, read by every
    // encode in it: set it before other threads encode, never while they do.
    std::uint32_t threads = 0;
    // Huffman tables made for the image (optimize_stream): the same pixels
    // in a smaller file, for one more pass over the coded data. The tables
    // of the C interface's own streams are fixed; these are not. Strips to
    // a file are written as the library codes them, then read back twice
    // and written again, in bounded memory.
    bool optimize_coding = false;
};

// Sets ZELJPEG_THREADS to `threads` for every encode call of the process
// from now on (0 leaves it as it is); nothing is written when it already
// says so. Changing the environment is not safe while another thread reads
// it, as an encode call does: call this before other threads encode. False
// when the environment cannot be changed.
inline bool set_threads(std::uint32_t threads) {
    if (threads == 0) return true;
    char text[16];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(threads));
    const char* now = std::getenv("ZELJPEG_THREADS");
    if (now != nullptr && std::strcmp(now, text) == 0) return true;
#if defined(_WIN32)
    return _putenv_s("ZELJPEG_THREADS", text) == 0;
#else
    return ::setenv("ZELJPEG_THREADS", text, 1) == 0;
#endif
}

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

// result_message, cause_of and Cause: zel/result_codes.hpp.

struct Error {
    std::int32_t code = 0;  // an Enc... result code of the C interface
    std::string message;
    // Kept for callers that test it: cause == Cause::buffer_too_small.
    bool buffer_full = false;
    Cause cause = Cause::none;
    // Cause::cannot_write_file: errno as the failing system call left it
    // (ENOENT, EACCES, ENOSPC, ...), 0 when the system gave none;
    // Cause::out_of_memory: ENOMEM where an allocation failed.
    int system_error = 0;
};

// An error with the cause and message given.
inline Error make_error(Cause cause, std::int32_t code, std::string message, int system_error = 0) {
    Error e;
    e.code = code;
    e.message = std::move(message);
    e.buffer_full = cause == Cause::buffer_too_small;
    e.cause = cause;
    e.system_error = system_error;
    return e;
}

// An error for a result code: its readable name after `context`, and the
// cause the code stands for.
inline Error make_error(std::int32_t code, std::string context = {}) {
    std::string text = result_message(code);
    if (!context.empty()) text = context + ": " + text;
    return make_error(cause_of(code), code, std::move(text));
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

// ---------------------------------------------------------------- metadata

// Bytes of metadata one segment holds at most, after its identifier.
inline constexpr std::size_t kIccChunkBytes = 65519;  // 65533 - "ICC_PROFILE\0", sequence, count
inline constexpr std::size_t kIccMaxChunks = 255;
inline constexpr std::size_t kExifMaxBytes = 65527;   // 65533 - "Exif\0\0"
inline constexpr std::size_t kXmpMaxBytes = 65504;    // 65533 - the namespace and its zero
inline constexpr std::size_t kCommentMaxBytes = 65533;

namespace detail {

inline void put_segment(std::vector<std::uint8_t>& out, std::uint8_t marker, const char* id,
                        std::size_t idLength, const std::uint8_t* data, std::size_t size,
                        const std::uint8_t* extra = nullptr, std::size_t extraLength = 0) {
    const std::size_t length = 2 + idLength + extraLength + size;
    out.push_back(0xFF);
    out.push_back(marker);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), id, id + idLength);
    if (extraLength != 0) out.insert(out.end(), extra, extra + extraLength);
    if (size != 0) out.insert(out.end(), data, data + size);
}

}  // namespace detail

// The segments of the options' metadata, in the order they go after APP0:
// APP1 Exif, APP1 XMP, APP2 ICC_PROFILE (in sequence), COM. Empty when the
// options carry none; an error when a part is larger than its segments hold.
inline Result<std::vector<std::uint8_t>> metadata_segments(const EncodeOptions& o) {
    std::vector<std::uint8_t> out;
    auto refuse = [](const char* what, std::size_t size, std::size_t most) {
        return make_error(Cause::refused_parameter, EncErrBadParameter,
                          std::string(what) + " of " + std::to_string(size) + " bytes is larger than " +
                              std::to_string(most) + " bytes");
    };
    if (!o.exif.empty()) {
        static const char kExif[] = {'E', 'x', 'i', 'f', '\0', '\0'};
        const bool headed = o.exif.size() >= 6 && std::equal(kExif, kExif + 6, o.exif.begin());
        const std::size_t body = o.exif.size() - (headed ? 6 : 0);
        if (body > kExifMaxBytes) return refuse("EXIF data", body, kExifMaxBytes);
        detail::put_segment(out, 0xE1, kExif, 6, o.exif.data() + (headed ? 6 : 0), body);
    }
    if (!o.xmp.empty()) {
        static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";  // with its zero
        if (o.xmp.size() > kXmpMaxBytes) return refuse("an XMP packet", o.xmp.size(), kXmpMaxBytes);
        detail::put_segment(out, 0xE1, kXmp, sizeof kXmp, o.xmp.data(), o.xmp.size());
    }
    if (!o.icc_profile.empty()) {
        static const char kIcc[] = "ICC_PROFILE";  // with its zero
        const std::size_t chunks = (o.icc_profile.size() + kIccChunkBytes - 1) / kIccChunkBytes;
        if (chunks > kIccMaxChunks) {
            return refuse("an ICC profile", o.icc_profile.size(), kIccChunkBytes * kIccMaxChunks);
        }
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t at = i * kIccChunkBytes;
            const std::size_t n = std::min(kIccChunkBytes, o.icc_profile.size() - at);
            // Chunks are numbered from 1, each with the count.
            const std::uint8_t numbers[2] = {static_cast<std::uint8_t>(i + 1),
                                             static_cast<std::uint8_t>(chunks)};
            detail::put_segment(out, 0xE2, kIcc, sizeof kIcc, o.icc_profile.data() + at, n, numbers, 2);
        }
    }
    if (!o.comment.empty()) {
        if (o.comment.size() > kCommentMaxBytes) {
            return refuse("a comment", o.comment.size(), kCommentMaxBytes);
        }
        detail::put_segment(out, 0xFE, "", 0, o.comment.data(), o.comment.size());
    }
    return out;
}

// Where metadata segments go in a stream: after SOI and the APP0 segment
// that follows it (after SOI alone when no APP0 follows).
inline std::size_t metadata_position(const std::uint8_t* stream, std::size_t size) {
    if (size < 2 || stream[0] != 0xFF || stream[1] != 0xD8) return 0;
    if (size >= 6 && stream[2] == 0xFF && stream[3] == 0xE0) {
        const std::size_t end = 4 + ((std::size_t{stream[4]} << 8) | stream[5]);
        if (end <= size) return end;
    }
    return 2;
}

namespace detail {

// The error of a file that could not be written.
inline Error file_error(const std::string& path, int system_error) {
    if (system_error == EEXIST) {
        return make_error(Cause::file_exists, EncErrStream, path + " exists", EEXIST);
    }
    std::string text = "cannot write " + path;
    if (system_error != 0) text += std::string(": ") + std::strerror(system_error);
    return make_error(Cause::cannot_write_file, EncErrStream, std::move(text), system_error);
}

// Gives the finished staging file the target's name (commit_staging).
inline std::optional<Error> commit_staged(const std::string& staging, const std::string& path) {
    if (const int error = commit_staging(staging, path); error != 0) return file_error(path, error);
    return std::nullopt;
}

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
// `call` encodes with a fresh handle and returns the result code. Gives
// nothing when the image is coded, else the error.
template <class Call>
std::optional<Error> with_growing_buffer(const ImageView& v, const EncodeOptions& o, HandlePtr& handle,
                                         Call&& call, int* attempts) {
    std::uint32_t size = first_buffer_size(v, o);
    for (int attempt = 1;; ++attempt) {
        if (attempts != nullptr) *attempts = attempt;
        handle = make_handle(v.width, v.height, o);
        // An image without rows gets no buffer (the library would refuse
        // one); the encode call then says what is wrong with it.
        if (handle == nullptr || (v.height != 0 && !attach_buffer(handle.get(), size))) {
            return make_error(Cause::out_of_memory, EncErrStream,
                              "out of memory for an output buffer of " + std::to_string(size) + " bytes",
                              ENOMEM);
        }
        set_threads(o.threads);
        errno = 0;
        const std::int32_t result = call(handle.get());
        if (result == EncOk) return std::nullopt;
        if (result != EncErrStream) return make_error(result);
        // An allocation inside the library failed (on whichever of the
        // call's threads, the library says so in errno): a larger buffer
        // would only ask for more.
        if (errno == ENOMEM) {
            return make_error(Cause::out_of_memory, EncErrStream, "out of memory while encoding", ENOMEM);
        }
        // A failure at a buffer larger than any stream of the image can
        // need (every coefficient at its longest code, every byte stuffed)
        // is not a matter of room but of memory.
        if (size > worst_stream_size(v.width, v.height)) {
            return make_error(Cause::out_of_memory, EncErrStream, "out of memory while encoding");
        }
        if (size == 0xFFFFFFFFu) {
            return make_error(Cause::buffer_too_small, EncErrStream,
                              "the coded image does not fit the largest output buffer (4 GB)");
        }
        size = grown(size);
    }
}

// The stream with the segments inserted after APP0.
inline std::vector<std::uint8_t> with_metadata(std::vector<std::uint8_t> stream,
                                               const std::vector<std::uint8_t>& segments) {
    if (segments.empty()) return stream;
    const std::size_t at = metadata_position(stream.data(), stream.size());
    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
    return stream;
}

// Inserts the segments after APP0 in the stream a handle holds, between two
// of the library's calls: the library writes its next pass at bytesWritten,
// and a file call writes the bytesWritten bytes of the buffer, so the
// stream goes on after the segments. The positions the handle gives are
// moved with the bytes they point at. False, with nothing changed, when the
// buffer has no room for them.
inline bool insert_into_handle(JpegHandle* h, const std::vector<std::uint8_t>& segments) {
    if (segments.empty()) return true;
    std::uint8_t* const buffer = h->buffer;
    const std::int32_t written = h->bytesWritten;
    const std::uint32_t capacity = h->bufferSize;
    if (buffer == nullptr || written <= 0) return false;
    const auto length = static_cast<std::size_t>(written);
    if (capacity < length || capacity - length < segments.size() ||
        length + segments.size() > 0x7FFFFFFFu) {
        return false;
    }
    const std::size_t at = metadata_position(buffer, length);
    std::memmove(buffer + at + segments.size(), buffer + at, length - at);
    std::memcpy(buffer + at, segments.data(), segments.size());
    h->bytesWritten = static_cast<std::int32_t>(length + segments.size());
    move_stream_positions(*h, reinterpret_cast<std::uintptr_t>(buffer + at), length - at,
                          buffer + at + segments.size(), Outside::kept);
    return true;
}

// Writes a finished stream (with its metadata) to path as the library
// writes its own: a staging file beside it (of the form of the library's
// temporaries, so that their clean-up covers it), put on the device, then
// given the target's name in one step, over a file there only when
// `overwrite`; nothing is left on failure.
//
// `write(fd)` puts the bytes into the open staging file and gives 0 or the
// system's error number; a negative number is a failure of its own, which
// it reports itself: the staging file goes and the error is `refused`.
template <class Write>
inline std::optional<Error> write_staged_file(const std::string& path, bool overwrite, const void* tag,
                                              Write&& write, const Error& refused = Error{}) {
    const std::string staging = staging_path(path, tag);
#if defined(_WIN32)
    const int fd = _open(staging.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) return file_error(path, errno != EEXIST ? errno : EIO);
    int error = write(fd);
    if (error < 0) {
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
        std::remove(staging.c_str());
        return refused;
    }
#if defined(_WIN32)
    if (error == 0 && _commit(fd) != 0) error = errno != 0 ? errno : EIO;
    if (_close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
#else
    if (error == 0 && ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
#endif
    if (error != 0) {
        std::remove(staging.c_str());
        return file_error(path, error);
    }
    if (!overwrite) return commit_staged(staging, path);
#if defined(_WIN32)
    constexpr unsigned long kReplaceExisting = 0x1, kWriteThrough = 0x8;
    if (MoveFileExA(staging.c_str(), path.c_str(), kReplaceExisting | kWriteThrough) == 0) {
        error = GetLastError() == 5 ? EACCES : EIO;  // ERROR_ACCESS_DENIED
    }
#else
    if (std::rename(staging.c_str(), path.c_str()) != 0) error = errno != 0 ? errno : EIO;
#endif
    if (error != 0) {
        std::remove(staging.c_str());
        return file_error(path, error);
    }
    if (const int synced = sync_directory_of(path); synced != 0) return file_error(path, synced);
    return std::nullopt;
}

// A stream of the library coded again with its own Huffman tables
// (EncodeOptions::optimize_coding).
inline Result<std::vector<std::uint8_t>> optimized(const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> out;
    std::string why;
    if (!optimize_stream(stream.data(), stream.size(), out, &why)) {
        return make_error(Cause::unknown, EncErrStream, "cannot optimize the stream: " + why);
    }
    return out;
}

// The stream in the file `from` coded again with its own Huffman tables
// into the file at path (as write_staged_file writes), reading `from` twice
// in bounded memory; `from` goes in every case.
inline std::optional<Error> write_optimized_file(const std::string& from, const std::string& path,
                                                 bool overwrite, const void* tag) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) {
        const int error = errno != 0 ? errno : EIO;
        std::remove(from.c_str());
        return file_error(path, error);
    }
    std::string why;
    auto failed = write_staged_file(
        path, overwrite, tag,
        [&](int fd) {
#if defined(_WIN32)
            std::FILE* out = _fdopen(_dup(fd), "wb");
#else
            std::FILE* out = ::fdopen(::dup(fd), "wb");
#endif
            if (out == nullptr) return errno != 0 ? errno : EIO;
            const bool coded = optimize_stream(in, out, &why);
            const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
            std::fclose(out);
            if (!written) return errno != 0 ? errno : EIO;
            return coded ? 0 : -1;
        },
        make_error(Cause::unknown, EncErrStream, "cannot optimize the stream"));
    std::fclose(in);
    std::remove(from.c_str());
    if (failed && failed->cause == Cause::unknown) failed->message += ": " + why;
    return failed;
}

// The finished stream a handle holds as the caller gets it: coded again
// with its own Huffman tables when `optimize`, with the segments after APP0.
inline Result<std::vector<std::uint8_t>> finished_stream(const JpegHandle* h, bool optimize,
                                                         const std::vector<std::uint8_t>& segments) {
    const std::uint8_t* data = h->buffer;
    const std::int32_t length = h->bytesWritten;
    if (data == nullptr || length <= 0) return make_error(Cause::unknown, EncErrStream, "empty stream");
    std::vector<std::uint8_t> stream(data, data + length);
    if (optimize) {
        auto smaller = optimized(stream);
        if (!smaller) return smaller.error();
        stream = std::move(smaller.value());
    }
    return with_metadata(std::move(stream), segments);
}

// Gives a handle that holds a finished stream a new buffer holding `stream`
// instead (its stream as finished_stream makes it), for a file call with no
// further rows to write; the positions the handle gives are dropped.
inline std::optional<Error> hold_stream(JpegHandle* h, const std::vector<std::uint8_t>& stream) {
    h->bufferSize = static_cast<std::uint32_t>(std::min<std::size_t>(stream.size(), 0xFFFFFFFFu));
    if (stream.size() > 0x7FFFFFFFu || ZelMallocStream(h) == nullptr) {
        return make_error(Cause::out_of_memory, EncErrStream, "out of memory for the finished stream");
    }
    std::memcpy(h->buffer, stream.data(), stream.size());
    h->bytesWritten = static_cast<std::int32_t>(stream.size());
    return std::nullopt;
}

// Codes the whole image into `handle` (a new one per buffer size tried).
inline std::optional<Error> encode_whole(const ImageView& view, const EncodeOptions& options, HandlePtr& handle,
                                         int* attempts) {
    SourceImage image = source(view, view.height);
    return with_growing_buffer(
        view, options, handle,
        [&](JpegHandle* h) {
            image.pixels = view.pixels;
            return ZelJpegEncoderToStr(&image, h, ModeWholeImage);
        },
        attempts);
}

#if defined(ZEL_OPTIMIZE_ENCODE)
// The whole image coded straight to its optimized stream (ZelJpegOptimizeEncode):
// the bytes finished_stream(.., true, {}) gives after encode_whole.
inline Result<std::vector<std::uint8_t>> encode_optimized(const ImageView& view, const EncodeOptions& options) {
    HandlePtr handle = make_handle(view.width, view.height, options);
    if (handle == nullptr) return make_error(Cause::out_of_memory, EncErrStream, "out of memory for a handle", ENOMEM);
    const SourceImage image = source(view, view.height);
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    set_threads(options.threads);
    const std::int32_t result = ZelJpegOptimizeEncode(&image, handle.get(), &out, &size);
    if (result == ZelOptimizeErrMemory) {
        return make_error(Cause::out_of_memory, EncErrStream, "out of memory while encoding", ENOMEM);
    }
    if (result != ZelOptimizeOk) return make_error(result);
    std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> owned(out, [](std::uint8_t* p) { ZelJpegOptimizeFree(p); });
    return std::vector<std::uint8_t>(out, out + size);
}
#endif

// Writes the finished stream a handle holds to `path` by the library's file
// call with no further rows (its temporary, its lock, its clean-up), through
// `written_path` (`none`: the image's rows, of which the call takes none;
// `mode`: the one the image was coded in): path itself, or a staging name that then takes path's
// name without replacing a file there.
inline std::optional<Error> write_held_stream(JpegHandle* h, SourceImage none, std::int32_t mode,
                                              const std::string& path, const std::string& written_path) {
    none.lines = 0;
    errno = 0;
    const std::int32_t written = ZelJpegEncoderToFile(&none, written_path.c_str(), h, mode);
    const int system_error = errno;
    if (written == EncErrStream) return file_error(path, system_error);
    if (written != EncOk) return make_error(written, "cannot write " + path);
    if (written_path != path) return commit_staged(written_path, path);
    return std::nullopt;
}

}  // namespace detail

// Encodes the whole image to a JFIF stream in memory. `attempts`, when given,
// receives the number of output buffers tried.
inline Result<std::vector<std::uint8_t>> encode(const ImageView& view, const EncodeOptions& options,
                                                int* attempts = nullptr) {
    auto segments = metadata_segments(options);
    if (!segments) return segments.error();
#if defined(ZEL_OPTIMIZE_ENCODE)
    if (options.optimize_coding) {
        if (attempts != nullptr) *attempts = 1;
        auto stream = detail::encode_optimized(view, options);
        if (!stream) return stream.error();
        return detail::with_metadata(std::move(stream.value()), segments.value());
    }
#endif
    detail::HandlePtr handle;
    if (auto failed = detail::encode_whole(view, options, handle, attempts)) return std::move(*failed);
    return detail::finished_stream(handle.get(), options.optimize_coding, segments.value());
}

// Encodes the whole image into the file at path (replaced in one step once
// complete; nothing is left on failure). Gives the file's size.
inline Result<std::uint64_t> encode_to_file(const ImageView& view, const EncodeOptions& options,
                                            const std::string& path, int* attempts = nullptr) {
    auto segments = metadata_segments(options);
    if (!segments) return segments.error();
    detail::HandlePtr handle;
    bool held = false;  // the handle holds the stream as the caller gets it
#if defined(ZEL_OPTIMIZE_ENCODE)
    if (options.optimize_coding) {
        // The optimized stream, held by a handle of its own for the file call.
        if (attempts != nullptr) *attempts = 1;
        auto stream = detail::encode_optimized(view, options);
        if (!stream) return stream.error();
        handle = detail::make_handle(view.width, view.height, options);
        if (handle == nullptr) {
            return make_error(Cause::out_of_memory, EncErrStream, "out of memory for a handle", ENOMEM);
        }
        const auto whole = detail::with_metadata(std::move(stream.value()), segments.value());
        if (auto failed = detail::hold_stream(handle.get(), whole)) return std::move(*failed);
        held = true;
    }
#endif
    if (!held) {
        if (auto failed = detail::encode_whole(view, options, handle, attempts)) return std::move(*failed);
    }
    // The handle holds the finished stream; with metadata or optimized
    // tables, the stream as the caller gets it takes the buffer's place, so
    // that the library's file call writes it as it writes its own.
    if (!held && (!segments.value().empty() || options.optimize_coding)) {
        auto stream = detail::finished_stream(handle.get(), options.optimize_coding, segments.value());
        if (!stream) return stream.error();
        if (auto failed = detail::hold_stream(handle.get(), stream.value())) return std::move(*failed);
    }
    // Its length is known before the file call writes it out and releases
    // the buffer. The library's file calls leave errno as the failing
    // system call set it.
    const auto size = static_cast<std::uint64_t>(handle->bytesWritten);
    const std::string written_path = options.overwrite ? path : detail::staging_path(path, handle.get());
    const SourceImage image = detail::source(view, view.height);
    if (auto failed_write = detail::write_held_stream(handle.get(), image, ModeWholeImage, path, written_path)) {
        return std::move(*failed_write);
    }
    return size;
}

// Takes an image's rows strip by strip, in order from the top, and writes
// the stream to a file (bounded memory) or collects it in memory.
class StripEncoder {
public:
    // Rows go to `path` as they are coded; the file appears complete when
    // the last row has been written, and nothing is left if the encoder is
    // dropped before. With options.overwrite false the last write() fails
    // with Cause::file_exists when a file is at path by then.
    //
    // rows_per_call is the rows of each write(): the library codes them in
    // one pass (rounded up to whole MCU rows; rows of a call that do not
    // fill a pass wait for the next call), so that a pass of a megapixel or
    // more is shared among ZELJPEG_THREADS threads. The stream does not
    // depend on it.
    static Result<StripEncoder> to_file(const std::string& path, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t stride,
                                        PixelFormat format, const EncodeOptions& options,
                                        std::uint32_t rows_per_call = 16) {
        // One call codes its own rows and at most 15 rows the library held
        // back from the call before.
        std::uint32_t size = options.strip_buffer_size;
        if (size == 0) {
            const std::uint32_t rows = rows_per_call > 0xFFFFFFFFu - 16 ? 0xFFFFFFFFu : rows_per_call + 16;
            // No call holds more rows than the image has.
            size = ZelDefaultBufferSize(options.components, width, std::min(rows, height));
        }
        return create(path, true, width, height, stride, format, options, size, rows_per_call);
    }

    // The whole stream stays in memory; take it with stream() once finished().
    // rows_per_call as for to_file.
    static Result<StripEncoder> to_memory(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t stride, PixelFormat format,
                                          const EncodeOptions& options,
                                          std::uint32_t rows_per_call = 16) {
        // 0: the library's own size, ZelDefaultBufferSize for the image.
        return create({}, false, width, height, stride, format, options, options.buffer_size,
                      rows_per_call);
    }

    // Passes `lines` rows starting at `rows` (each `stride` bytes apart).
    Result<void> write(const std::uint8_t* rows, std::uint32_t lines) {
        if (finished()) return make_error(Cause::call_order, EncErrImageLayout, "all rows already written");
        SourceImage image = detail::source(view_, lines);
        image.pixels = rows;
        set_threads(threads_);
        if (to_file_ && !segments_.empty()) return write_before_metadata(image);
        errno = 0;
        const std::int32_t r = to_file_
                                   ? ZelJpegEncoderToFile(&image, written_path_.c_str(), handle_.get(), ModeStrips)
                                   : ZelJpegEncoderToStr(&image, handle_.get(), ModeStrips);
        const int system_error = errno;
        if (r == EncOk) {
            // The last strip made the staging file: it takes the target's
            // name now, unless a file got there first.
            if (written_path_ != path_ && finished()) {
                if (optimize_) {
                    // The library's stream, read back twice, goes to the
                    // target coded again.
                    if (auto failed_optimize = detail::write_optimized_file(
                            written_path_, path_, overwrite_,
                            reinterpret_cast<const char*>(handle_.get()) + 1)) {
                        failed_ = true;
                        return std::move(*failed_optimize);
                    }
                    return {};
                }
                if (auto failed_commit = detail::commit_staged(written_path_, path_)) {
                    failed_ = true;
                    return std::move(*failed_commit);
                }
            }
            return {};
        }
        failed_ = true;
        return strip_error(r, system_error);
    }

    // Bytes of the output buffer: one strip's coded data must fit in it.
    std::uint32_t buffer_size() const { return handle_ ? handle_->bufferSize : 0; }

    std::uint32_t rows_done() const { return handle_ ? handle_->linesEncoded : 0; }
    // Rows passed but not coded yet: the library codes a pass of
    // rows_per_call rows (rounded up to whole MCU rows) at a time.
    std::uint32_t rows_held() const {
        const SourceImage* store = handle_ ? handle_->lineStore : nullptr;
        return store != nullptr ? store->lines : 0;
    }
    bool finished() const { return handle_ && rows_done() >= view_.height; }
    bool failed() const { return failed_; }

    // Ends the image: an error unless every row went in (the file, or the
    // stream, is complete exactly when this succeeds).
    Result<void> finish() const {
        if (failed_) return make_error(Cause::call_order, EncErrStream, "an earlier strip failed");
        if (!finished()) {
            return make_error(Cause::call_order, EncErrImageLayout,
                              "image incomplete: " + std::to_string(rows_done() + rows_held()) + " of " +
                                  std::to_string(view_.height) + " rows written");
        }
        return {};
    }

    // The stream of a finished in-memory encoder.
    std::vector<std::uint8_t> stream() const {
        if (!finished() || to_file_) return {};
        const std::uint8_t* data = handle_->buffer;
        const std::int32_t length = handle_->bytesWritten;
        if (data == nullptr || length <= 0) return {};
        std::vector<std::uint8_t> coded(data, data + length);
        if (optimize_) {
            auto smaller = detail::optimized(coded);
            if (!smaller) return {};
            coded = std::move(smaller.value());
        }
        return detail::with_metadata(std::move(coded), segments_);
    }

private:
    // A file encoder with metadata codes in memory until the first pass has
    // given the headers; the segments then go into the handle's buffer, and
    // the calls after it write the stream to the file from there. When that
    // pass ends the image, the stream is written whole from memory.
    Result<void> write_before_metadata(SourceImage& image) {
        errno = 0;
        const std::int32_t r = ZelJpegEncoderToStr(&image, handle_.get(), ModeStrips);
        if (r != EncOk) {
            failed_ = true;
            return strip_error(r, errno);
        }
        if (handle_->bytesWritten <= 0) return {};  // rows held back, nothing coded yet
        if (finished()) {
            // The first pass ended the image: its stream is whole in memory,
            // and goes to the file as the caller gets it.
            auto whole = detail::finished_stream(handle_.get(), optimize_, segments_);
            if (!whole) {
                failed_ = true;
                return whole.error();
            }
            if (auto failed = detail::hold_stream(handle_.get(), whole.value())) {
                failed_ = true;
                return std::move(*failed);
            }
            const std::string written = overwrite_ ? path_ : detail::staging_path(path_, handle_.get());
            if (auto failed = detail::write_held_stream(handle_.get(), image, ModeStrips, path_, written)) {
                failed_ = true;
                return std::move(*failed);
            }
            segments_.clear();
            return {};
        }
        if (!detail::insert_into_handle(handle_.get(), segments_)) {
            failed_ = true;
            return make_error(Cause::buffer_too_small, EncErrStream,
                              "the metadata did not fit the output buffer of " +
                                  std::to_string(buffer_size()) + " bytes");
        }
        segments_.clear();
        return {};
    }

    // The error of a strip call that failed with r, errno then system_error.
    // The call is undone whole: a file call whose write failed leaves the
    // failing system call's errno, one that ran out of memory (on any of its
    // threads) ENOMEM; a pass that does not fit touches no file.
    Error strip_error(std::int32_t r, int system_error) const {
        if (r != EncErrStream) return make_error(r);
        if (system_error == ENOMEM) {
            return make_error(Cause::out_of_memory, r, "out of memory", system_error);
        }
        if (to_file_ && system_error != 0) return detail::file_error(path_, system_error);
        return make_error(Cause::buffer_too_small, r,
                          "strip did not fit the output buffer of " + std::to_string(buffer_size()) + " bytes");
    }

    static Result<StripEncoder> create(std::string path, bool toFile, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t stride,
                                       PixelFormat format, const EncodeOptions& options,
                                       std::uint32_t bufferSize, std::uint32_t rowsPerCall) {
        if (options.progressive) {
            return make_error(EncErrBadParameter, "strips need a baseline stream");
        }
        // The library gives no buffer to an image without rows.
        if (height == 0) return make_error(EncErrImageLayout, "image has no rows");
        auto segments = metadata_segments(options);
        if (!segments) return segments.error();
        // A file encoder holds the segments in its buffer with the first pass.
        if (toFile && !segments.value().empty()) {
            const std::uint64_t room = std::uint64_t{bufferSize == 0 ? ZelDefaultBufferSize(options.components, width, height)
                                                                     : bufferSize} +
                                       segments.value().size();
            bufferSize = room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(room);
        }
        StripEncoder e;
        e.handle_ = detail::make_handle(width, height, options);
        if (e.handle_ == nullptr || !detail::attach_buffer(e.handle_.get(), bufferSize)) {
            return make_error(Cause::out_of_memory, EncErrStream, "cannot allocate the encoder", ENOMEM);
        }
        // Passes of rowsPerCall rows: the capacity ModeStrips codes with.
        e.handle_->storeCapacity = rowsPerCall == 0 ? 16 : rowsPerCall;
        e.threads_ = options.threads;
        e.view_ = ImageView{nullptr, width, height, stride, format, RowOrder::top_down};
        e.path_ = std::move(path);
        // The library writes the file under a staging name when it is not
        // to replace one, or when the stream is to be coded again.
        e.written_path_ = toFile && (!options.overwrite || options.optimize_coding)
                              ? detail::staging_path(e.path_, e.handle_.get())
                              : e.path_;
        e.overwrite_ = options.overwrite;
        e.optimize_ = options.optimize_coding;
        e.to_file_ = toFile;
        e.segments_ = std::move(segments.value());
        return e;
    }

    StripEncoder() = default;

    detail::HandlePtr handle_;
    ImageView view_;
    std::string path_;          // the file the caller named
    std::string written_path_;  // where the library writes: path_, or its staging name
    bool overwrite_ = true;
    bool optimize_ = false;     // EncodeOptions::optimize_coding
    bool to_file_ = false;
    bool failed_ = false;
    // Metadata segments: inserted by stream() in memory, or into the
    // handle's buffer after the first pass of a file encoder.
    std::vector<std::uint8_t> segments_;
    std::uint32_t threads_ = 0;
};

}  // namespace zel
