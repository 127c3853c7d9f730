#!/usr/bin/env bash
# The Windows half: cross-builds every program, the test doubles that play
# and replay a Showdown, and the platform tests with mingw-w64 (preset
# "windows"); runs the tests under Wine in a prefix inside the build folder;
# then runs the Windows programs end to end beside the Linux build
# (tests/windows/windows_e2e.py); then builds the signed installer and
# installs, runs and uninstalls it under Wine (tests/windows/installer_test.py).
# The window is in the build, with its widget tests and the installer, when
# the Qt for Windows cache of scripts/build-qt-windows.sh exists (that build
# takes most of an hour and is never started here); the last lines say
# plainly when it does not. Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/ensure_packages.sh g++-mingw-w64-x86-64-posix googletest cmake ninja-build python3 \
  libboost-program-options-dev rapidjson-dev libsqlite3-dev xvfb
# Wine without its recommendations (no fonts, desktop integration or 32-bit half).
scripts/ensure_packages.sh --no-install-recommends wine64

build="$PWD/build/windows"
# SQLite and Boost.Program_options from Debian's source packages, pinned.
scripts/windows-sources.sh "$build/debian-sources"
qt_windows="$(scripts/build-qt-windows.sh --path || true)"
cmake --preset windows -DDL_QT_WINDOWS="$qt_windows"
cmake --build --preset windows -j "$(nproc)"
# The Linux programs the end-to-end comparison runs beside the Windows ones.
[ -f build/default/build.ninja ] || cmake --preset default
cmake --build build/default -j "$(nproc)" --target duskledger-recorder export-showdown-archive \
  migrate-showdown-v2 game_sim run_battle_recap_replay fake_service private-sync-connect

prefix="$build/wine-prefix"
wineserver="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)"
wine="$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$prefix/system.reg" ]; then
  echo "== creating the Wine prefix"
  scripts/wine-run.sh "$prefix" wineboot --init >"$build/wineboot.log" 2>&1 || {
    cat "$build/wineboot.log"
    exit 1
  }
fi

# One Wine server for the whole run: every program start then skips its start-up.
"$wineserver" -p || true  # (already running for this prefix: that one)
echo "== Windows tests under Wine"
status=0
ctest --preset windows >"$build/ctest.log" 2>&1 || status=$?
cat "$build/ctest.log"

echo "== Windows programs end to end under Wine, beside the Linux build"
window_flag=()
[ -n "$qt_windows" ] && window_flag=(--window)
python3 tests/windows/windows_e2e.py --linux-bin build/default/bin --windows-bin "$build/bin" \
  --wine "$wine" "${window_flag[@]}" 2>&1 | tee "$build/e2e.log" || status=$?

echo "== the installer: built, signed, installed, run and uninstalled under Wine"
python3 tests/windows/installer_test.py --linux-bin build/default/bin --windows-build "$build" \
  --wine "$wine" --prefix "$build/installer-prefix" 2>&1 | tee "$build/installer-test.log" || status=$?

echo "== tests skipped under Wine"
grep -h '\[  SKIPPED \] [A-Za-z]' "$build/ctest.log" | grep -v ' ms)$' | sed 's/^[0-9]*: //' | sort -u || true
grep -h '^skipped under Wine: ' "$build/e2e.log" || true
echo "== the Windows half took $((SECONDS - started)) s"
if [ -n "$qt_windows" ]; then
  echo "The Windows window was built and tested (Qt for Windows from $qt_windows)."
else
  echo "THE WINDOWS WINDOW WAS NOT BUILT OR TESTED: there is no Qt for Windows cache on this machine."
  echo "Build it once with scripts/build-qt-windows.sh (about an hour); every other test ran."
fi
exit "$status"
