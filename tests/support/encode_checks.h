// Test support for gtest programs: the encode calls of support/encode.h
// with the checks every caller makes of them.
#pragma once

#include <gtest/gtest.h>

#include "support/encode.h"

namespace zeltest {

// The stream of the image coded whole by a fresh handle; a failure of the
// test where the call does not say EncOk.
inline Bytes WholeStream(const EncodeParams& p, const PixelRows& rows) {
    const Encoded coded = EncodeWhole(p, rows);
    EXPECT_EQ(coded.result, EncOk) << p.width << "x" << p.height << " format " << p.format;
    return coded.stream;
}

}  // namespace zeltest
