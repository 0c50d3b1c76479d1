#!/bin/sh
# embed.sh TREE WORK CONSUMER_SRC CMAKE CC CXX
# Builds the consumer project with the source tree TREE inside it, once by
# add_subdirectory() and once by FetchContent, with the tree's default
# options: only the library is built (no tests, tools, examples or
# reliability programs), the ZelJpegEncoder:: targets exist as in the
# installed package, and the programs give the same streams both ways.
set -eu
tree=$1 work=$2 src=$3 cmake=$4 cc=$5 cxx=$6
rm -rf "$work"
mkdir -p "$work"
for how in add_subdirectory FetchContent; do
    build=$work/$how
    "$cmake" -S "$src" -B "$build" -DZEL_EMBED=$how -DZEL_TREE="$tree" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
        >"$work/$how-configure.log" 2>&1 ||
        { echo "$how: configure failed"; tail -30 "$work/$how-configure.log"; exit 1; }
    for option in ZEL_BUILD_TESTS ZEL_BUILD_TOOLS ZEL_BUILD_EXAMPLES ZEL_BUILD_STRESS; do
        grep -q "^$option:BOOL=OFF\$" "$build/CMakeCache.txt" ||
            { echo "$how: $option is not OFF by default"; grep "^$option:" "$build/CMakeCache.txt"; exit 1; }
    done
    "$cmake" --build "$build" -j2 >"$work/$how-build.log" 2>&1 ||
        { echo "$how: build failed"; tail -30 "$work/$how-build.log"; exit 1; }
    # The tree added no targets of its own beyond the libraries.
    if "$cmake" --build "$build" --target help | grep -E '(zeljpeg|_test|encode_png|zel_stress)$'; then
        echo "$how: the tree built more than the library"; exit 1
    fi
    for program in consumer_c consumer_c_static consumer_cpp; do
        "$build/$program" "$work/$how-$program.jpg"
    done
    cmp "$work/$how-consumer_c.jpg" "$work/$how-consumer_c_static.jpg"
    echo "$how: the library alone, ZelJpegEncoder::ZelJpegEncoder and ZelJpegEncoder::ZelJpegEncoderStatic"
done
cmp "$work/add_subdirectory-consumer_c.jpg" "$work/FetchContent-consumer_c.jpg"
cmp "$work/add_subdirectory-consumer_cpp.jpg" "$work/FetchContent-consumer_cpp.jpg"
