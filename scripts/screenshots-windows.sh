#!/usr/bin/env bash
# Takes the Windows build's window screenshots under Wine on a virtual display
# (docs/screenshots/windows-overview.png, windows-showdowns.png): the Windows
# worker records a Showdown of three days under Wine, then the window opens
# on Qt's `windows` platform (tests/windows/windows_screenshots.py).
# Needs the Qt for Windows cache (scripts/build-qt-windows.sh, built once).
# Usage: scripts/screenshots-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
qt_windows="$(scripts/build-qt-windows.sh --path)" || {
  echo "screenshots-windows: no Qt for Windows cache; build it once with scripts/build-qt-windows.sh" >&2
  exit 1
}
scripts/ensure_packages.sh xvfb xauth xdotool fonts-open-sans fonts-inconsolata fonts-dejavu-core
scripts/ensure_packages.sh --no-install-recommends wine64
scripts/windows-sources.sh build/windows/debian-sources
cmake --preset windows -DDL_QT_WINDOWS="$qt_windows" >/dev/null
cmake --build build/windows -j "$(nproc)" --target duskledger-recorder game_sim private-sync-connect \
  trust_test_authority run_battle_recap_replay
[ -f build/default/build.ninja ] || cmake --preset default
cmake --build build/default -j "$(nproc)" --target fake_service screen_grab
wine="$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)"
python3 tests/windows/windows_screenshots.py --linux-bin build/default/bin --windows-bin build/windows/bin \
  --wine "$wine" --prefix "$PWD/build/windows/screenshot-prefix"
