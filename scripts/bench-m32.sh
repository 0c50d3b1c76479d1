#!/bin/sh
# The 32-bit x86 benchmark, from one command:
#
#   1. installs what is missing: g++-multilib, the 64-bit and the i386
#      libjpeg-turbo and libpng development packages, stb, the MinGW-w64
#      i686 cross compiler and Wine for 32-bit programs;
#   2. builds zel_bench for this machine (build-bench/) and for 32-bit Linux
#      (-m32, build-bench-m32/, against Debian's i386 libjpeg62-turbo), the
#      32-bit DLL with the timing program zel_timing.exe (build-win32/), and
#      zel_timing for 64-bit and for 32-bit Linux;
#   3. runs zel_bench of both word sizes one after the other, RUNS times,
#      each run interleaving our encoder with libjpeg-turbo on the two
#      2560 x 1600 photographs, and prints for settings (a) to (d) our
#      throughput over libjpeg-turbo's at matched size for each word size
#      (the median of the runs' own ratios) and the median throughputs;
#   4. runs zel_timing on fallen-leaf against the 64-bit and the 32-bit
#      Linux libraries and the DLL under Wine, one after the other, short
#      runs 3 x RUNS times, for the backends auto, sse2 and (where the
#      processor has it) avx2, and prints per setting the median over the
#      rounds of the ratios of neighbouring runs: our 32-bit throughput over
#      our 64-bit one, the DLL's over the 32-bit Linux build's. Programs of
#      different word sizes cannot share a process, and the load of a
#      shared machine comes and goes over minutes, so only runs close in
#      time are set against each other. Every stream's hash must agree;
#   5. runs zel_stage_times of both word sizes, one after the other, twice:
#      the fast stages alone, the shortest of many runs each.
#
# Each run's full output goes to ZEL_BENCH_OUT as well.
#
# Environment: ZEL_BENCH_RUNS (default 3), ZEL_BENCH_CORE (a processor to pin
# every timed program to with taskset), ZEL_BENCH_OUT (the folder for the
# CSV files and logs, default build-bench-m32/results), ZEL_CORPUS (default
# ../shared/corpus). Exits non-zero when a build or a run fails, or when
# two sides wrote different streams.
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

. scripts/lib.sh

# The median of the numbers of a list, in awk.
median='function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}'

# ------------------------------------------------------------------ install
install_missing cmake g++ make g++-multilib libjpeg62-turbo-dev libpng-dev libstb-dev \
    libjpeg62-turbo-dev:i386 libpng-dev:i386 g++-mingw-w64-i686 wine wine32:i386
for photo in $photos; do
    [ -f "$photo" ] || fail "no $photo (set ZEL_CORPUS)"
done

# -------------------------------------------------------------------- build
off="-DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_STRESS=OFF"
step "building build-bench/ (64-bit)"
# shellcheck disable=SC2086
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON $off >/dev/null
cmake --build build-bench -j"$jobs" --target zel_bench zel_stage_times zel_png_to_ppm ZelJpegEncoder \
    >/dev/null
g++ -std=c++20 -O2 win32/timing_main.cpp -o build-bench/zel_timing -ldl
step "building build-bench-m32/ (32-bit Linux)"
# shellcheck disable=SC2086
cmake -S . -B build-bench-m32 -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON $off \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/linux-i686.cmake" >/dev/null
cmake --build build-bench-m32 -j"$jobs" --target zel_bench zel_stage_times ZelJpegEncoder >/dev/null
readelf -h build-bench-m32/zel_bench | grep -q 'Class:[[:space:]]*ELF32' ||
    fail "build-bench-m32/zel_bench is not 32-bit"
g++ -m32 -std=c++20 -O2 win32/timing_main.cpp -o build-bench-m32/zel_timing -ldl
step "building build-win32/ (the DLL and zel_timing.exe)"
cmake -S win32 -B build-win32 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/win32/mingw-i686.cmake" >/dev/null
cmake --build build-win32 -j"$jobs" --target ZelJpegEncoder zel_timing >/dev/null
# MinGW's 32-bit code may be entered with a stack aligned to 4 bytes only;
# GCC there spills vector registers with unaligned moves and realigns the
# stack of a function that keeps aligned vectors on it. Every aligned vector
# access to the stack of the DLL must sit in a function that realigns at
# least that far.
step "aligned vector accesses to the DLL's stack"
i686-w64-mingw32-objdump -d --no-show-raw-insn build-win32/ZelJpegEncoder.dll | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; realign[fn] = 4; next }
    /and +\$0xfffffff0,%esp/ { if (realign[fn] < 16) realign[fn] = 16 }
    /and +\$0xffffffe0,%esp/ { if (realign[fn] < 32) realign[fn] = 32 }
    /\(%e[sb]p[),]/ && /%[xy]mm/ {
        n = split($0, f, "\t"); split(f[n], w, " "); m = w[1]; need = 0
        if (m ~ /^v/) {
            if (m ~ /^vmov(dqa|aps|apd|ntdq|ntps|ntpd)$/) need = f[n] ~ /%ymm/ ? 32 : 16
        } else if (m !~ /^(movups|movupd|movdqu|movq|movd|movss|movsd|movlps|movhps|movlpd|movhpd|pinsrw|pextrw|cvt.*|ucomis.|comis.)$/) {
            need = 16
        }
        if (need > 0 && (!(fn in want) || need > want[fn])) want[fn] = need
    }
    END {
        for (fn in want) {
            total++
            if (want[fn] > realign[fn]) { print "  needs " want[fn] " bytes, has " realign[fn] ": " fn; bad++ }
        }
        printf "%d functions keep aligned vectors on the stack, %d of them without realigning\n", total, bad + 0
        exit bad > 0
    }' || fail "aligned vector accesses to a stack that is not aligned for them"

# ------------------------------------------------------------ zel_bench runs
mkdir -p "$out"
rm -f "$out"/bench-*.csv "$out"/timing-*.txt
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

echo
echo "zel_bench, $runs runs of each word size: ours / libjpeg-turbo at matched size (the"
echo "median of the runs' interleaved ratios) and the median MP/s of the runs:"
printf "%-3s %-26s | %7s %8s %8s | %7s %8s %8s\n" "" "image" "64 ratio" "ours" "turbo" \
    "32 ratio" "ours" "turbo"
cat "$out"/bench-64-*.csv "$out"/bench-32-*.csv | awk -F, -v runs="$runs" "$median"'
    $1 == "image" { file++; bits = file <= runs ? 64 : 32; next }
    $2 !~ /^[abcd]$/ { next }
    $3 == "ZelJpegEncoder" {
        key = $2 " " $1 " " bits
        ratio[key] = ratio[key] " " $7; ours[key] = ours[key] " " $6; seen[$2 " " $1] = 1
    }
    $3 == "libjpeg-turbo matched" { key = $2 " " $1 " " bits; turbo[key] = turbo[key] " " $6 }
    END {
        for (key in seen) {
            split(key, k, " ")
            printf "(%s) %-26s | %7.2f %8.1f %8.1f | %7.2f %8.1f %8.1f\n", k[1], k[2],
                median(ratio[key " 64"]), median(ours[key " 64"]), median(turbo[key " 64"]),
                median(ratio[key " 32"]), median(ours[key " 32"]), median(turbo[key " 32"])
        }
    }' | sort

# ------------------------------------------ zel_timing: 64, 32 and the DLL
step "zel_timing: 64-bit and 32-bit Linux and the DLL under Wine, one after the other"
ppm="$out/fallen-leaf.ppm"
build-bench/zel_png_to_ppm "$corpus/fallen-leaf-2560x1600.png" "$ppm"
wine_run=$(mktemp -d /tmp/bench-m32.XXXXXX)
cleanup() {
    wine_stop
    rm -rf "$wine_run"
}
trap cleanup EXIT INT TERM
wine_prefix "$wine_run" win32
cp build-win32/ZelJpegEncoder.dll build-win32/zel_timing.exe "$ppm" "$wine_run/"
# A backend this processor cannot run would fall back to the best it runs.
backends=auto,sse2
grep -qw avx2 /proc/cpuinfo && backends=$backends,avx2
rounds=$((3 * runs))
round=1
while [ "$round" -le "$rounds" ]; do
    $pin build-bench/zel_timing "$root/build-bench/libZelJpegEncoder.so" "$ppm" 5 \
        "$backends" >"$out/timing-$round-linux64.txt" || fail "zel_timing (64-bit Linux)"
    $pin build-bench-m32/zel_timing "$root/build-bench-m32/libZelJpegEncoder.so" "$ppm" 5 \
        "$backends" >"$out/timing-$round-linux32.txt" || fail "zel_timing (32-bit Linux)"
    (cd "$wine_run" && $pin wine zel_timing.exe ZelJpegEncoder.dll fallen-leaf.ppm 5 \
        "$backends") 2>&1 | tr -d '\r' >"$out/timing-$round-dll.txt" ||
        fail "zel_timing.exe under Wine"
    grep -q "^  (d)" "$out/timing-$round-dll.txt" || { cat "$out/timing-$round-dll.txt"; fail "zel_timing.exe"; }
    round=$((round + 1))
done
echo
echo "fallen-leaf, $rounds rounds of short runs: median MP/s of each side and the median of"
echo "each round's ratios; the stream hashes of every side and round must agree:"
printf "%-3s %-9s %9s %9s %9s %9s %9s  %s\n" "" "backend" "64-bit" "32-bit" "DLL" "32 / 64" \
    "DLL / 32" "hashes"
for f in "$out"/timing-*-linux64.txt "$out"/timing-*-linux32.txt "$out"/timing-*-dll.txt; do
    side=${f##*-}
    side=${side%.txt}
    round=${f#"$out"/timing-}
    round=${round%%-*}
    # setting backend side round MP/s hash
    awk -v side="$side" -v round="$round" '/^  \([abcd]\)/ {
        print substr($1, 2, 1), $(NF - 4), side, round, $(NF - 2), $NF }' "$f"
done | awk "$median"'
    {
        key = $1 " " $2
        mps[key " " $3] = mps[key " " $3] " " $5
        at[key " " $3 " " $4] = $5
        if (!(key in hash)) hash[key] = $6
        if (hash[key] != $6) differ[key] = 1
        if ($4 > rounds) rounds = $4
        seen[key] = 1
    }
    END {
        for (key in seen) {
            r3264 = ""; rdll = ""
            for (i = 1; i <= rounds; i++) {
                r3264 = r3264 " " at[key " linux32 " i] / at[key " linux64 " i]
                rdll = rdll " " at[key " dll " i] / at[key " linux32 " i]
            }
            split(key, k, " ")
            printf "(%s) %-9s %9.1f %9.1f %9.1f %9.2f %9.2f  %s\n", k[1], k[2],
                median(mps[key " linux64"]), median(mps[key " linux32"]), median(mps[key " dll"]),
                median(r3264), median(rdll), key in differ ? "DIFFER" : "same"
        }
    }' | sort | tee "$out/timing-summary.txt"
if grep -q DIFFER "$out/timing-summary.txt"; then fail "the sides wrote different streams"; fi

# ------------------------------------------------------------ the stages
step "zel_stage_times, 64-bit and 32-bit, one after the other, twice"
for pass in 1 2; do
    for bits in 64 32; do
        dir=build-bench
        [ "$bits" = 32 ] && dir=build-bench-m32
        $pin "$dir/zel_stage_times" "$corpus/fallen-leaf-2560x1600.png" | tee "$out/stages-$bits-$pass.txt"
    done
done
