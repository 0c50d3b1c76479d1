#!/bin/sh
# Builds the Windows kit and writes dist/ZelJpegEncoder-<version>-windows.zip:
#
#   x86/ and x64/   ZelJpegEncoder.dll, ZelJpegEncoder.lib (MSVC),
#                   libZelJpegEncoder.dll.a (MinGW), ZelJpegEncoder.def, zeljpeg.exe;
#                   the optimizer library ZelJpegOptimize.dll with the same three
#   include/        ZelJpegEncoder.h, ZelJpegOptimize.h, zel/jpeg_encoder.hpp and
#                   the headers it includes
#   bindings/       the C#, Pascal and Python bindings and result_codes.txt
#   README-windows.md (docs/windows.md), LICENSE
#
# Installs what it needs when it is missing (as root, or with password-less
# sudo; else it names the packages and stops): CMake, MinGW-w64 for x86 and
# x64 (with the POSIX-thread compilers), LLVM's llvm-dlltool (the MSVC
# import library), stb and zlib for MinGW (zeljpeg.exe reads PNG through
# them), and zip. The build folders are build-win32/ and build-win64/
# (zeljpeg.exe in their zeljpeg/).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh
install_missing cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64 llvm libstb-dev \
    libz-mingw-w64-dev zip
jobs=$(nproc 2>/dev/null || echo 2)
version=$(project_version)
name="ZelJpegEncoder-$version-windows"

for arch in x86 x64; do
    case $arch in
        x86) dir=build-win32 toolchain=mingw-i686 ;;
        x64) dir=build-win64 toolchain=mingw-x86_64 ;;
    esac
    cmake -S win32 -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" >/dev/null
    cmake --build "$dir" -j"$jobs" >"$dir/package-build.log" 2>&1 ||
        { tail -40 "$dir/package-build.log"; fail "building $dir"; }
    cmake -S win32/zeljpeg -B "$dir/zeljpeg" -DCMAKE_BUILD_TYPE=Release -DZEL_MINGW_THREADS=posix \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" >/dev/null
    cmake --build "$dir/zeljpeg" -j"$jobs" >"$dir/package-build.log" 2>&1 ||
        { tail -40 "$dir/package-build.log"; fail "building $dir/zeljpeg"; }
done

stage="dist/$name"
rm -rf "$stage" "dist/$name.zip"
mkdir -p "$stage/include/zel" "$stage/bindings/csharp" "$stage/bindings/pascal" \
    "$stage/bindings/python/zeljpeg" "$stage/bindings/python/_build"
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    mkdir -p "$stage/$arch"
    for f in ZelJpegEncoder.dll ZelJpegEncoder.lib libZelJpegEncoder.dll.a ZelJpegEncoder.def \
        ZelJpegOptimize.dll ZelJpegOptimize.lib libZelJpegOptimize.dll.a ZelJpegOptimize.def; do
        [ -f "$dir/$f" ] || fail "no $dir/$f"
        cp "$dir/$f" "$stage/$arch/"
    done
    cp "$dir/zeljpeg/zeljpeg.exe" "$stage/$arch/"
done
cp include/ZelJpegEncoder.h include/ZelJpegOptimize.h "$stage/include/"
cp include/zel/*.hpp "$stage/include/zel/"
mkdir -p "$stage/include/zel/detail"
cp include/zel/detail/*.hpp "$stage/include/zel/detail/"
cp bindings/result_codes.txt "$stage/bindings/"
cp bindings/csharp/ZelJpegEncoder.cs bindings/csharp/ZelJpegBitmap.cs "$stage/bindings/csharp/"
cp bindings/pascal/ZelJpegEncoder.pas "$stage/bindings/pascal/"
cp bindings/python/pyproject.toml bindings/python/setup.py bindings/python/README.md \
    "$stage/bindings/python/"
cp bindings/python/_build/zeljpeg_build.py "$stage/bindings/python/_build/"
cp bindings/python/zeljpeg/*.py bindings/python/zeljpeg/py.typed "$stage/bindings/python/zeljpeg/"
cp docs/windows.md "$stage/README-windows.md"
cp LICENSE "$stage/"

# Files in a fixed order with a fixed time, so that the same tree gives the
# same archive.
find "$stage" -exec touch -d "2000-01-01 00:00:00" {} +
(cd dist && find "$name" -type f | LC_ALL=C sort | zip -X -q "$name.zip" -@)
echo "dist/$name.zip"
