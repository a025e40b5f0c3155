#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, and checks the house format.
# Each test starts its own peers.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
# After the tests, so that a format slip still shows every test's result.
scripts/check-format.sh || status=1
exit $status
