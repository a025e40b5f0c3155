#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, and checks the house format.
# Then builds the suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) and runs it once more, and last with ThreadSanitizer (build-tsan): any
# report, also one of a program a test started, fails the test. Each test starts its
# own peers. A selection that runs no test is an error.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
status=0
(cd build && ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600) || status=$?
# After the tests, so that a format slip still shows every test's result.
scripts/check-format.sh || status=1
[ $status -eq 0 ] || exit $status
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  ctest --preset "$preset" --no-tests=error -j"$(nproc)"
done
