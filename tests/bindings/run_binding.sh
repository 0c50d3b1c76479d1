#!/bin/sh
# run_binding.sh LANGUAGE SOURCE_DIR WORK_DIR LIBRARY
# run_binding.sh cases SOURCE_DIR WORK_DIR LIBRARY E2E_PROGRAM
# run_binding.sh pillow SOURCE_DIR WORK_DIR LIBRARY METADATA_WRITER
# run_binding.sh python SOURCE_DIR WORK_DIR LIBRARY COMMAND
# run_binding.sh js SOURCE_DIR WORK_DIR LIBRARY COMMAND
#
# Builds and runs one binding's tests against LIBRARY, with the cases the
# end-to-end program wrote into WORK_DIR/cases (the second form writes
# them). Exit status 77 (skipped)
# when the language's tools are missing, unless ZEL_REQUIRE_BINDINGS=1
# (the CI stage sets it), which makes a missing tool a failure.
set -eu
language=$1 src=$2 work=$3 library=$4
libdir=$(dirname "$library")
export ZELJPEG_CASES="$work/cases"
if [ "$language" = cases ]; then
    rm -rf "$work"
    mkdir -p "$work"
    exec "$5" "$library" "$work/streams" "$work/scratch" "$work/cases"
fi
out="$work/$language"
rm -rf "$out"
mkdir -p "$out"

# A file that starts as a JPEG stream does.
is_jpeg() {
    magic=$(od -An -tx1 -N3 "$1" | tr -d ' ')
    [ "$magic" = "ffd8ff" ] || { echo "$1 is not a JPEG file ($magic)"; exit 1; }
}

missing() {
    if [ "${ZEL_REQUIRE_BINDINGS:-0}" = 1 ]; then
        echo "binding_$language: $1 is missing (ZEL_REQUIRE_BINDINGS=1)"
        exit 1
    fi
    echo "binding_$language: skipped, $1 is missing"
    exit 77
}

case $language in
csharp | csharp-net4)
    command -v mcs >/dev/null 2>&1 || missing "mcs (Debian: mono-mcs)"
    command -v mono >/dev/null 2>&1 || missing "mono (Debian: mono-runtime)"
    if [ "$language" = csharp ]; then
        # Mono's own profile, with the ReadOnlySpan forms that .NET Core
        # 2.1 and later (and .NET Standard 2.1) compile in.
        profile="-define:NETSTANDARD2_1_OR_GREATER"
    else
        # The .NET Framework 4.7.2 reference assemblies: what a desktop
        # program targeting .NET Framework 4.x compiles against.
        [ -d /usr/lib/mono/4.7.2-api ] || missing "Mono's 4.7.2 reference assemblies (Debian: mono-devel)"
        profile="-sdk:4.7.2"
    fi
    # shellcheck disable=SC2086
    mcs $profile -unsafe -warnaserror -out:"$out/binding_test.exe" \
        "$src/bindings/csharp/ZelJpegEncoder.cs" "$src/bindings/csharp/tests/BindingTest.cs"
    # Mono finds libZelJpegEncoder.so for DllImport("ZelJpegEncoder") on the
    # library path.
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        mono "$out/binding_test.exe" "$out/scratch"
    # The documents' example; without the library it says which DLL to place.
    # shellcheck disable=SC2086
    mcs $profile -unsafe -warnaserror -out:"$out/example.exe" \
        "$src/bindings/csharp/ZelJpegEncoder.cs" "$src/bindings/csharp/examples/Example.cs"
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" mono "$out/example.exe" "$out/example.jpg"
    is_jpeg "$out/example.jpg"
    status=0
    (cd "$out" && env -u LD_LIBRARY_PATH mono "$out/example.exe" "$out/none.jpg") >"$out/no-dll.log" 2>&1 ||
        status=$?
    [ "$status" = 2 ] && grep -q '^ZelJpegEncoder.dll was not found: put the x64 one beside the program' \
        "$out/no-dll.log" || { cat "$out/no-dll.log"; echo "example without the library: status $status"; exit 1; }
    ;;
csharp-bitmap)
    command -v mcs >/dev/null 2>&1 || missing "mcs (Debian: mono-mcs)"
    command -v mono >/dev/null 2>&1 || missing "mono (Debian: mono-runtime)"
    [ -d /usr/lib/mono/4.7.2-api ] || missing "Mono's 4.7.2 reference assemblies (Debian: mono-devel)"
    ls /usr/lib/mono/gac/System.Drawing/*/System.Drawing.dll >/dev/null 2>&1 ||
        missing "Mono's System.Drawing (Debian: libmono-system-drawing4.0-cil)"
    ls /usr/lib/libgdiplus.so* >/dev/null 2>&1 || ls /usr/lib/*/libgdiplus.so* >/dev/null 2>&1 ||
        missing "libgdiplus (Debian: libgdiplus)"
    mcs -sdk:4.7.2 -unsafe -warnaserror -r:System.Drawing.dll -main:BitmapTest -out:"$out/bitmap_test.exe" \
        "$src/bindings/csharp/ZelJpegEncoder.cs" "$src/bindings/csharp/ZelJpegBitmap.cs" \
        "$src/bindings/csharp/tests/BindingTest.cs" "$src/bindings/csharp/tests/BitmapTest.cs"
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        mono "$out/bitmap_test.exe" "$out/scratch"
    ;;
pascal)
    command -v fpc >/dev/null 2>&1 || missing "fpc (Debian: fp-compiler fp-units-rtl)"
    # The unit links -lZelJpegEncoder: the folder of the library under test.
    fpc -vw -Sew -FU"$out" -FE"$out" -Fu"$src/bindings/pascal" -Fl"$libdir" \
        "$src/bindings/pascal/tests/binding_test.pas" >"$out/fpc.log" 2>&1 ||
        { cat "$out/fpc.log"; exit 1; }
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$out/binding_test" "$out/scratch"
    # The README's example.
    fpc -vw -Sew -FU"$out" -FE"$out" -Fu"$src/bindings/pascal" -Fl"$libdir" \
        "$src/bindings/pascal/examples/example.pas" >"$out/fpc-example.log" 2>&1 ||
        { cat "$out/fpc-example.log"; exit 1; }
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$out/example" "$out/example.jpg"
    is_jpeg "$out/example.jpg"
    ;;
python)
    # Debian's interpreter first: its packages are the ones the tests use.
    python=""
    for candidate in /usr/bin/python3 python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import numpy, pytest, PIL, setuptools, wheel, venv, dask, distributed' \
                >/dev/null 2>&1 &&
            "$candidate" -m pip --version >/dev/null 2>&1; then
            python=$candidate
            break
        fi
    done
    [ -n "$python" ] || missing "python3 with numpy, pytest, PIL, setuptools, wheel, venv, pip, dask and distributed (Debian: python3-numpy python3-pytest python3-pil python3-setuptools python3-wheel python3-venv python3-pip python3-dask python3-distributed)"
    # Installed as a user installs it: the wheel the script writes, with
    # this build's library inside, into a fresh venv that sees the system's
    # packages (NumPy, Pillow, pytest, dask), offline; then tested as
    # installed, with no variable naming the library.
    sh "$src/scripts/build-python-wheels.sh" --platforms linux_x86_64 --linux-library "$library" \
        --out "$out/dist" >"$out/wheel.log" 2>&1 || { cat "$out/wheel.log"; exit 1; }
    "$python" -m venv --system-site-packages "$out/venv"
    "$out/venv/bin/python" -m pip install --quiet --no-index --no-deps --disable-pip-version-check \
        "$out"/dist/zeljpeg-*-py3-none-linux_x86_64.whl >"$out/pip.log" 2>&1 ||
        { cat "$out/pip.log"; exit 1; }
    cd "$out"
    unset ZELJPEG_LIBRARY ZELJPEG_THREADS
    ZELJPEG_COMMAND="${5:-}" ZELJPEG_WHEELS="$out/dist" ZELJPEG_SOURCE="$src" PYTHONDONTWRITEBYTECODE=1 \
        "$out/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/bindings/python/tests"
    # The README's example, with the installed package.
    "$out/venv/bin/python" "$src/bindings/python/examples/example.py" "$out/example.jpg"
    is_jpeg "$out/example.jpg"
    ;;
js)
    # The npm package as users install it: built (scripts/build-npm.sh,
    # both WebAssembly modules), installed offline into a fresh folder,
    # then tested with Node's own test runner, in Node and in headless
    # Chromium, against the end-to-end cases and the command ($5).
    command -v emcmake >/dev/null 2>&1 || missing "emscripten (Debian: emscripten)"
    command -v node >/dev/null 2>&1 || missing "node (Debian: nodejs)"
    node -e 'process.exit(+process.versions.node.split(".")[0] >= 18 ? 0 : 1)' ||
        missing "node 18 or later (its test runner)"
    command -v npm >/dev/null 2>&1 || missing "npm (Debian: npm)"
    [ -x /usr/bin/chromium ] || [ -n "${ZELJPEG_CHROMIUM:-}" ] || missing "chromium (Debian: chromium)"
    sh "$src/wasm/build.sh" "$out/modules" >"$out/modules.log" 2>&1 || { cat "$out/modules.log"; exit 1; }
    sh "$src/scripts/build-npm.sh" --modules "$out/modules" --out "$out/dist" >"$out/pack.log" 2>&1 ||
        { cat "$out/pack.log"; exit 1; }
    mkdir -p "$out/app"
    (cd "$out/app" && echo '{"name": "app", "private": true}' >package.json &&
        npm install --offline --no-audit --no-fund "$out"/dist/zeljpeg-*.tgz >"$out/npm.log" 2>&1) ||
        { cat "$out/npm.log"; exit 1; }
    unset ZELJPEG_SIMD
    ZELJPEG_PACKAGE="$out/app/node_modules/zeljpeg" ZELJPEG_SOURCE="$src" ZELJPEG_COMMAND="$5" \
        ZELJPEG_CORPUS="${ZEL_CORPUS:-$src/../shared/corpus}" \
        node --test "$src"/bindings/js/tests/*.test.mjs
    # The documents' example, with the installed package.
    cp "$src/bindings/js/examples/example.mjs" "$out/app/"
    (cd "$out/app" && node example.mjs "$out/example.jpg") >"$out/example.log"
    cat "$out/example.log"
    grep -qx "same bytes" "$out/example.log" || { echo "example: the strips differ"; exit 1; }
    is_jpeg "$out/example.jpg"
    ;;
pillow)
    python=""
    for candidate in /usr/bin/python3 python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import numpy, pytest, PIL' >/dev/null 2>&1; then
            python=$candidate
            break
        fi
    done
    [ -n "$python" ] || missing "python3 with numpy, pytest and PIL (Debian: python3-numpy python3-pytest python3-pil)"
    "$5" "$out"
    cd "$out"
    ZEL_METADATA_DIR="$out" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -m pytest -q -p no:cacheprovider "$src/tests/bindings/test_metadata_pillow.py"
    ;;
*)
    echo "unknown binding $language"
    exit 2
    ;;
esac
