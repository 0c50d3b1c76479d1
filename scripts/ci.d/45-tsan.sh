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
