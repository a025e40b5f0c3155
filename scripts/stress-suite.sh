#!/usr/bin/env bash
# Runs the whole test suite several times in a row while stress-ng keeps every core and the
# disk busy, and prints how many of the loaded runs passed. Not part of CI: a check that the
# tests wait for events rather than for the time a quiet machine needs.
#
# usage: scripts/stress-suite.sh [runs] [ctest arguments...]
#   runs     how many whole runs, 5 by default
#   the rest goes to ctest, e.g. -E Ftp to leave out the tests that bind port 21
# BUILD_DIR picks the build tree (default build; built first when it is missing), JOBS the
# tests run at once (default the number of cores), STRESS_CPU the busy workers (default the
# number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
build=${BUILD_DIR:-build}
cores=$(nproc)
jobs=${JOBS:-$cores}
cpu=${STRESS_CPU:-$cores}

if ! command -v stress-ng >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends stress-ng
fi
if [[ ! -f $build/CTestTestfile.cmake ]]; then
  [[ $build == build ]] || { echo "no build tree in $build" >&2; exit 2; }
  scripts/build.sh
fi

scratch=$(mktemp -d)
stress_pid=
stop_stress() {
  if [[ -n $stress_pid ]]; then
    # stress-ng leads its own process group: end it and every worker it started.
    kill -TERM -- "-$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi
  rm -rf "$scratch"
}
trap stop_stress EXIT
trap 'exit 130' INT TERM

setsid stress-ng --cpu "$cpu" --hdd 2 --temp-path "$scratch" --timeout 0 --quiet &
stress_pid=$!
sleep 1
kill -0 "$stress_pid" 2>/dev/null || { echo "stress-ng did not start" >&2; exit 2; }

passed=0
for ((run = 1; run <= runs; run++)); do
  log=$scratch/run-$run.log
  start=$SECONDS
  if (cd "$build" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600 "$@") >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "run $run of $runs: passed ($((SECONDS - start)) s)"
  else
    echo "run $run of $runs: FAILED ($((SECONDS - start)) s)"
    grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|Subprocess|Exception)' "$log" || tail -n 20 "$log"
    cp "$log" "$build/stress-run-$run.log"
    echo "  whole output: $build/stress-run-$run.log"
  fi
done
echo "$passed of $runs loaded runs passed (stress-ng --cpu $cpu --hdd 2, ctest -j$jobs $*)"
[[ $passed -eq $runs ]]
