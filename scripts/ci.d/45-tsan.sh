#!/bin/sh
# CI stage: the threaded encoder under ThreadSanitizer (the tests that cut
# images into bands, and the whole-stream tests that may run threaded).
set -eu
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE_THREAD=ON \
      -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_STRESS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target threads_test golden_streams_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build-tsan/threads_test
ZELJPEG_THREADS=4 build-tsan/golden_streams_test

# The command's own threads: PNG rows decoded on a thread of their own while
# the rows before are coded, rows converted ahead of the encoder, strips
# shared among the library's threads. The tests run the instrumented
# zeljpeg, whose report ends it with a failing status.
cmake -S . -B build-tsan-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE_THREAD=ON \
      -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_STRESS=OFF >/dev/null
cmake --build build-tsan-cli -j"$jobs" --target zeljpeg zeljpeg_streaming_test
build-tsan-cli/zeljpeg_streaming_test \
    --gtest_filter='Kinds/DefaultStream.*/png*:Kinds/DefaultStream.*/bmp24_bottom_up:Kinds/DefaultStream.*/ppm8:StreamErrors.*'
