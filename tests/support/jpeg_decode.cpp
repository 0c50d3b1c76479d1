/*
 * Decodes a JPEG from memory with libjpeg and turns its fatal errors into a result. Both entry
 * points run Decode and differ in the output colour space alone. An error inside the library calls
 * OnError, which jumps back into Decode to keep the message and free the decoder; warnings are
 * counted and decoding goes on.
 */
#include "support/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace zeltest {

namespace {

// base has to stay the first member: libjpeg hands back a pointer to it, and the handlers cast
// that to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings = 0;
};

// libjpeg requires that error_exit does not return, hence the jump.
void OnError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(manager->jump, 1);
}

void OnMessage(j_common_ptr info, int level) {
    // level -1 is a corrupt-data warning; positive levels are trace output.
    if (level < 0) reinterpret_cast<ErrorManager*>(info->err)->warnings++;
}

DecodedImage Decode(const std::uint8_t* data, std::size_t size, bool raw) {
    DecodedImage out;
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = OnMessage;
    jpeg_create_decompress(&info);
    if (setjmp(errors.jump) != 0) {
        char message[JMSG_LENGTH_MAX];
        (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), message);
        out.error = message;
        out.warnings = errors.warnings;
        jpeg_destroy_decompress(&info);
        out.ok = false;
        return out;
    }
    jpeg_mem_src(&info, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    out.components = info.num_components;
    out.progressive = info.progressive_mode != 0;
    // Has to come after the header is read, which sets the default, and before the decoder starts.
    if (raw && info.num_components == 3) info.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    const int channels = info.output_components;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * channels);
    while (info.output_scanline < info.output_height) {
        // One row a call, placed by output_scanline, which the read advances.
        JSAMPROW row = out.pixels.data() +
                       static_cast<std::size_t>(info.output_scanline) * out.width * channels;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.warnings = errors.warnings;
    out.ok = true;
    return out;
}

}  // namespace

DecodedImage DecodeJpeg(const std::uint8_t* data, std::size_t size) {
    return Decode(data, size, false);
}

DecodedImage DecodeJpegYcc(const std::uint8_t* data, std::size_t size) {
    return Decode(data, size, true);
}

}  // namespace zeltest
