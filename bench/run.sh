#!/usr/bin/env bash
# Builds the benchmark driver and runs every figure against the hand-run tools, on loopback
# peers and data generated in a temporary folder; prints each figure as the median of paired
# runs' ratios with their spread.
# usage: bench/run.sh [BUILD_FOLDER]       (default: build-bench beside this folder)
# Sizes and the choice of figures come from the environment, for example a quick run:
#   BENCH_SIZE_MIB=64 BENCH_WHOLE_MIB=32 BENCH_DELTA_MIB=64 bench/run.sh
# (BENCH_PAIRS, BENCH_TRACE=1, BENCH_DROP_ALL=1, BENCH_ONLY=download,proxy,verify,extract,delta,
# memory,whole; see bench/PellantBench.cpp). A full run at the default sizes takes a quarter of
# an hour or more. The result table also goes to BUILD_FOLDER/bench-results.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$root" -B "$build" > "$build/bench-configure.log"
cmake --build "$build" -j4 --target PellantBench Pellant DemoClient > "$build/bench-build.log"
export BENCH_BUILD=$build
export BENCH_TABLE=${BENCH_TABLE:-$build/bench-results.md}
# From the driver's own folder: a compiler cache may record the peers' folder relative to it.
cd "$build/bench"
exec "$build/bench/PellantBench"
