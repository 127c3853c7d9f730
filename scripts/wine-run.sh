#!/usr/bin/env bash
# Runs one Windows program under Wine: scripts/wine-run.sh <prefix> <program.exe> [args...]
# CTest uses it as the cross build's emulator. Wine's output goes to a file
# first and is printed at the end: a leftover conhost.exe can hold a pipe open,
# and the caller would then wait for it forever.
set -u
prefix="$1"
shift
wine=""
for candidate in wine64 wine /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine="$(command -v "$candidate")"
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run: no wine64 found (scripts/test-windows.sh installs it)" >&2
  exit 127
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log="$(mktemp -t wine-run-XXXXXX.log)"
"$wine" "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit "$status"
