// JPEG through libjpeg-turbo, its rows a few at a time: grey files become
// grey rows, YCbCr and RGB files RGB rows, baseline or progressive (whose
// coefficients libjpeg holds whole); CMYK and YCCK files are refused. Any
// warning of the decoder (data cut short, corrupt data) fails the read, so
// that a damaged file gives no image rather than a grey-filled one.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <jpeglib.h>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

// libjpeg reports errors by longjmp: what lives across the jump is kept
// here, owned by the reader, so that no object with a destructor is skipped.
struct JpegJob;

// The error manager first, so that libjpeg's pointer to it leads back to
// the job.
struct ErrorManager {
    jpeg_error_mgr mgr{};
    JpegJob* job = nullptr;
};

struct JpegJob {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    std::jmp_buf jump{};
    Image image;  // the description, ready before the rows
    bool created = false;
    char message[JMSG_LENGTH_MAX] = {};

    JpegJob() = default;
    JpegJob(const JpegJob&) = delete;
    JpegJob& operator=(const JpegJob&) = delete;
    ~JpegJob() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

JpegJob* JobOf(j_common_ptr info) { return reinterpret_cast<ErrorManager*>(info->err)->job; }

void OnError(j_common_ptr info) {
    JpegJob* job = JobOf(info);
    (*info->err->format_message)(info, job->message);
    std::longjmp(job->jump, 1);
}

// Warnings (level -1) mean damaged data: they fail the read as errors do.
void OnMessage(j_common_ptr info, int level) {
    if (level < 0) OnError(info);
}

std::string Failure(const JpegJob& job) {
    const std::string text = job.message;
    if (text.find("Premature end") != std::string::npos) return "truncated JPEG file";
    return "bad JPEG file: " + text;
}

class JpegRowReader final : public RowReader {
public:
    explicit JpegRowReader(std::unique_ptr<JpegJob> job) : job_(std::move(job)) {
        info_ = std::move(job_->image);
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        JpegJob& job = *job_;
        if (setjmp(job.jump) != 0) {
            error_ = Failure(job);
            return false;
        }
        for (std::uint32_t i = 0; i < count;) {
            JSAMPROW row = out + std::size_t{i} * info_.rowStride;
            const JDIMENSION got = jpeg_read_scanlines(&job.info, &row, 1);
            if (got == 0) {
                error_ = "truncated JPEG file";
                return false;
            }
            i += got;
        }
        return true;
    }
    std::unique_ptr<JpegJob> job_;
};

}  // namespace

RowReaderResult OpenJpegReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    auto job = std::make_unique<JpegJob>();
    JpegJob& j = *job;
    j.info.err = jpeg_std_error(&j.errors.mgr);
    j.errors.job = &j;
    j.errors.mgr.error_exit = OnError;
    j.errors.mgr.emit_message = OnMessage;
    if (setjmp(j.jump) != 0) {
        result.error = Failure(j);
        return result;
    }
    jpeg_create_decompress(&j.info);
    j.created = true;
    // At most what the pixels may take, for libjpeg's own buffers too (a
    // progressive file's coefficients).
    j.info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limits.maxBytes, LONG_MAX));
    jpeg_mem_src(&j.info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&j.info, TRUE);
    Image& image = j.image;
    image.width = j.info.image_width;
    image.height = j.info.image_height;
    const char* kind = nullptr;
    switch (j.info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            j.info.out_color_space = JCS_GRAYSCALE;
            kind = "grey";
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            j.info.out_color_space = JCS_RGB;
            kind = j.info.jpeg_color_space == JCS_RGB ? "RGB" : "YCbCr";
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            result.error = "a CMYK JPEG: not supported (zeljpeg codes grey and RGB)";
            return result;
        default:
            result.error = "a JPEG of " + std::to_string(j.info.num_components) +
                           " components of unknown colours: not supported";
            return result;
    }
    const bool grey = j.info.out_color_space == JCS_GRAYSCALE;
    image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
    image.samplesPerPixel = grey ? 1 : 3;
    const std::uint64_t stride = std::uint64_t{image.width} * image.samplesPerPixel;
    if (std::string e = CheckSize(image, stride, limits); !e.empty()) {
        result.error = e;
        return result;
    }
    image.rowStride = static_cast<std::uint32_t>(stride);
    if (j.info.saw_JFIF_marker && (j.info.density_unit == 1 || j.info.density_unit == 2)) {
        const double scale = j.info.density_unit == 2 ? 2.54 : 1.0;
        image.xDpi = static_cast<std::uint32_t>(j.info.X_density * scale + 0.5);
        image.yDpi = static_cast<std::uint32_t>(j.info.Y_density * scale + 0.5);
        if (image.xDpi == 0 || image.yDpi == 0 || image.xDpi > 65535 || image.yDpi > 65535) image.xDpi = image.yDpi = 0;
    }
    image.description = std::string("JPEG ") + (j.info.progressive_mode ? "progressive " : "baseline ") + kind;
    image.metadata = ReadJpegMetadata(data, size);
    jpeg_start_decompress(&j.info);
    result.reader = std::make_unique<JpegRowReader>(std::move(job));
    return result;
}

}  // namespace zeltools::detail
