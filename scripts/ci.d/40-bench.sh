#!/bin/sh
# Keeps the benchmarks building and running: the comparison program, the
# steady-loop program, the comparison of builds in one process and the
# stage micro-benchmarks are built in Release
# against libjpeg-turbo, stb and Google Benchmark, then each runs briefly
# (the full benchmark is not run).
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib.sh
install_missing cmake make g++ libjpeg62-turbo-dev libpng-dev libstb-dev libbenchmark-dev
cmake -S . -B build-bench-ci -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF > /dev/null
cmake --build build-bench-ci -j"$(nproc 2>/dev/null || echo 2)" \
    --target zel_bench zel_stage_bench profile_encode zel_reuse_bench zel_ab_bench ZelJpegEncoder
build-bench-ci/zel_stage_bench --benchmark_min_time=0.01
# One short pass of the comparison on the bundled photograph alone (through
# a file, so that a failed run fails the stage).
build-bench-ci/zel_bench --quick --big 0 --image samples/astronaut.png > build-bench-ci/bench.txt
tail -8 build-bench-ci/bench.txt
# The steady loop, fresh handles against one reused; it fails when their
# streams differ by a byte.
build-bench-ci/zel_reuse_bench --rounds 1 --batch 2 samples/astronaut.png > build-bench-ci/reuse.txt
tail -4 build-bench-ci/reuse.txt
# Builds against each other in one process: here the library against a
# copy of itself (a second path, so that it is loaded a second time), two
# rounds; it fails when an encode fails or their sizes differ, so its output
# goes to a file first (a pipe would hide its status).
cp build-bench-ci/libZelJpegEncoder.so build-bench-ci/libZelJpegEncoder-copy.so
build-bench-ci/zel_ab_bench samples/astronaut.png 2 75 420 build-bench-ci/libZelJpegEncoder.so \
    build-bench-ci/libZelJpegEncoder-copy.so > build-bench-ci/ab.txt
tail -1 build-bench-ci/ab.txt
