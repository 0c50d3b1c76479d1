#!/bin/sh
# wasm/build.sh OUT_DIR
#
# Builds the two WebAssembly modules with Debian's emscripten (no SDK is
# downloaded): OUT_DIR/scalar/zeljpeg-scalar.{js,wasm} and
# OUT_DIR/simd/zeljpeg-simd.{js,wasm}. Debian's emscripten runs its
# JavaScript tools with the system's node, whose module path may not
# include Debian's own node packages (acorn): NODE_PATH adds them.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: wasm/build.sh OUT_DIR}
command -v emcmake >/dev/null 2>&1 || { echo "wasm/build.sh: emcmake is missing (Debian: emscripten)" >&2; exit 77; }
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
jobs=${ZEL_JOBS:-6}
for flavour in scalar simd; do
    simd=OFF
    [ "$flavour" = simd ] && simd=ON
    emcmake cmake -S "$src/wasm" -B "$out/$flavour" -DCMAKE_BUILD_TYPE=Release \
        -DZEL_WASM_SIMD=$simd >"$out.$flavour.configure.log" 2>&1 ||
        { cat "$out.$flavour.configure.log"; exit 1; }
    cmake --build "$out/$flavour" -j"$jobs" >"$out.$flavour.build.log" 2>&1 ||
        { cat "$out.$flavour.build.log"; exit 1; }
    rm -f "$out.$flavour.configure.log" "$out.$flavour.build.log"
done
