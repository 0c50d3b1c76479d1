#!/bin/sh
# CI: the short memcheck run (scripts/valgrind.sh --short), then under
# ThreadSanitizer the concurrency program, the encoder cutting images into
# bands on several threads, and a parallel zeljpeg run.
set -eu
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)

sh scripts/valgrind.sh --short

build=build-tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_EXAMPLES=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
targets="zel_concurrency threads_test parallel_test"
grep -q '^zeljpeg:' "$build/Makefile" 2>/dev/null && targets="$targets zeljpeg zeljpeg_streaming_test"
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets > "$build/build.log" 2>&1 ||
    { tail -60 "$build/build.log"; exit 1; }

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/zel_concurrency" --threads 16 --rounds 2
"$build/threads_test" --gtest_brief=1
"$build/parallel_test" --gtest_brief=1
if [ -x "$build/zeljpeg" ]; then
    work=$(mktemp -d /tmp/zel-tsan-XXXXXX)
    trap 'rm -rf "$work"' EXIT
    for i in 1 2 3 4; do cp samples/astronaut.png "$work/in$i.png"; done
    "$build/zeljpeg" --quiet -f -j 4 --strips 16 -o "$work/out/" "$work"/in*.png
    echo "zeljpeg -j 4 under ThreadSanitizer: ok"
    # TIFF strips decoded side by side, each thread with a libtiff handle.
    if /usr/bin/python3 -c "from PIL import Image; Image.open('samples/astronaut.png').save('$work/a.tif')" &&
        tiffcp -c lzw -r 8 "$work/a.tif" "$work/strips.tif"; then
        "$build/zeljpeg" --quiet -f -t 8 "$work/strips.tif" -o "$work/out/strips.jpg"
        "$build/zeljpeg" --quiet -f -t 8 -p "$work/strips.tif" -o "$work/out/strips-p.jpg"
        echo "zeljpeg on TIFF strips under ThreadSanitizer: ok"
    fi
    # The command's own threads: PNG rows decoded on a thread of their own
    # while the rows before are coded, rows converted ahead of the encoder,
    # strips shared among the library's threads. The tests run the
    # instrumented zeljpeg, whose report ends it with a failing status.
    "$build/zeljpeg_streaming_test" --gtest_brief=1 \
        --gtest_filter='Kinds/DefaultStream.*/png*:Kinds/DefaultStream.*/bmp24_bottom_up:Kinds/DefaultStream.*/ppm8:StreamErrors.*'
fi
