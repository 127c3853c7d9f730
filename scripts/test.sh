#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then the Windows half of it
# (cross-built, under Wine: scripts/test-windows.sh). Usage: scripts/test.sh [default|asan]
# DL_SKIP_WINDOWS=1 leaves the Windows half out.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
status=0
ctest --preset "$preset" || status=$?
if [ -z "${DL_SKIP_WINDOWS:-}" ]; then
  scripts/test-windows.sh || status=$?
fi
exit "$status"
