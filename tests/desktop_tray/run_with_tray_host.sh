#!/usr/bin/env bash
# Runs a test program on a virtual display of its own (Xvfb) with trayer as the
# system tray host, then ends both. Usage: run_with_tray_host.sh <program> [args]
# Without Xvfb or trayer the program runs without a display: it finds no tray
# and its tests skip, saying why.
set -euo pipefail
program="$1"
shift
if ! command -v Xvfb >/dev/null || ! command -v trayer >/dev/null; then
  echo "run_with_tray_host.sh: Xvfb or trayer is missing; the tray tests will skip" >&2
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@"
  exit
fi

work="$(mktemp -d)"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# Xvfb picks a free display itself and writes its number once it accepts
# clients: no clash with other virtual displays on a shared machine.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "run_with_tray_host.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
unset WAYLAND_DISPLAY
# No session bus: Qt uses the X11 tray protocol that trayer hosts, not a
# StatusNotifier service that may answer from elsewhere.
unset DBUS_SESSION_BUS_ADDRESS
trayer --edge top --align right --widthtype pixel --width 200 --height 32 >"$work/trayer.log" 2>&1 &
pids+=($!)
# The test program waits for the tray itself; it starts as soon as trayer runs.
"$program" "$@"
