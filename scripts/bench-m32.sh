#!/bin/sh
# The 32-bit x86 benchmark, from one command:
#
#   1. installs what is missing: g++-multilib, the 64-bit and the i386
#      libjpeg-turbo and libpng development packages, stb, the MinGW-w64
#      i686 cross compiler and Wine for 32-bit programs;
#   2. builds zel_bench for this machine (build-bench/) and for 32-bit Linux
#      (-m32, build-bench-m32/, against Debian's i386 libjpeg62-turbo), the
#      32-bit DLL with the timing program zel_timing.exe (build-win32/) and
#      the same timing program for 32-bit Linux;
#   3. runs zel_bench of both word sizes one after the other, RUNS times,
#      each run interleaving our encoder with libjpeg-turbo on the two
#      2560 x 1600 photographs, and prints the table of settings (a) to (d):
#      our throughput over libjpeg-turbo's at matched size for each word
#      size, and our 32-bit throughput over our 64-bit one (medians of the
#      runs);
#   4. runs zel_timing on fallen-leaf against the 32-bit Linux library and
#      against the DLL under Wine, one after the other, RUNS times, for the
#      backends auto, sse2 and (where the processor has it) avx2, and prints
#      the DLL's throughput over the Linux build's.
#
# Environment: ZEL_BENCH_RUNS (default 3), ZEL_BENCH_CORE (a processor to pin
# every timed program to with taskset), ZEL_BENCH_OUT (the folder for the
# CSV files and logs, default build-bench-m32/results), ZEL_CORPUS (default
# ../shared/corpus). Exits non-zero when a build or a run fails.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${ZEL_BENCH_RUNS:-3}
corpus=${ZEL_CORPUS:-../shared/corpus}
out=${ZEL_BENCH_OUT:-build-bench-m32/results}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
pin=""
[ -n "${ZEL_BENCH_CORE:-}" ] && pin="taskset -c $ZEL_BENCH_CORE"
photos="$corpus/fallen-leaf-2560x1600.png $corpus/cups-2560x1600.png"

step() {
    echo "== $*"
}
fail() {
    echo "bench-m32: FAILED: $*" >&2
    exit 1
}

# ------------------------------------------------------------------ install
packages="cmake g++ make g++-multilib libjpeg62-turbo-dev libpng-dev libstb-dev
          libjpeg62-turbo-dev:i386 libpng-dev:i386 g++-mingw-w64-i686 wine wine32:i386"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    step "installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        $missing >/dev/null
fi
for photo in $photos; do
    [ -f "$photo" ] || fail "no $photo (set ZEL_CORPUS)"
done

# -------------------------------------------------------------------- build
off="-DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_STRESS=OFF"
step "building build-bench/ (64-bit)"
# shellcheck disable=SC2086
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON $off >/dev/null
cmake --build build-bench -j"$jobs" --target zel_bench zel_png_to_ppm >/dev/null
step "building build-bench-m32/ (32-bit Linux)"
# shellcheck disable=SC2086
cmake -S . -B build-bench-m32 -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON $off \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/linux-i686.cmake" >/dev/null
cmake --build build-bench-m32 -j"$jobs" --target zel_bench ZelJpegEncoder >/dev/null
readelf -h build-bench-m32/zel_bench | grep -q 'Class:[[:space:]]*ELF32' ||
    fail "build-bench-m32/zel_bench is not 32-bit"
g++ -m32 -std=c++20 -O2 win32/timing_main.cpp -o build-bench-m32/zel_timing -ldl
step "building build-win32/ (the DLL and zel_timing.exe)"
cmake -S win32 -B build-win32 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/mingw-i686.cmake" >/dev/null
cmake --build build-win32 -j"$jobs" --target ZelJpegEncoder zel_timing >/dev/null

# ------------------------------------------------------------ zel_bench runs
mkdir -p "$out"
images=""
for photo in $photos; do images="$images --image $photo"; done
run=1
while [ "$run" -le "$runs" ]; do
    for bits in 64 32; do
        dir=build-bench
        [ "$bits" = 32 ] && dir=build-bench-m32
        step "zel_bench, $bits-bit, run $run of $runs"
        # shellcheck disable=SC2086
        $pin "$dir/zel_bench" $images --big 0 --csv "$out/bench-$bits-$run.csv" \
            >"$out/bench-$bits-$run.txt" || fail "zel_bench ($bits-bit)"
        tail -n 1 "$out/bench-$bits-$run.txt"
    done
    run=$((run + 1))
done

# The medians over the runs of our throughput, libjpeg-turbo's (default DCT,
# matched size) and their ratio, per image, setting and word size.
summary=$(cat "$out"/bench-64-*.csv "$out"/bench-32-*.csv | awk -F, -v runs="$runs" '
    function median(list,    n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
            t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    $1 == "image" { file++; bits = file <= runs ? 64 : 32; next }
    $2 !~ /^[abcd]$/ { next }
    $3 == "ZelJpegEncoder" { ours[$1 "," $2 "," bits] = ours[$1 "," $2 "," bits] " " $6; seen[$1 "," $2] = 1 }
    $3 == "libjpeg-turbo matched" { turbo[$1 "," $2 "," bits] = turbo[$1 "," $2 "," bits] " " $6 }
    END {
        for (key in seen) {
            split(key, k, ",")
            o64 = median(ours[key ",64"]); t64 = median(turbo[key ",64"])
            o32 = median(ours[key ",32"]); t32 = median(turbo[key ",32"])
            printf "%s %s %.1f %.1f %.2f %.1f %.1f %.2f %.2f\n", k[2], k[1], o64, t64, o64 / t64, o32, t32, o32 / t32, o32 / o64
        }
    }' | sort)
echo
echo "Medians of $runs runs of each word size (MP/s; ratio = ours / libjpeg-turbo at matched size):"
printf "%-3s %-26s | %8s %8s %6s | %8s %8s %6s | %8s\n" "" "image" "64 ours" "64 turbo" "ratio" \
    "32 ours" "32 turbo" "ratio" "32 / 64"
echo "$summary" | while read -r setting image o64 t64 r64 o32 t32 r32 r3264; do
    printf "(%s) %-26s | %8s %8s %6s | %8s %8s %6s | %8s\n" "$setting" "$image" "$o64" "$t64" \
        "$r64" "$o32" "$t32" "$r32" "$r3264"
done

# ------------------------------------------------------ the DLL under Wine
step "zel_timing: the DLL under Wine beside the 32-bit Linux build"
ppm="$out/fallen-leaf.ppm"
build-bench/zel_png_to_ppm "$corpus/fallen-leaf-2560x1600.png" "$ppm"
wine_run=$(mktemp -d /tmp/bench-m32.XXXXXX)
WINEPREFIX="$wine_run/prefix"
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
HOME=${HOME:-$wine_run}
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES HOME
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$wine_run"
}
trap cleanup EXIT INT TERM
wineboot -i >"$wine_run/wineboot.log" 2>&1 || { cat "$wine_run/wineboot.log"; fail "wineboot"; }
wineserver -w
cp build-win32/ZelJpegEncoder.dll build-win32/zel_timing.exe "$ppm" "$wine_run/"
# A backend this processor cannot run would fall back to the best it runs.
backends=auto,sse2
grep -qw avx2 /proc/cpuinfo && backends=$backends,avx2
run=1
while [ "$run" -le "$runs" ]; do
    $pin build-bench-m32/zel_timing "$root/build-bench-m32/libZelJpegEncoder.so" "$ppm" 15 \
        "$backends" >"$out/timing-linux-$run.txt" || fail "zel_timing (32-bit Linux)"
    (cd "$wine_run" && $pin wine zel_timing.exe ZelJpegEncoder.dll fallen-leaf.ppm 15 \
        "$backends") 2>&1 | tr -d '\r' >"$out/timing-win-$run.txt" ||
        fail "zel_timing.exe under Wine"
    grep -q "^  (d)" "$out/timing-win-$run.txt" || { cat "$out/timing-win-$run.txt"; fail "zel_timing.exe"; }
    run=$((run + 1))
done
echo
echo "fallen-leaf, medians of $runs runs (MP/s); the streams' hashes must agree:"
printf "%-3s %-10s %10s %10s %8s  %s\n" "" "backend" "Linux -m32" "DLL, Wine" "DLL / Linux" "hashes"
cat "$out"/timing-linux-*.txt "$out"/timing-win-*.txt | awk -v runs="$runs" '
    function median(list,    n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
            t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    /^zel_timing:/ { file++; side = file <= runs ? "linux" : "win"; next }
    /^  \([abcd]\)/ {
        key = substr($1, 2, 1) " " $(NF - 4)
        mps[key " " side] = mps[key " " side] " " $(NF - 2)
        hash[key " " side] = $NF
        seen[key] = 1
    }
    END {
        for (key in seen) {
            l = median(mps[key " linux"]); w = median(mps[key " win"])
            split(key, k, " ")
            printf "(%s) %-10s %10.1f %10.1f %8.2f  %s\n", k[1], k[2], l, w, w / l,
                hash[key " linux"] == hash[key " win"] ? "same" : "DIFFER"
        }
    }' | sort
