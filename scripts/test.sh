#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Usage: scripts/test.sh [default|asan]
#   default: the build (strict warnings as errors), every test, the code checks
#            (include check, formatter, clang-tidy: scripts/check_code.sh) and the
#            Debian package, built and installed into a clean root
#            (tests/package/linux_package_test.sh), then the Windows half,
#            cross-built and run under Wine, with its installer
#            (scripts/test-windows.sh).
#            Then every fuzz target, built with clang, runs a few seconds from its
#            seed corpus (bench/fuzz.sh; DL_FUZZ_SECONDS, default 5).
#   asan:    the build and every test under AddressSanitizer and UBSan.
# DL_SKIP_WINDOWS=1 leaves the Windows half out; DL_SKIP_CHECKS=1 the code checks;
# DL_SKIP_PACKAGE=1 the Debian package;
# DL_SKIP_FUZZ=1 the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
status=0
ctest --preset "$preset" || status=$?
if [ "$preset" = default ]; then
  if [ -z "${DL_SKIP_CHECKS:-}" ]; then
    scripts/check_code.sh "build/$preset" || status=$?
  fi
  if [ -z "${DL_SKIP_PACKAGE:-}" ]; then
    tests/package/linux_package_test.sh "build/$preset" || status=$?
  fi
  if [ -z "${DL_SKIP_WINDOWS:-}" ]; then
    scripts/test-windows.sh || status=$?
  fi
  if [ -z "${DL_SKIP_FUZZ:-}" ]; then
    FUZZ_BUILD_JOBS="$(nproc)" bench/fuzz.sh "${DL_FUZZ_SECONDS:-5}" || status=$?
  fi
fi
exit "$status"
