// zel/result_codes.hpp - the result codes of the C interface, each with its
// message and the Cause it stands for, in one table: the C++ wrapper reads
// its messages and causes from it, the library holds its refusals to it, and
// bindings/result_codes.txt (the list the bindings follow) is held to it by
// the tests.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel {

// Why a call failed: what the caller can do about it, told apart where one
// result code covers several reasons.
enum class Cause {
    none,               // no failure (a default Error)
    buffer_too_small,   // the coded data did not fit the output buffer: a
                        // strip (start again with a larger buffer), or an
                        // image past the largest buffer, 4 GB
    out_of_memory,      // no handle, output buffer or working memory could
                        // be had (the library leaves errno ENOMEM), or the
                        // encode failed in a buffer larger than any stream
                        // of the image can need
    cannot_write_file,  // the stream was coded but its file could not be
                        // written; Error::system_error says why
    file_exists,        // EncodeOptions::overwrite is false and a file is
                        // at the path (system_error EEXIST)
    refused_parameter,  // EncErrBadParameter, EncErrUnsupported: sampling,
                        // precision, component count, progression, strips
                        // of a progressive or bottom-up image
    layout,             // EncErrImageLayout, EncErrNoPixels, EncErrBitDepth:
                        // the rows do not match their description (no
                        // pixels, a size of 0 or past 65535, stride,
                        // format, row order)
    call_order,         // a strip encoder used out of turn: rows after the
                        // last one, finish() before it, or after a failed strip
    unknown,            // a result code this header does not know
};

// One result code: its value, its name in ZelJpegEncoder.h, its message and
// the cause it stands for when nothing more is known (EncErrStream is a
// buffer too small unless the caller can tell otherwise).
struct ResultCode {
    std::int32_t code;
    const char* name;
    const char* message;
    Cause cause;
};

inline constexpr ResultCode kResultCodes[] = {
    {EncOk, "EncOk", "ok", Cause::none},
    {EncErrStream, "EncErrStream",
     "output buffer too small, out of memory, or the file could not be written",
     Cause::buffer_too_small},
    {EncErrImageLayout, "EncErrImageLayout",
     "image layout does not fit the rows (size, stride, format or row order)", Cause::layout},
    {EncErrNoPixels, "EncErrNoPixels", "no pixel rows given", Cause::layout},
    {EncErrBitDepth, "EncErrBitDepth", "unsupported bits per sample", Cause::layout},
    {EncErrBadParameter, "EncErrBadParameter",
     "bad parameter (sampling, size, or strips of a progressive or bottom-up image)",
     Cause::refused_parameter},
    {EncErrUnsupported, "EncErrUnsupported",
     "unsupported precision, component count or progression", Cause::refused_parameter},
};

// What a code the table does not have reads as.
inline constexpr ResultCode kUnknownResultCode{0, "", "unknown result code", Cause::unknown};

// The row of a result code, kUnknownResultCode for one the table does not
// have.
constexpr const ResultCode& result_code(std::int32_t code) {
    for (const ResultCode& row : kResultCodes) {
        if (row.code == code) return row;
    }
    return kUnknownResultCode;
}

// A readable name for a result code of the C interface.
constexpr const char* result_message(std::int32_t code) { return result_code(code).message; }

// The cause a result code of the C interface stands for when nothing more
// is known.
constexpr Cause cause_of(std::int32_t code) { return result_code(code).cause; }

}  // namespace zel
