#!/bin/sh
# CI: both fuzz targets, built with clang's libFuzzer, ASan and UBSan. The
# saved inputs of past findings are replayed first, then each target runs
# for FUZZ_SECONDS (default 60) from its seed corpus, both at once. A crash
# or a failed check fails the stage; its input is kept in
# build-fuzz/artifacts and belongs in fuzz/regressions/<target>/.
set -eu
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)

. scripts/lib.sh
install_missing cmake make clang libclang-rt-14-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF \
    -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_encode_api fuzz_read_image > "$build/build.log" 2>&1 ||
    { tail -60 "$build/build.log"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
artifacts="$PWD/$build/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/zel-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
for target in encode_api read_image; do
    set -- fuzz/regressions/$target/*
    if [ -e "$1" ]; then
        # The same memory bound as the run below: a finding may be an
        # allocation of what a header declares.
        limit=""
        [ "$target" = read_image ] && limit=-malloc_limit_mb=160
        "$build/fuzz_$target" $limit "$@" > "$work/$target-replay.log" 2>&1 ||
            { echo "fuzz_$target: a saved input fails again"; tail -40 "$work/$target-replay.log"; status=1; }
    fi
done

run() {
    target=$1
    shift
    mkdir -p "$work/$target"
    cp fuzz/corpus/$target/* "$work/$target/"
    if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$@" "$work/$target" \
        > "$work/$target.log" 2>&1; then
        echo "fuzz_$target: $(grep -E '^#[0-9]+' "$work/$target.log" | tail -1)"
        grep -E 'stat::number_of_executed_units' "$work/$target.log" || true
    else
        echo "fuzz_$target: FAILED"
        grep -v '^INFO' "$work/$target.log" | tail -60
        ls "$artifacts"
        return 1
    fi
}
run encode_api -max_len=4096 & pid1=$!
run read_image -malloc_limit_mb=160 & pid2=$!
wait $pid1 || status=1
wait $pid2 || status=1
exit $status
