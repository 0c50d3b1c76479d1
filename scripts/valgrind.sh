#!/bin/sh
# Valgrind memcheck over the test suite, the reliability programs and the
# zeljpeg command on a folder of images: any memory error or leak fails.
#
#   scripts/valgrind.sh [--short] [IMAGE_DIR]
#
# The build is RelWithDebInfo without sanitizers, in build-valgrind. The
# full form runs every test executable, 2000 stress encodes and zeljpeg on
# every PNG of IMAGE_DIR (default: samples) in four settings; --short runs
# the interface tests, 200 stress encodes and zeljpeg on the sample image.
set -eu
cd "$(dirname "$0")/.."
short=0
if [ "${1:-}" = "--short" ]; then
    short=1
    shift
fi
images=${1:-samples}
jobs=$(nproc 2>/dev/null || echo 2)

. scripts/lib.sh
install_missing valgrind

build=build-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$short" = 1 ]; then
    targets="api_checks_test handle_state_test strips_test file_output_test zel_stress"
    grep -q '^zeljpeg:' "$build/Makefile" 2>/dev/null && targets="$targets zeljpeg"
    # shellcheck disable=SC2086
    cmake --build "$build" -j"$jobs" --target $targets > "$build/build.log" 2>&1 ||
        { tail -60 "$build/build.log"; exit 1; }
else
    cmake --build "$build" -j"$jobs" > "$build/build.log" 2>&1 || { tail -60 "$build/build.log"; exit 1; }
fi

logs=$(mktemp -d /tmp/zel-valgrind-XXXXXX)
out=$(mktemp -d /tmp/zel-valgrind-out-XXXXXX)
trap 'rm -rf "$out"' EXIT

# One command per line: a label, then the command.
list="$logs/commands"
: > "$list"
add() { echo "$*" >> "$list"; }

if [ "$short" = 1 ]; then
    for t in api_checks_test handle_state_test strips_test file_output_test; do
        [ -x "$build/$t" ] && add "$t $build/$t"
    done
    add "stress $build/zel_stress --iterations 200 --seed 3 --max-growth-kb 65536"
else
    for t in "$build"/*_test; do
        [ -x "$t" ] && add "$(basename "$t") $t"
    done
    add "stress $build/zel_stress --iterations 2000 --seed 3 --max-growth-kb 65536"
    add "concurrency $build/zel_concurrency --threads 4 --rounds 1"
    add "huge_limits $build/zel_huge limits"
    add "replay_encode_api $build/zel_replay_encode_api fuzz/corpus/encode_api fuzz/regressions/encode_api"
    [ -x "$build/zel_replay_read_image" ] &&
        add "replay_read_image $build/zel_replay_read_image fuzz/corpus/read_image fuzz/regressions/read_image"
fi

if [ -x "$build/zeljpeg" ]; then
    n=0
    for png in "$images"/*.png; do
        [ -e "$png" ] || continue
        n=$((n + 1))
        add "zeljpeg_${n}_default $build/zeljpeg -f --quiet -o $out/$n-default.jpg $png"
        add "zeljpeg_${n}_strips $build/zeljpeg -f --quiet --strips 16 -o $out/$n-strips.jpg $png"
        if [ "$short" = 0 ]; then
            add "zeljpeg_${n}_progressive $build/zeljpeg -f --quiet -p -s 444 -o $out/$n-progressive.jpg $png"
            add "zeljpeg_${n}_grey $build/zeljpeg -f --quiet -g -q 95 -o $out/$n-grey.jpg $png"
        fi
        [ "$short" = 1 ] && break
    done
fi

vg="valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible"
vg="$vg --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --num-callers=30"
# libjpeg-turbo, the decoder the tests check streams with, reads whole
# vectors past the end of its rows in its SIMD kernels, which memcheck
# reports as uses of uninitialised values inside the decoder. Its portable
# C path is exact for memcheck; our own library's vector code still runs.
JSIMD_FORCENONE=1
export vg logs JSIMD_FORCENONE
# Runs of the suite's own tests print nothing unless they fail.
xargs -P "$jobs" -L 1 sh -c '
    label=$0
    if $vg --log-file="$logs/$label.%p.log" "$@" >"$logs/$label.out" 2>&1; then
        echo "ok      $label"
    else
        echo "FAILED  $label (exit $?), see $logs/$label.*.log"
    fi' < "$list" | tee "$logs/summary"

runs=$(wc -l < "$logs/summary")
failed=$(grep -c '^FAILED' "$logs/summary" || true)
errors=$(cat "$logs"/*.log | grep -c 'ERROR SUMMARY: [1-9]' || true)
leaks=$(cat "$logs"/*.log | grep -E -c '(definitely|indirectly|possibly) lost: [1-9]' || true)
echo "valgrind memcheck: $runs runs, $failed failed, $errors with errors, $leaks with leaks (logs in $logs)"
[ "$failed" = 0 ] && [ "$errors" = 0 ] && [ "$leaks" = 0 ]
