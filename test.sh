#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, and checks the house format.
# Then builds the suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) and runs it once more: any report, also one of a program a test
# started, fails the test. Each test starts its own peers.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
# After the tests, so that a format slip still shows every test's result.
scripts/check-format.sh || status=1
[ $status -eq 0 ] || exit $status
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
