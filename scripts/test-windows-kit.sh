#!/bin/sh
# The Windows kit and the bindings, from one command:
#
#   1. installs what is missing: MinGW-w64 for x86 and x64, Wine (64-bit
#      with 32-bit support), LLVM's clang, lld-link and llvm-dlltool, Mono
#      (with the .NET Framework 4.x reference assemblies, System.Drawing and
#      libgdiplus), Free Pascal, Python with NumPy, pytest and Pillow, stb and zlib for
#      MinGW (zeljpeg.exe reads PNG through them), zip;
#   2. cross-builds both DLLs into build-win32/ and build-win64/ and checks
#      each: its six plain exports, the DLLs it needs, its version resource,
#      its MinGW and MSVC import libraries; the same for ZelJpegOptimize.dll
#      (the optimizer library, two exports);
#   3. under Wine: the x64 end-to-end program, the environment probe
#      (zel_env_threads.exe: ZELJPEG_THREADS set with SetEnvironmentVariableA
#      gives the bands it asks for), the C programs linked through
#      the import libraries (MinGW, and MSVC-format for x86 and x64), and a
#      caller linked through an import library made without -k, which must
#      fail for want of ZelMallocJpeg@36; the optimizer's C check
#      (zel_optimize_check.exe) for x86 and x64;
#   4. compares every stream of the x64 DLL, of the MSVC-format callers and
#      of the optimizer's check with the 64-bit Linux library's, byte for byte;
#   5. runs the bindings' tests (C#, Pascal, Python) in the Linux build's
#      test suite, none of them allowed to be skipped;
#   6. builds zeljpeg.exe for x86 and x64 and checks its output on the
#      test corpus against the Linux command's, byte for byte;
#   7. writes the release archive (scripts/package-windows.sh) and checks
#      what it holds.
#
# The Linux build is build/, the README's (made here when missing). Exits
# non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
. scripts/lib.sh

# ------------------------------------------------------------------ install
install_missing cmake g++ make pkg-config libgtest-dev libjpeg62-turbo-dev libpng-dev \
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 \
    clang lld llvm mono-mcs mono-runtime mono-devel libmono-system-drawing4.0-cil libgdiplus \
    fp-compiler fp-units-rtl \
    python3 python3-numpy python3-pytest python3-pil python3-setuptools python3-pip \
    python3-wheel python3-venv python3-dask python3-distributed \
    libstb-dev libz-mingw-w64-dev zip unzip

# The version resource of $1: a VERSIONINFO entry whose strings carry the
# project's version, the description $2 and the licence's copyright line.
version_resource() {
    llvm-readobj --coff-resources "$1" >"$1.resources.txt"
    grep -q 'Type: VERSIONINFO (ID 16)' "$1.resources.txt" || fail "$1 has no version resource"
    strings -el "$1" >"$1.strings.txt"
    for s in FileVersion ProductVersion FileDescription "$2" "$version" LegalCopyright \
        "$copyright; MIT License"; do
        grep -qxF "$s" "$1.strings.txt" || fail "$1: version resource lacks '$s'"
    done
    echo "$1: version $version, \"$2\", LegalCopyright \"$copyright; MIT License\""
}
version=$(project_version)
copyright=$(grep -m 1 '^Copyright ' LICENSE)

# check_dll DIR NAME MAGIC PREFIX DESCRIPTION EXPORTS: DIR/NAME.dll with its
# .def and import libraries, exporting EXPORTS (sorted, each followed by a
# space) and nothing else, a MAGIC image, needing only system DLLs, with its
# version resource.
check_dll() {
    dll=$1/$2.dll
    for f in "$dll" "$1/lib$2.dll.a" "$1/$2.lib" "$1/$2.def"; do
        [ -f "$f" ] || fail "no $f"
    done
    "$4-objdump" -p "$dll" >"$dll.objdump.txt"
    exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$dll.objdump.txt" |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
    [ "$exports" = "$6" ] || fail "$dll exports '$exports', expected '$6'"
    grep -q "Magic.*$3" "$dll.objdump.txt" || fail "$dll is not a $3 image"
    needed=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$dll.objdump.txt" | sort -u | tr '\n' ' ')
    for name in $needed; do
        case $(echo "$name" | tr 'A-Z' 'a-z') in
            kernel32.dll | msvcrt.dll) ;;
            *) fail "$dll needs $name (the MinGW runtime must be linked in)" ;;
        esac
    done
    echo "$dll: exports $exports; needs $needed"
    version_resource "$dll" "$5"
}

# --------------------------------------------------------- Windows builds
for arch in x86 x64; do
    case $arch in
        x86) dir=build-win32 toolchain=mingw-i686 magic=010b prefix=i686-w64-mingw32 ;;
        x64) dir=build-win64 toolchain=mingw-x86_64 magic=020b prefix=x86_64-w64-mingw32 ;;
    esac
    step "cross-building the $arch DLL into $dir/"
    cmake -S win32 -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" -DZEL_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; fail "$dir"; }
    check_dll "$dir" ZelJpegEncoder "$magic" "$prefix" "ZelJpegEncoder JPEG encoder ($arch)" \
        "ZelFreeJpeg ZelFreeStream ZelJpegEncoderToFile ZelJpegEncoderToStr ZelMallocJpeg ZelMallocStream "
    check_dll "$dir" ZelJpegOptimize "$magic" "$prefix" "ZelJpegOptimize, optimized Huffman tables ($arch)" \
        "ZelJpegOptimizeEncode ZelJpegOptimizeFree ZelJpegOptimizeStream "
    for f in "$dir/zel_msvc_caller.exe" "$dir/zel_optimize_check.exe"; do
        [ -f "$f" ] || fail "no $f"
    done
    # MSVC-format callers import the plain names, whatever the decoration.
    llvm-readobj --coff-imports "$dir/zel_msvc_caller.exe" >"$dir/imports.txt"
    grep -q 'Symbol: ZelMallocJpeg ' "$dir/imports.txt" ||
        { cat "$dir/imports.txt"; fail "$dir/zel_msvc_caller.exe does not import ZelMallocJpeg"; }
done

# An import library made without -k: its 32-bit imports ask the DLL for
# "ZelMallocJpeg@36", which it does not export. Windows refuses to start the
# caller built on it; Wine stops it at the first call. Either way the check
# of the shipped import library is one that can fail.
mkdir -p build-win32/undecorated-check
llvm-dlltool -m i386 -d build-win32/ZelJpegEncoder.def -l build-win32/undecorated-check/decorated.lib
lld-link /nologo /nodefaultlib /subsystem:console /machine:x86 /entry:ZelCallerEntry \
    /out:build-win32/undecorated-check/decorated_caller.exe build-win32/msvc-caller/msvc_caller.obj \
    build-win32/undecorated-check/decorated.lib build-win32/msvc-caller/kernel32.lib
llvm-readobj --coff-imports build-win32/undecorated-check/decorated_caller.exe |
    grep -q 'Symbol: ZelMallocJpeg@36' || fail "the import library made without -k does not decorate"

# ------------------------------------------------------------ Linux build
if [ ! -f build/CMakeCache.txt ]; then
    step "the Linux build in build/"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
step "building build/"
cmake --build build -j"$jobs" >build/kit-build.log 2>&1 || { tail -40 build/kit-build.log; fail "build/"; }
[ -f build/libZelJpegEncoder.so ] || fail "no build/libZelJpegEncoder.so"

run=$(mktemp -d /tmp/windows-kit.XXXXXX)
step "the Linux side's streams"
build/zel_e2e_host "$root/build/libZelJpegEncoder.so" "$run/streams/host64" "$run/scratch-host" \
    >"$run/host64.log" 2>&1 || { cat "$run/host64.log"; fail "zel_e2e (64-bit Linux)"; }
tail -n 1 "$run/host64.log"
mkdir -p "$run/msvc/linux"
gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror -Iinclude win32/msvc_caller.c \
    -o "$run/msvc/msvc_caller" -Lbuild -lZelJpegEncoder -Wl,-rpath,"$root/build"
(cd "$run/msvc/linux" && ../msvc_caller) >"$run/msvc-linux.log" 2>&1 ||
    { cat "$run/msvc-linux.log"; fail "msvc_caller (Linux)"; }

# ------------------------------------------------------------- under Wine
cleanup() {
    wine_stop
    rm -rf "$run"
}
trap cleanup EXIT INT TERM
wine_prefix "$run" win64

# A file that starts as a JPEG stream does.
is_jpeg() {
    [ "$(od -An -tx1 -N3 "$1" | tr -d ' ')" = ffd8ff ] || fail "$1 is not a JPEG file"
}

# Runs a Windows program in folder $1 with the DLL of $2 beside it, as a
# caller ships it; the log is $1/log.
in_wine() {
    folder=$1 dlldir=$2
    shift 2
    mkdir -p "$folder"
    cp "$dlldir/ZelJpegEncoder.dll" "$dlldir/ZelJpegOptimize.dll" "$folder/"
    (cd "$folder" && wine "$@") >"$folder.log" 2>&1
}

step "Windows programs under Wine"
in_wine "$run/implib64" build-win64 "$root/build-win64/zel_implib_check.exe" ||
    { tr -d '\r' <"$run/implib64.log"; fail "zel_implib_check.exe (x64)"; }
tr -d '\r' <"$run/implib64.log"
in_wine "$run/e2e64" build-win64 "$root/build-win64/zel_e2e.exe" ZelJpegEncoder.dll 'streams' \
    'C:\zel-e2e' || { tr -d '\r' <"$run/e2e64.log"; fail "zel_e2e.exe (x64)"; }
tr -d '\r' <"$run/e2e64.log" | tail -n 1
[ -f "$WINEPREFIX/drive_c/zel-e2e/whole.jpg" ] || fail "C:\\zel-e2e\\whole.jpg is not on drive C:"
# ZELJPEG_THREADS and ZELJPEG_SIMD set with SetEnvironmentVariableA reach the
# library: the probe DLL (the library with two exports more) tells the bands.
(cd "$run" && wine "$root/build-win64/zel_env_threads.exe" ZelJpegEncoderProbe.dll) \
    >"$run/env64.log" 2>&1 || { tr -d '\r' <"$run/env64.log"; fail "zel_env_threads.exe (x64)"; }
echo "SetEnvironmentVariableA (x64): $(tr -d '\r' <"$run/env64.log" | tail -n 1)"
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    in_wine "$run/msvc/$arch" "$dir" "$root/$dir/zel_msvc_caller.exe" ||
        { tr -d '\r' <"$run/msvc/$arch.log"; fail "zel_msvc_caller.exe ($arch)"; }
    echo "MSVC-format caller ($arch): $(tr -d '\r' <"$run/msvc/$arch.log" | tail -n 1)"
done
# The optimizer's C check, linked through both import libraries: its
# streams go to a folder of their own, compared below with the Linux build's.
mkdir -p "$run/optimize/linux"
build/zel_optimize_check "$run/optimize/linux" >"$run/optimize-linux.log" 2>&1 ||
    { cat "$run/optimize-linux.log"; fail "zel_optimize_check (Linux)"; }
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    mkdir -p "$run/optimize/$arch/streams"
    in_wine "$run/optimize/$arch" "$dir" "$root/$dir/zel_optimize_check.exe" streams ||
        { tr -d '\r' <"$run/optimize/$arch.log"; fail "zel_optimize_check.exe ($arch)"; }
    echo "ZelJpegOptimize.dll ($arch): $(tr -d '\r' <"$run/optimize/$arch.log" | tail -n 1)"
done
# The C examples of docs/windows.md: the import-library one with the DLL
# beside it, the LoadLibrary one finding each word size's DLL in x86\ or x64\.
mkdir -p "$run/example-load/x86" "$run/example-load/x64"
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    in_wine "$run/example-link-$arch" "$dir" "$root/$dir/zel_example_link.exe" ||
        { tr -d '\r' <"$run/example-link-$arch.log"; fail "zel_example_link.exe ($arch)"; }
    is_jpeg "$run/example-link-$arch/app.jpg"
    cp "$dir/ZelJpegEncoder.dll" "$run/example-load/$arch/"
    cp "$dir/zel_example_load.exe" "$run/example-load/load-$arch.exe"
done
for arch in x86 x64; do
    (cd "$run/example-load" && wine "load-$arch.exe") >"$run/example-load-$arch.log" 2>&1 ||
        { tr -d '\r' <"$run/example-load-$arch.log"; fail "zel_example_load.exe ($arch)"; }
    mv "$run/example-load/load.jpg" "$run/example-load/load-$arch.jpg"
done
cmp "$run/example-link-x86/app.jpg" "$run/example-link-x64/app.jpg" || fail "the link example's streams differ"
cmp "$run/example-load/load-x86.jpg" "$run/example-load/load-x64.jpg" || fail "the load example's streams differ"
echo "the C examples of docs/windows.md: both forms, x86 and x64, the same streams"
if in_wine "$run/decorated" build-win32 "$root/build-win32/undecorated-check/decorated_caller.exe"; then
    fail "a caller importing ZelMallocJpeg@36 ran"
fi
grep -aq 'ZelMallocJpeg@36' "$run/decorated.log" ||
    { tr -d '\r' <"$run/decorated.log" | head -n 20; fail "the decorated caller failed for another reason"; }
echo "a caller linked through an import library made without -k fails on ZelMallocJpeg@36, as expected"

# ------------------------------------------------ byte-for-byte comparison
step "comparing streams byte for byte"
# Compares every file of folder $1 with the same file of folder $2.
same_files() {
    (cd "$1" && find . -name '*.jpg' | sort) >"$run/left.list"
    (cd "$2" && find . -name '*.jpg' | sort) >"$run/right.list"
    [ -s "$run/left.list" ] || fail "no streams in $1"
    cmp -s "$run/left.list" "$run/right.list" ||
        { diff "$run/left.list" "$run/right.list" | head -n 20; fail "$3: different sets of streams"; }
    differ=0
    while read -r name; do
        cmp -s "$1/$name" "$2/$name" || { differ=$((differ + 1)); echo "differs: $name"; }
    done <"$run/left.list"
    total=$(wc -l <"$run/left.list")
    echo "$3: $((total - differ)) of $total streams identical"
    [ "$differ" -eq 0 ] || fail "$3: streams differ"
}
same_files "$run/e2e64/streams" "$run/streams/host64" "x64 DLL vs 64-bit Linux"
same_files "$run/msvc/x86" "$run/msvc/linux" "MSVC-format caller, x86 DLL vs 64-bit Linux"
same_files "$run/msvc/x64" "$run/msvc/linux" "MSVC-format caller, x64 DLL vs 64-bit Linux"
for arch in x86 x64; do
    same_files "$run/optimize/$arch/streams" "$run/optimize/linux" "optimizer, $arch DLL vs 64-bit Linux"
done

# ------------------------------------------------------------- bindings
step "the bindings' tests against build/libZelJpegEncoder.so"
ZEL_REQUIRE_BINDINGS=1 ctest --test-dir build -L bindings --output-on-failure >"$run/bindings.log" 2>&1 ||
    { cat "$run/bindings.log"; fail "bindings"; }
grep -E '^ *[0-9]+/[0-9]+ Test' "$run/bindings.log"
grep -q 'Not Run\|Skipped' "$run/bindings.log" && { cat "$run/bindings.log"; fail "a binding test was skipped"; }

# ------------------------------------------------------------ zeljpeg.exe
for arch in x86 x64; do
    case $arch in
        x86) dir=build-win32 toolchain=mingw-i686 prefix=i686-w64-mingw32 ;;
        x64) dir=build-win64 toolchain=mingw-x86_64 prefix=x86_64-w64-mingw32 ;;
    esac
    step "cross-building zeljpeg.exe ($arch) into $dir/zeljpeg/"
    cmake -S win32/zeljpeg -B "$dir/zeljpeg" -DCMAKE_BUILD_TYPE=Release -DZEL_MINGW_THREADS=posix \
        -DCMAKE_TOOLCHAIN_FILE="$root/win32/$toolchain.cmake" -DZEL_WERROR=ON >/dev/null
    cmake --build "$dir/zeljpeg" -j"$jobs" >"$dir/zeljpeg/build.log" 2>&1 ||
        { tail -40 "$dir/zeljpeg/build.log"; fail "zeljpeg.exe ($arch)"; }
    needed=$("$prefix-objdump" -p "$dir/zeljpeg/zeljpeg.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        sort -u | tr '\n' ' ')
    for name in $needed; do
        case $(echo "$name" | tr 'A-Z' 'a-z') in
            kernel32.dll | msvcrt.dll | shell32.dll) ;;
            *) fail "zeljpeg.exe ($arch) needs $name (the MinGW runtime must be linked in)" ;;
        esac
    done
    echo "$dir/zeljpeg/zeljpeg.exe needs $needed"
    version_resource "$dir/zeljpeg/zeljpeg.exe" "zeljpeg, PNG, PNM and BMP to JPEG ($arch)"
done

step "zeljpeg.exe under Wine on the corpus, against the Linux command"
corpus="$run/corpus"
build/zel_write_corpus "$corpus/in" samples/astronaut.png || fail "zel_write_corpus"
# The same inputs under a name outside ASCII: Windows paths go through the
# wide-character calls.
cp "$corpus/in/rgba8.png" "$corpus/in/café-ü.png"
cp "$corpus/in/bmp24.bmp" "$corpus/in/Ærø-ß.bmp"
count=$(ls "$corpus/in" | wc -l)
# Each mode: its options, as both commands take them.
modes="whole:-q_85 strips:--strips_7 progressive:-p_-s_444_--strips_16 grey:-g_-q_60 bare:--strip-metadata"
for mode in $modes; do
    mname=${mode%%:*}
    options=$(echo "${mode#*:}" | tr '_' ' ')
    # shellcheck disable=SC2086
    (cd "$corpus/in" && "$root/build/zeljpeg" --quiet $options -o "$corpus/linux-$mname/" ./*) ||
        fail "zeljpeg ($mname) on the corpus"
    for arch in x86 x64; do
        dir=build-win64
        [ "$arch" = x86 ] && dir=build-win32
        # shellcheck disable=SC2086
        (cd "$corpus/in" && LC_ALL=C.UTF-8 wine "$root/$dir/zeljpeg/zeljpeg.exe" --quiet $options \
            -o "..\\$arch-$mname\\" ./*) >"$corpus/$arch-$mname.log" 2>&1 ||
            { tr -d '\r' <"$corpus/$arch-$mname.log"; fail "zeljpeg.exe ($arch, $mname) on the corpus"; }
        same_files "$corpus/$arch-$mname" "$corpus/linux-$mname" "zeljpeg.exe $arch vs Linux, $mname ($count inputs)"
    done
done
# A non-ASCII output name, whole and by strips, and standard output.
(cd "$corpus/in" && "$root/build/zeljpeg" --quiet -q 90 rgb8-metadata.png -o "$corpus/linux-one.jpg")
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    mkdir -p "$corpus/named-$arch"
    for strips in "" "--strips 8"; do
        # shellcheck disable=SC2086
        (cd "$corpus/named-$arch" && LC_ALL=C.UTF-8 wine "$root/$dir/zeljpeg/zeljpeg.exe" --quiet -q 90 \
            $strips '..\in\rgb8-metadata.png' -o "sortie-é ${strips:-whole}.jpg") ||
            fail "zeljpeg.exe ($arch) to a non-ASCII name"
        cmp "$corpus/named-$arch/sortie-é ${strips:-whole}.jpg" "$corpus/linux-one.jpg" ||
            fail "zeljpeg.exe ($arch) to a non-ASCII name ($strips) wrote other bytes"
    done
    (cd "$corpus/in" && wine "$root/$dir/zeljpeg/zeljpeg.exe" -q 90 rgb8-metadata.png -o -) \
        >"$corpus/stdout-$arch.jpg" 2>/dev/null || fail "zeljpeg.exe ($arch) -o -"
    cmp "$corpus/stdout-$arch.jpg" "$corpus/linux-one.jpg" || fail "zeljpeg.exe ($arch) -o - wrote other bytes"
done
echo "zeljpeg.exe: non-ASCII names and standard output give the Linux command's bytes"

# ---------------------------------------------------------- the archive
step "the release archive"
scripts/package-windows.sh >"$run/package.log" 2>&1 || { cat "$run/package.log"; fail "package-windows.sh"; }
name="ZelJpegEncoder-$version-windows"
archive="dist/$name.zip"
[ -f "$archive" ] || fail "no $archive"
unzip -Z1 "$archive" | LC_ALL=C sort >"$run/archive.list"
{
    for arch in x64 x86; do
        for f in ZelJpegEncoder.def ZelJpegEncoder.dll ZelJpegEncoder.lib libZelJpegEncoder.dll.a zeljpeg.exe \
            ZelJpegOptimize.def ZelJpegOptimize.dll ZelJpegOptimize.lib libZelJpegOptimize.dll.a; do
            echo "$name/$arch/$f"
        done
    done
    echo "$name/README-windows.md"
    echo "$name/bindings/csharp/ZelJpegBitmap.cs"
    echo "$name/bindings/csharp/ZelJpegEncoder.cs"
    echo "$name/bindings/pascal/ZelJpegEncoder.pas"
    for f in pyproject.toml setup.py README.md _build/zeljpeg_build.py zeljpeg/py.typed; do
        echo "$name/bindings/python/$f"
    done
    for f in bindings/python/zeljpeg/*.py; do
        echo "$name/$f"
    done
    echo "$name/bindings/result_codes.txt"
    echo "$name/include/ZelJpegEncoder.h"
    echo "$name/include/ZelJpegOptimize.h"
    for f in include/zel/*.hpp include/zel/detail/*.hpp; do echo "$name/$f"; done
    echo "$name/LICENSE"
} | LC_ALL=C sort >"$run/expected.list"
diff "$run/expected.list" "$run/archive.list" || fail "$archive does not hold what it should"
# What it holds is what was tested here.
mkdir -p "$run/unpacked"
(cd "$run/unpacked" && unzip -q "$root/$archive")
for arch in x86 x64; do
    dir=build-win64
    [ "$arch" = x86 ] && dir=build-win32
    for f in ZelJpegEncoder.dll ZelJpegEncoder.lib libZelJpegEncoder.dll.a \
        ZelJpegOptimize.dll ZelJpegOptimize.lib libZelJpegOptimize.dll.a; do
        cmp -s "$run/unpacked/$name/$arch/$f" "$dir/$f" || fail "$archive: $arch/$f is not the one tested"
    done
    cmp -s "$run/unpacked/$name/$arch/zeljpeg.exe" "$dir/zeljpeg/zeljpeg.exe" ||
        fail "$archive: $arch/zeljpeg.exe is not the one tested"
done
cmp -s "$run/unpacked/$name/LICENSE" LICENSE || fail "$archive: LICENSE is not the project's"
cmp -s "$run/unpacked/$name/README-windows.md" docs/windows.md || fail "$archive: README-windows.md is not docs/windows.md"
/usr/bin/python3 -m pip install --quiet --no-index --disable-pip-version-check --target "$run/site" \
    "$run/unpacked/$name/bindings/python" >"$run/pip.log" 2>&1 ||
    { cat "$run/pip.log"; fail "the archive's Python binding does not install"; }
echo "$archive: $(wc -l <"$run/archive.list") files, as expected"

step "done"
echo "test-windows-kit: all passed"
