#!/bin/sh
# run.sh BUILD WORK CONSUMER_SRC CMAKE CC CXX PKG_CONFIG SAMPLE
# Installs BUILD into WORK/prefix, then builds and runs the consumer project
# with find_package (shared and static targets) and with pkg-config.
set -eu
build=$1 work=$2 src=$3 cmake=$4 cc=$5 cxx=$6 pkgconfig=$7 sample=$8
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$work/installed" >"$work/install.log"
# The tree works wherever it is moved: the CMake package and the pkg-config
# file find their prefix from their own place.
mv "$work/installed" "$prefix"

# Everything a user of the package needs is there.
libdir=$(dirname "$(find "$prefix" -name 'libZelJpegEncoder.a' | head -n 1)")
for f in "$prefix/include/ZelJpegEncoder.h" "$prefix/include/zel/jpeg_encoder.hpp" \
         "$prefix/include/zel/detail/files.hpp" "$prefix/include/zel/detail/temporary_name.hpp" \
         "$prefix/bin/zeljpeg" "$libdir/libZelJpegEncoder.a" "$libdir/libZelJpegEncoder.so" \
         "$libdir/cmake/ZelJpegEncoder/ZelJpegEncoderConfig.cmake" \
         "$libdir/pkgconfig/ZelJpegEncoder.pc" "$prefix/share/doc/ZelJpegEncoder/LICENSE"; do
    [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done

# The installed command works on its own.
"$prefix/bin/zeljpeg" --version
"$prefix/bin/zeljpeg" --quiet "$sample" -o "$work/sample.jpg"
[ -s "$work/sample.jpg" ] || { echo "installed zeljpeg wrote nothing"; exit 1; }

# find_package: the consumer builds against the installed tree only (the
# source tree is not on any path it is given).
"$cmake" -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log"
"$cmake" --build "$work/cmake-build" >"$work/build.log"
for program in consumer_c consumer_cpp consumer_c_static; do
    "$work/cmake-build/$program" "$work/$program.jpg"
done
# The shared consumer loads the installed library, not the build's.
if command -v ldd >/dev/null 2>&1; then
    ldd "$work/cmake-build/consumer_c" | grep -q "$libdir/libZelJpegEncoder.so" ||
        { echo "consumer_c does not load the installed library"; ldd "$work/cmake-build/consumer_c"; exit 1; }
fi

# pkg-config
if [ -z "$pkgconfig" ]; then
    echo "pkg-config not found"; exit 1
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$("$pkgconfig" --cflags --libs ZelJpegEncoder)
version=$("$pkgconfig" --modversion ZelJpegEncoder)
echo "pkg-config ZelJpegEncoder $version: $flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -o "$work/pc_consumer_c" "$src/consumer.c" $flags
# shellcheck disable=SC2086
"$cxx" -std=c++20 -o "$work/pc_consumer_cpp" "$src/consumer.cpp" $flags
LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_c" "$work/pc_consumer_c.jpg"
LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_cpp" "$work/pc_consumer_cpp.jpg"

# Both ways give the same stream for the same input.
cmp "$work/consumer_c.jpg" "$work/pc_consumer_c.jpg"
cmp "$work/consumer_c.jpg" "$work/consumer_c_static.jpg"
