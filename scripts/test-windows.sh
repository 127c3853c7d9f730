#!/usr/bin/env bash
# The Windows half: cross-builds the platform layer, the OpenSSL-free parts of
# common/ and their tests with mingw-w64 (preset "windows"), and runs the tests
# under Wine in a prefix inside the build folder. Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix googletest cmake ninja-build)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Wine without its recommendations (no fonts, desktop integration or 32-bit half).
dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed" || need_wine=1
if ((${#missing[@]})) || [ -n "${need_wine:-}" ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
  fi
  if [ -n "${need_wine:-}" ]; then
    echo "Installing: wine64"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends wine64
  fi
fi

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
