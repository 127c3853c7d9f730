#!/usr/bin/env bash
# Takes the screenshots of the window's failure states (docs/screenshots/
# failure-*.png) from the real program on a virtual display, each failure
# made for real:
#   - the replay runner missing: the program runs from a folder with no
#     duskledger-client-exporter beside it, so no battle is replayed, and a
#     Showdown's page shows the game's own results instead;
#   - private sync failing: connected to the loopback service, which is then
#     stopped while recording, so the new Showdown's upload fails;
#   - an export whose folder no file browser opens (no xdg-open on the path);
#   - an export whose folder cannot be written (a file stands where the
#     exports folder belongs);
#   - no game found, then a game folder chosen with CHOOSE GAME FOLDER….
# Usage: scripts/screenshots-failures.sh [bin-folder]   (default build/default/bin; needs xdotool)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "${1:-build/default/bin}" && pwd)"
out="$PWD/docs/screenshots"
mkdir -p "$out"

work="$(mktemp -d -t duskledger-failure-shots-XXXXXX)"
home="$work/home" local_data="$work/local" appdata="$work/appdata"
data="$local_data/DuskLedger/Recorder"
userdata="$appdata/Godot/app_userdata/Quorvel Showdown"
mkdir -p "$home" "$local_data" "$appdata" "$data/logs"
pids=()
cleanup() {
  if [ -s "$data/watcher.pid" ]; then kill -TERM "$(cat "$data/watcher.pid")" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The program without a replay runner beside it: a copy of the executable and
# its resource files in a folder of their own.
prog="$work/program/bin"
mkdir -p "$prog"
cp "$bin/duskledger-recorder" "$bin/recorder-version.json" "$bin/update-manifest.json" "$prog/"

game_dir="$("$bin/game_sim" install --steam-root "$home/.local/share/Steam" |
            sed -n 's/.*"gameDir":"\([^"]*\)".*/\1/p')"

echo "== recording a Showdown of three days, replayed (the runner still beside the program)"
mkdir -p "$work/isolated" "$work/native"
"$bin/duskledger-recorder" --worker watch --userdata-dir "$userdata" --data-dir "$data" \
  --game-dir "$game_dir" --isolated-game-dir "$work/isolated" --native-lib-dir "$work/native" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
recorder=$!
"$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 0.6 \
  --battle-results --end-run >/dev/null
for _ in $(seq 1 60); do
  report="$("$bin/duskledger-recorder" --worker status --data-dir "$data")"
  if grep -q '"status": "complete"' <<<"$report" && grep -q '"pendingReplayJobs": 0' <<<"$report"; then break; fi
  sleep 0.5
done
kill -INT "$recorder"; wait "$recorder" || true

echo "== the loopback web service and a virtual display"
"$bin/fake_service" --ca-file "$work/service-ca.pem" --device-api >"$work/service.json" 2>/dev/null &
service=$!
pids+=($service)
for _ in $(seq 1 100); do [ -s "$work/service.json" ] && break; sleep 0.1; done
api_base="$(sed -n 's/.*"apiBaseUrl":"\([^"]*\)".*/\1/p' "$work/service.json")"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

# No file browser for this window: the exports folder cannot be shown.
nobrowser="$work/path"
mkdir -p "$nobrowser"
for tool in sh env; do ln -s "$(command -v "$tool")" "$nobrowser/$tool"; done

open_window() {  # home
  HOME="$1" LOCALAPPDATA="$local_data" APPDATA="$appdata" XDG_RUNTIME_DIR="$work" \
    DUSKLEDGER_API_BASE_URL="$api_base" SSL_CERT_FILE="$work/service-ca.pem" PATH="$nobrowser" \
    "$prog/duskledger-recorder" 2>>"$work/window.log" &
  pids+=($!)
  window="$(xdotool search --sync --name '^DuskLedger Recorder')"
  xdotool windowmove "$window" 0 0
  sleep 3
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; xdotool mousemove 1270 790; }
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
shoot() {  # name
  "$bin/screen_grab" --output "$out/$1.png" --x 0 --y 0 --width 1080 --height 720
  echo "$out/$1.png"
}
nav_overview=(110 122) nav_showdowns=(110 174)
record_button=(943 163) sync_button=(943 513)  # while the notice line has no advice under it
view_button=(844 371) export_button=(962 371) choose_button=(935 239)

echo "== the window, no replay runner"
open_window "$home"
shoot failure-runner-missing

echo "== private sync connected, then the service stops while recording"
click "${sync_button[@]}"
for _ in $(seq 1 100); do [ -s "$data/private-sync-credentials.json" ] && break; sleep 0.2; done
sleep 2
kill "$service"; wait "$service" 2>/dev/null || true
click "${record_button[@]}"
for _ in $(seq 1 100); do [ -s "$data/watcher.pid" ] && break; sleep 0.2; done
for _ in $(seq 1 120); do
  failed="$(sqlite3 "file:$data/recorder.sqlite3?mode=ro" \
    "SELECT COUNT(*) FROM upload_outbox WHERE status = 'pending' AND attempts > 0" 2>/dev/null ||
    echo 0)"
  [ "$failed" != 0 ] && break
  sleep 0.5
done
key F5
sleep 2
shoot failure-sync-failing

echo "== exports: no file browser for the folder, then a folder that cannot be written"
click "${nav_showdowns[@]}"
sleep 2
click "${export_button[@]}"
sleep 2
shoot failure-export-folder-unopened
rm -rf "$data/exports"
echo "not a folder" >"$data/exports"
click "${export_button[@]}"
sleep 2
shoot failure-export-unwritable
rm -f "$data/exports"

echo "== a Showdown played while no runner is installed: its page shows the game's own results"
"$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 11 --step-seconds 0.6 \
  --battle-results --end-run >/dev/null
sleep 4
click "${nav_overview[@]}"
sleep 1
click "${record_button[@]}"  # stop recording again
sleep 2
click "${nav_showdowns[@]}"
sleep 2
click "${view_button[@]}"
sleep 2
shoot failure-runner-missing-page
key Escape
sleep 1

echo "== no game found, then its folder chosen"
key ctrl+q
sleep 1
mkdir -p "$work/elsewhere"
open_window "$work/elsewhere"
shoot failure-no-game
click "${choose_button[@]}"
sleep 2
xdotool type --delay 20 "$game_dir"
key Return
sleep 3
shoot failure-game-folder-chosen
