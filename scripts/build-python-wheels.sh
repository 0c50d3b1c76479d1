#!/bin/sh
# Writes the Python package's wheels into dist/ (or --out DIR), each tagged
# py3-none-<platform> for the library it holds (the binding is ctypes: any
# Python 3 of that platform loads it):
#
#   zeljpeg-<version>-py3-none-linux_x86_64.whl   libZelJpegEncoder.so, libZelJpegOptimize.so
#   zeljpeg-<version>-py3-none-win32.whl          ZelJpegEncoder.dll, ZelJpegOptimize.dll (x86)
#   zeljpeg-<version>-py3-none-win_amd64.whl      ZelJpegEncoder.dll, ZelJpegOptimize.dll (x64)
#
#   scripts/build-python-wheels.sh [--platforms "linux_x86_64 win32 win_amd64"]
#                                  [--linux-library PATH] [--out DIR]
#
# The Linux library is built with CMake into build-python/ (Release, the
# library alone) unless --linux-library names one already built; the DLLs
# come from the Windows build (win32/ with MinGW, into build-win32/ and
# build-win64/, as scripts/package-windows.sh builds them); the optimizer
# library is the one beside each (ZELJPEG_WHEEL_OPTIMIZER in setup.py). The wheels are
# built offline from a copy of bindings/python with the interpreter's own
# setuptools and wheel (Debian: python3-setuptools python3-wheel), with the
# project's LICENSE inside.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
platforms="linux_x86_64 win32 win_amd64"
linux_library=""
out="$root/dist"
while [ $# -gt 0 ]; do
    case $1 in
        --platforms) platforms=$2; shift 2 ;;
        --linux-library) linux_library=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "build-python-wheels: unknown argument $1" >&2; exit 2 ;;
    esac
done
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

python=""
for candidate in /usr/bin/python3 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
        "$candidate" -c 'import setuptools, wheel' >/dev/null 2>&1 &&
        "$candidate" -m pip --version >/dev/null 2>&1; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || { echo "build-python-wheels: needs python3 with setuptools, wheel and pip" \
    "(Debian: python3-setuptools python3-wheel python3-pip)" >&2; exit 1; }

windows_dll() {  # windows_dll BUILD_DIR TOOLCHAIN: the DLL, built when missing or stale
    cmake -S win32 -B "$1" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$2.cmake" >/dev/null
    cmake --build "$1" -j"$jobs" --target ZelJpegEncoder ZelJpegOptimize >/dev/null
    for dll in ZelJpegEncoder.dll ZelJpegOptimize.dll; do
        [ -f "$1/$dll" ] || { echo "build-python-wheels: no $1/$dll" >&2; exit 1; }
    done
    echo "$root/$1/ZelJpegEncoder.dll"
}

stage=$(mktemp -d "${TMPDIR:-/tmp}/zeljpeg-wheel.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"
for platform in $platforms; do
    case $platform in
        linux_x86_64)
            library=$linux_library
            if [ -z "$library" ]; then
                cmake -S . -B build-python -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF \
                    -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_STRESS=OFF \
                    -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF >/dev/null
                cmake --build build-python -j"$jobs" --target ZelJpegEncoder ZelJpegOptimize \
                    >/dev/null
                library=$root/build-python/libZelJpegEncoder.so
            fi ;;
        win32) library=$(windows_dll build-win32 mingw-i686) ;;
        win_amd64) library=$(windows_dll build-win64 mingw-x86_64) ;;
        *) echo "build-python-wheels: unknown platform $platform" >&2; exit 2 ;;
    esac
    optimizer=$(dirname "$library")/$(case $library in *.dll) echo ZelJpegOptimize.dll ;;
        *) echo libZelJpegOptimize.so ;; esac)
    library=$(readlink -f "$library")
    [ -f "$library" ] || { echo "build-python-wheels: no library $library" >&2; exit 1; }
    [ -f "$optimizer" ] || { echo "build-python-wheels: no optimizer library $optimizer" >&2; exit 1; }
    optimizer=$(readlink -f "$optimizer")
    # A clean copy for each platform: nothing of another build comes along.
    src="$stage/$platform"
    mkdir -p "$src/zeljpeg" "$src/_build"
    cp bindings/python/pyproject.toml bindings/python/setup.py bindings/python/README.md "$src/"
    cp bindings/python/_build/zeljpeg_build.py "$src/_build/"
    cp bindings/python/zeljpeg/*.py bindings/python/zeljpeg/py.typed "$src/zeljpeg/"
    for licence in LICENSE bindings/python/LICENSE; do
        [ -f "$licence" ] && cp "$licence" "$src/LICENSE" && break
    done
    rm -f "$out"/zeljpeg-*-py3-none-"$platform".whl
    ZELJPEG_WHEEL_LIBRARY=$library ZELJPEG_WHEEL_OPTIMIZER=$optimizer \
        ZELJPEG_WHEEL_PLATFORM=$platform \
        "$python" -m pip wheel --quiet --no-deps --no-index --no-build-isolation \
        --disable-pip-version-check -w "$out" "$src" >"$stage/pip-$platform.log" 2>&1 ||
        { cat "$stage/pip-$platform.log" >&2; exit 1; }
    ls "$out"/zeljpeg-*-py3-none-"$platform".whl
done
