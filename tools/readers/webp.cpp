// WebP through libwebp: the still image decoded whole to RGB (alpha over
// white), and its ICCP, EXIF and XMP chunks through libwebp's demuxer. An
// animation is refused. WebP frames are at most 16383 x 16383, so the whole
// decode stays within the readers' memory limits.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

// Opens a still WebP in one pass and serves its rows from memory afterwards. OpenWebpReader checks
// the header and the size limits before it allocates, lets libwebp decode straight into its own
// vector, flattens alpha, and then collects metadata with TakeChunk. Pixels and Image are both
// moved into a WebpRowReader at the end, so the reader owns all it needs and the file bytes may go
// once the open returns.
class WebpRowReader final : public RowReader {
public:
    WebpRowReader(Image info, std::vector<std::uint8_t> pixels) : pixels_(std::move(pixels)) {
        info_ = std::move(info);
    }
    Stored StoredRows() const override { return {pixels_.data(), true}; }

private:
    // Copies from row next_ without moving next_ or checking the end, so the caller must keep
    // next_ + count within the height. The rows lie back to back, which lets one memcpy serve a
    // whole strip.
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        std::memcpy(out, pixels_.data() + std::size_t{next_} * info_.rowStride, std::size_t{count} * info_.rowStride);
        return true;
    }
    std::vector<std::uint8_t> pixels_;
};

void TakeChunk(WebPDemuxer* demux, const char* fourcc, const char* what, std::size_t most,
               std::vector<std::uint8_t>& to, Metadata& m) {
    // The iterator's bytes point into the file data, so they are copied into `to` before the
    // release. A chunk of exactly `most` bytes is still kept. With three chunks of one kind the
    // first is taken and the note says "2 more".
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) return;
    if (chunk.chunk.size > most) {
        m.dropped.push_back(LeftOutForSize(what, chunk.chunk.size, most));
    } else {
        to.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    }
    if (chunk.num_chunks > 1) {
        m.dropped.push_back(std::to_string(chunk.num_chunks - 1) + " more " + fourcc +
                            " chunk(s) left out: a JPEG takes the first only");
    }
    WebPDemuxReleaseChunkIterator(&chunk);
}

}  // namespace

RowReaderResult OpenWebpReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
        result.error = size < 30 ? "truncated WebP file" : "bad WebP file";
        return result;
    }
    if (features.has_animation) {
        result.error = "an animated WebP: not supported";
        return result;
    }
    Image info;
    info.width = static_cast<std::uint32_t>(features.width);
    info.height = static_cast<std::uint32_t>(features.height);
    info.pixelFormat = ZelPixelRgb;
    info.samplesPerPixel = 3;
    // The two strides differ only with alpha: a 100 pixel wide RGBA image decodes at 400 bytes a
    // row and is served at 300. CheckSize gets the larger one, as that is what the buffer below
    // must hold, and it runs before the allocation.
    const std::uint64_t stride = std::uint64_t{info.width} * 3;
    const std::uint64_t decodedStride = std::uint64_t{info.width} * (features.has_alpha ? 4 : 3);
    if (std::string e = CheckSize(info, decodedStride, limits); !e.empty()) {
        result.error = e;
        return result;
    }
    info.rowStride = static_cast<std::uint32_t>(stride);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(decodedStride * info.height));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        result.error = "cannot start the WebP decoder";
        return result;
    }
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    // With external memory libwebp writes into `pixels` and WebPFreeDecBuffer does not free it, so
    // the vector stays the one owner. Colour space, stride and size must agree with decodedStride.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(decodedStride);
    config.output.u.RGBA.size = pixels.size();
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        result.error = status == VP8_STATUS_NOT_ENOUGH_DATA ? "truncated WebP file" : "bad WebP file: corrupt data";
        return result;
    }
    if (features.has_alpha) {
        // Over white, packed down to RGB in place.
        const std::size_t count = std::size_t{info.width} * info.height;
        // Going forwards is what makes the in-place packing work: pixel i is written at 3 * i,
        // never past its source at 4 * i. Pixel 1 is read from bytes 4 to 7 and written to 3 to 5.
        // The alpha is read before the pixel's first write.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t a = pixels[4 * i + 3];
            for (int k = 0; k < 3; ++k) {
                pixels[3 * i + k] = OverWhite(pixels[4 * i + k], a);
            }
        }
        pixels.resize(count * 3);
    }
    info.description = std::string("WebP ") + (features.format == 2 ? "lossless" : "lossy") +
                       (features.has_alpha ? " RGB+alpha" : " RGB");
    WebPData whole{data, size};
    // Metadata is optional: if the demuxer cannot be made, the image is still returned without it.
    // The fourth character of "XMP " is a space, as chunk names have four characters.
    if (WebPDemuxer* demux = WebPDemux(&whole)) {
        TakeChunk(demux, "ICCP", "ICCP profile", kMaxIccProfileBytes, info.metadata.iccProfile, info.metadata);
        TakeChunk(demux, "EXIF", "EXIF chunk", kMaxExifBytes, info.metadata.exif, info.metadata);
        TakeChunk(demux, "XMP ", "XMP chunk", kMaxXmpBytes, info.metadata.xmp, info.metadata);
        WebPDemuxDelete(demux);
    }
    result.reader = std::make_unique<WebpRowReader>(std::move(info), std::move(pixels));
    return result;
}

}  // namespace zeltools::detail
