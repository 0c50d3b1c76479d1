#!/bin/sh
# sh bench/wasm_bench.sh [IMAGE.png] [ROUNDS]
#
# The WebAssembly package's speed (RGB q75 4:2:0 baseline, setting (a) of
# bench/RESULTS.md) in Node and in headless Chromium, each build with its
# backends, against the native library's best (avx2) and reference
# backends (bench/profile_encode) and against canvas.toBlob("image/jpeg")
# in the same Chromium at the quality whose stream is nearest ours in size.
# Every contender runs once per round, in turn, all pinned to one CPU
# (ZEL_BENCH_CORE, else the idlest over a second); each run gives its best
# of 5 encodes, and the table gives the median of the rounds (7) with
# their spread. Not a test: figures only.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
install_missing cmake g++ make libjpeg62-turbo-dev libpng-dev libstb-dev libbenchmark-dev emscripten chromium
image=${1:-../shared/corpus/fallen-leaf-2560x1600.png}
rounds=${2:-7}
work=$(mktemp -d /tmp/zel-wasm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

step "native programs (build-bench/)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j6 --target profile_encode zel_png_to_ppm >/dev/null
build-bench/zel_png_to_ppm "$image" "$work/image.ppm"
step "the package"
sh scripts/build-npm.sh --out "$work/dist" >/dev/null
mkdir -p "$work/app"
(cd "$work/app" && echo '{"name": "bench", "private": true}' >package.json &&
    npm install --offline --no-audit --no-fund "$work"/dist/zeljpeg-*.tgz >/dev/null 2>&1)
pkg="$work/app/node_modules/zeljpeg"

# The CPU least busy over one second, from /proc/stat.
idlest() {
    grep '^cpu[0-9]' /proc/stat >"$work/stat1"; sleep 1; grep '^cpu[0-9]' /proc/stat >"$work/stat2"
    paste "$work/stat1" "$work/stat2" | awk '{ n = NF / 2; idle = $(n + 5) - $5; total = 0;
        for (i = 2; i <= n; ++i) total += $(n + i) - $i; print substr($1, 4), idle / total }' |
        sort -k2 -g -r | head -1 | cut -d' ' -f1
}
core=${ZEL_BENCH_CORE:-$(idlest)}
step "pinned to CPU $core; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
pin="taskset -c $core"

: >"$work/figures"
for round in $(seq "$rounds"); do
    for backend in avx2 reference; do
        mps=$(ZELJPEG_SIMD=$backend $pin build-bench/profile_encode "$image" 5 75 420 |
            sed -n 's/.* \([0-9.]*\) MP\/s.*/\1/p')
        echo "native/$backend $mps" >>"$work/figures"
    done
    for run in simd:wasm simd:reference scalar:vector scalar:reference; do
        set -- $($pin node bench/wasm_bench.mjs "$pkg" "$work/image.ppm" "${run%%:*}" "${run#*:}")
        echo "node/${run%%:*}/${run#*:} $1" >>"$work/figures"
    done
    $pin node bench/wasm_chromium.mjs "$pkg" "$work/image.ppm" >"$work/page.json"
    node -e '
const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
for (const k of ["simd/wasm", "simd/reference", "scalar/vector"]) console.log("chromium/" + k, r[k].toFixed(1));
console.log("chromium/toBlob", r.toBlob.toFixed(1));
console.error(`round: ours ${r.bytes} bytes; toBlob q${r.toBlobQuality.toFixed(3)} ${r.toBlobBytes} bytes; ${r.userAgent}`);
' "$work/page.json" >>"$work/figures"
    echo "round $round done: load $(cut -d' ' -f1-3 /proc/loadavg)"
done

echo
echo "| contender | median MP/s | min – max over $rounds rounds |"
echo "|---|---|---|"
for name in $(cut -d' ' -f1 "$work/figures" | awk '!seen[$0]++'); do
    grep "^$name " "$work/figures" | cut -d' ' -f2 | sort -g | awk -v name="$name" '
        { v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "| %s | %.1f | %.1f – %.1f |\n", name, m, v[1], v[NR] }'
done
