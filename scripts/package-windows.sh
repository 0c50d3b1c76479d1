#!/bin/sh
# Builds the Windows kit and writes dist/ZelJpegEncoder-<version>-windows.zip:
#
#   x86/ and x64/   ZelJpegEncoder.dll, ZelJpegEncoder.lib (MSVC),
#                   libZelJpegEncoder.dll.a (MinGW), ZelJpegEncoder.def, zeljpeg.exe
#   include/        ZelJpegEncoder.h, zel/jpeg_encoder.hpp
#   bindings/       the C#, Pascal and Python bindings and result_codes.txt
#   README-windows.md
#
# and a licence file when the project has one. Needs MinGW-w64 for x86 and
# x64 (with the POSIX-thread compilers), llvm-dlltool, stb and zlib for
# MinGW, and zip: scripts/test-windows-kit.sh installs them all. The build
# folders are build-win32/ and build-win64/ (zeljpeg.exe in their zeljpeg/).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(ZelJpegEncoder VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name="ZelJpegEncoder-$version-windows"

for arch in x86 x64; do
    case $arch in
        x86) dir=build-win32 toolchain=mingw-i686 ;;
        x64) dir=build-win64 toolchain=mingw-x86_64 ;;
    esac
    cmake -S win32 -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    cmake -S win32/zeljpeg -B "$dir/zeljpeg" -DCMAKE_BUILD_TYPE=Release -DZEL_MINGW_THREADS=posix \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" >/dev/null
    cmake --build "$dir/zeljpeg" -j"$jobs" >/dev/null
done

stage="dist/$name"
rm -rf "$stage" "dist/$name.zip"
mkdir -p "$stage/include/zel" "$stage/bindings/csharp" "$stage/bindings/pascal" \
    "$stage/bindings/python/zeljpeg"
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    mkdir -p "$stage/$arch"
    for f in ZelJpegEncoder.dll ZelJpegEncoder.lib libZelJpegEncoder.dll.a ZelJpegEncoder.def; do
        [ -f "$dir/$f" ] || { echo "package-windows: no $dir/$f" >&2; exit 1; }
        cp "$dir/$f" "$stage/$arch/"
    done
    cp "$dir/zeljpeg/zeljpeg.exe" "$stage/$arch/"
done
cp include/ZelJpegEncoder.h "$stage/include/"
cp include/zel/jpeg_encoder.hpp "$stage/include/zel/"
cp bindings/result_codes.txt "$stage/bindings/"
cp bindings/csharp/ZelJpegEncoder.cs "$stage/bindings/csharp/"
cp bindings/pascal/ZelJpegEncoder.pas "$stage/bindings/pascal/"
cp bindings/python/setup.py "$stage/bindings/python/"
cp bindings/python/zeljpeg/__init__.py "$stage/bindings/python/zeljpeg/"
cp docs/windows.md "$stage/README-windows.md"
for licence in LICENSE LICENSE.txt LICENSE.md COPYING; do
    [ -f "$licence" ] && cp "$licence" "$stage/"
done

# Files in a fixed order with a fixed time, so that the same tree gives the
# same archive.
find "$stage" -exec touch -d "2000-01-01 00:00:00" {} +
(cd dist && find "$name" -type f | LC_ALL=C sort | zip -X -q "$name.zip" -@)
echo "dist/$name.zip"
