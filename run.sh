#!/usr/bin/env bash
# Installs what is missing, builds, and runs the launcher against the bundled release.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
# The launcher's whole job against the bundled release on 127.0.0.1, ending with the demo client.
exec demo/run-demo.sh build "$@"
