// The six exported functions. Nothing thrown inside the library leaves
// through them: every entry catches and turns a failure into its result.
#include "ZelJpegEncoder.h"
#include "api/encode_to_file.h"
#include "api/encode_to_memory.h"
#include "api/handle_state.h"
#include "api/out_of_memory.h"

#include <new>

extern "C" {

ZEL_API JpegHandle* ZEL_CALL ZelMallocJpeg(int32_t samplingCode, uint32_t precision,
                                           int32_t components, int32_t quality,
                                           int32_t progression, uint32_t width, uint32_t height,
                                           int32_t xResolution, int32_t yResolution) {
    try {
        return zel::MallocJpeg(samplingCode, precision, components, quality, progression, width,
                               height, xResolution, yResolution);
    } catch (...) {
        return nullptr;
    }
}

ZEL_API JpegHandle* ZEL_CALL ZelMallocStream(JpegHandle* handle) {
    if (handle == nullptr) return nullptr;
    try {
        // A new buffer in the middle of an image would continue its stream
        // without what came before.
        zel::EndImageInProgress(*handle);
        return zel::MallocStream(*handle);
    } catch (...) {
        return nullptr;
    }
}

ZEL_API void ZEL_CALL ZelFreeStream(JpegHandle* handle) {
    if (handle == nullptr) return;
    zel::EndImageInProgress(*handle);
    zel::FreeStream(*handle);
}

ZEL_API void ZEL_CALL ZelFreeJpeg(JpegHandle* handle) { zel::FreeJpeg(handle); }

ZEL_API int32_t ZEL_CALL ZelJpegEncoderToStr(SourceImage* image, JpegHandle* handle,
                                             int32_t mode) {
    try {
        return zel::EncodeToMemory(image, handle, mode);
    } catch (const std::bad_alloc&) {
        return zel::OutOfMemory();
    } catch (...) {
        return EncErrStream;
    }
}

ZEL_API int32_t ZEL_CALL ZelJpegEncoderToFile(SourceImage* image, const char* path,
                                              JpegHandle* handle, int32_t mode) {
    try {
        return zel::EncodeToFile(image, path, handle, mode);
    } catch (const std::bad_alloc&) {
        return zel::OutOfMemory();
    } catch (...) {
        return EncErrStream;
    }
}

}  // extern "C"
