#!/bin/sh
# The 32-bit builds and their tests, from one command:
#
#   1. installs what is missing: the MinGW-w64 i686 cross compiler, Wine for
#      32-bit programs, g++-multilib and the i386 development packages;
#   2. cross-builds ZelJpegEncoder.dll, its MinGW import library and the
#      Windows test programs into build-win32/, and checks the DLL's export
#      table and the DLLs it needs;
#   3. runs the Windows test programs under Wine;
#   4. builds the library and the whole test suite for 32-bit Linux (-m32)
#      into build-m32/ and runs the suite;
#   5. runs the same end-to-end program against the 32-bit and the 64-bit
#      Linux shared libraries and compares every stream with the one the
#      DLL wrote, byte for byte.
#
# Exits non-zero on any failure. Compiler warnings are errors in both 32-bit
# builds, as in the sanitizer build; ZEL_WIN32_WERROR=OFF lets them pass.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
werror=${ZEL_WIN32_WERROR:-ON}
. scripts/lib.sh

# ------------------------------------------------------------------ install
install_missing cmake make g++-mingw-w64-i686 wine wine32:i386 g++-multilib \
    libgtest-dev:i386 libpng-dev:i386 libjpeg62-turbo-dev:i386

# --------------------------------------------------------- Windows build
step "cross-building the DLL into build-win32/"
cmake -S win32 -B build-win32 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/mingw-i686.cmake" -DZEL_WERROR="$werror" >/dev/null
cmake --build build-win32 -j"$jobs"
dll=build-win32/ZelJpegEncoder.dll
[ -f "$dll" ] || fail "no $dll"
[ -f build-win32/libZelJpegEncoder.dll.a ] || fail "no import library"

step "export table of $dll"
i686-w64-mingw32-objdump -p "$dll" >build-win32/objdump.txt
sed -n '/^The Export Tables/,/^$/p; /^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
    build-win32/objdump.txt
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' build-win32/objdump.txt |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
expected="ZelFreeJpeg ZelFreeStream ZelJpegEncoderToFile ZelJpegEncoderToStr ZelMallocJpeg ZelMallocStream "
[ "$exports" = "$expected" ] || fail "exports are '$exports', expected '$expected'"
grep -q 'Magic.*010b' build-win32/objdump.txt || fail "$dll is not a 32-bit (PE32) image"
needed=$(sed -n 's/^[[:space:]]*DLL Name: //p' build-win32/objdump.txt | sort -u | tr '\n' ' ')
echo "needs: $needed"
for name in $needed; do
    case $(echo "$name" | tr 'A-Z' 'a-z') in
        kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
        *) fail "$dll needs $name (the C++ runtime must be linked in)" ;;
    esac
done

# ------------------------------------------------------------- under Wine
run=$(mktemp -d /tmp/win32-run.XXXXXX)
cleanup() {
    wine_stop
    rm -rf "$run"
}
trap cleanup EXIT INT TERM
wine_prefix "$run" win32

step "Windows programs under Wine"
# The DLL is found beside each program, as a caller ships it.
(cd "$run" && wine "$root/build-win32/zel_implib_check.exe") >"$run/implib.log" 2>&1 ||
    { tr -d '\r' <"$run/implib.log"; fail "zel_implib_check.exe"; }
tr -d '\r' <"$run/implib.log"
# Streams to a relative Windows path, file output under drive C:.
(cd "$run" && wine "$root/build-win32/zel_e2e.exe" ZelJpegEncoder.dll 'streams\win' \
    'C:\zel-e2e') >"$run/win.log" 2>&1 || { tr -d '\r' <"$run/win.log"; fail "zel_e2e.exe"; }
tr -d '\r' <"$run/win.log" | tail -n 1
[ -f "$WINEPREFIX/drive_c/zel-e2e/whole.jpg" ] || fail "C:\\zel-e2e\\whole.jpg is not on drive C:"
# ZELJPEG_THREADS and ZELJPEG_SIMD set with SetEnvironmentVariableA reach the
# library: the probe DLL (the library with two exports more) tells the bands.
(cd "$run" && wine "$root/build-win32/zel_env_threads.exe" ZelJpegEncoderProbe.dll) \
    >"$run/env.log" 2>&1 || { tr -d '\r' <"$run/env.log"; fail "zel_env_threads.exe"; }
echo "SetEnvironmentVariableA (x86): $(tr -d '\r' <"$run/env.log" | tail -n 1)"

# ------------------------------------------------------ 32-bit Linux build
step "32-bit Linux build and test suite in build-m32/"
cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/linux-i686.cmake" -DZEL_WERROR="$werror" >/dev/null
cmake --build build-m32 -j"$jobs"
readelf -h build-m32/libZelJpegEncoder.so | grep -q 'Class:[[:space:]]*ELF32' ||
    fail "build-m32/libZelJpegEncoder.so is not 32-bit"
ctest --test-dir build-m32 --output-on-failure -j"$jobs" >"$run/ctest.log" 2>&1 ||
    { cat "$run/ctest.log"; fail "32-bit test suite"; }
grep -E 'tests passed|tests failed' "$run/ctest.log"

# ------------------------------------------------ byte-for-byte comparison
step "the same cases against the Linux libraries"
flags="-std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror"
# shellcheck disable=SC2086
g++ -m32 $flags -Itests win32/e2e_main.cpp tests/support/read_file.cpp -o build-m32/zel_e2e -ldl
build-m32/zel_e2e "$root/build-m32/libZelJpegEncoder.so" "$run/streams/m32" "$run/scratch-m32" \
    >"$run/m32.log" 2>&1 || { cat "$run/m32.log"; fail "zel_e2e (32-bit Linux)"; }
tail -n 1 "$run/m32.log"

# The host's 64-bit library: only the shared library is built.
cmake -S . -B build-win32/host64 -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF \
    -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_WERROR="$werror" >/dev/null
cmake --build build-win32/host64 -j"$jobs" --target ZelJpegEncoder
# shellcheck disable=SC2086
g++ $flags -Itests win32/e2e_main.cpp tests/support/read_file.cpp -o build-win32/host64/zel_e2e -ldl
build-win32/host64/zel_e2e "$root/build-win32/host64/libZelJpegEncoder.so" "$run/streams/host64" \
    "$run/scratch-64" >"$run/host64.log" 2>&1 || { cat "$run/host64.log"; fail "zel_e2e (64-bit Linux)"; }
tail -n 1 "$run/host64.log"

step "comparing streams byte for byte"
(cd "$run/streams/win" && ls) >"$run/win.list"
[ -s "$run/win.list" ] || fail "the DLL wrote no streams"
total=$(wc -l <"$run/win.list")
status=0
for side in m32 host64; do
    (cd "$run/streams/$side" && ls) >"$run/$side.list"
    if ! cmp -s "$run/win.list" "$run/$side.list"; then
        diff "$run/win.list" "$run/$side.list" | head -n 20
        echo "the DLL and the $side library wrote different sets of streams"
        status=1
        continue
    fi
    differ=0
    while read -r name; do
        if ! cmp -s "$run/streams/win/$name" "$run/streams/$side/$name"; then
            [ "$differ" -lt 10 ] &&
                cmp "$run/streams/win/$name" "$run/streams/$side/$name" 2>&1 | head -n 1
            differ=$((differ + 1))
        fi
    done <"$run/win.list"
    echo "Windows DLL vs $side Linux: $((total - differ)) of $total streams identical"
    [ "$differ" -eq 0 ] || status=1
done
[ "$status" -eq 0 ] || fail "streams differ"

step "done"
echo "test-win32: all passed"
