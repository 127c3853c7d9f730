#!/usr/bin/env bash
# The Windows half: cross-builds the platform layer, the OpenSSL-free parts of
# common/ and their tests with mingw-w64 (preset "windows"), and runs the tests
# under Wine in a prefix inside the build folder. Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure_packages.sh g++-mingw-w64-x86-64-posix googletest cmake ninja-build
# Wine without its recommendations (no fonts, desktop integration or 32-bit half).
scripts/ensure_packages.sh --no-install-recommends wine64

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"

build="$PWD/build/windows"
prefix="$build/wine-prefix"
wineserver="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$prefix/system.reg" ]; then
  echo "== creating the Wine prefix"
  scripts/wine-run.sh "$prefix" wineboot --init >"$build/wineboot.log" 2>&1 || {
    cat "$build/wineboot.log"
    exit 1
  }
fi

echo "== Windows tests under Wine"
status=0
ctest --preset windows >"$build/ctest.log" 2>&1 || status=$?
cat "$build/ctest.log"
echo "== tests skipped under Wine"
grep -h '\[  SKIPPED \] [A-Za-z]' "$build/ctest.log" | grep -v ' ms)$' | sed 's/^[0-9]*: //' | sort -u || true
exit "$status"
