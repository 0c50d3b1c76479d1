#!/bin/sh
# Runs the speed comparison against libjpeg-turbo and stb_image_write and the
# stage micro-benchmarks, writes bench/results.csv and plots it into
# bench/throughput.png. Installs what is missing first (Debian package names).
# Arguments go to zel_bench (e.g. --quick, --big 0, --image FILE).
set -eu
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
install_missing cmake g++ make libjpeg62-turbo-dev libpng-dev libstb-dev libbenchmark-dev python3-matplotlib
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON > /dev/null
cmake --build build-bench -j --target zel_bench zel_stage_bench profile_encode
build-bench/zel_stage_bench
build-bench/zel_bench --csv bench/results.csv "$@"
# Debian's matplotlib belongs to Debian's python3, which another python3
# earlier on the PATH would not see.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" bench/plot_results.py bench/results.csv bench/throughput.png
