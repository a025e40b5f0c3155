#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Each test starts its own peers.
# Then builds the suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) and runs it once more: any report, also one of a program a test
# started, fails the test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
