#!/usr/bin/env bash
# Takes the window's screenshots (docs/screenshots/*.png) from the real
# program on a virtual display: a Showdown of three days is recorded first
# (the command-line worker and the simulated game), then the window opens on
# that data folder, is clicked into the Recording and Sync on states, and each
# view is taken at the window's initial size and at its minimum size.
# Usage: scripts/screenshots.sh   (after scripts/setup.sh; needs xdotool)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/default/bin"
out="$PWD/docs/screenshots"
mkdir -p "$out"

work="$(mktemp -d -t duskledger-shots-XXXXXX)"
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

game_dir="$("$bin/game_sim" install --steam-root "$home/.local/share/Steam" |
            sed -n 's/.*"gameDir":"\([^"]*\)".*/\1/p')"

echo "== recording a Showdown of three days for the views to show"
mkdir -p "$work/isolated" "$work/native"
"$bin/duskledger-recorder" --worker watch --userdata-dir "$userdata" --data-dir "$data" \
  --game-dir "$game_dir" --isolated-game-dir "$work/isolated" --native-lib-dir "$work/native" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
recorder=$!
"$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 0.6 \
  --battle-results --end-run >/dev/null
for _ in $(seq 1 120); do
  report="$("$bin/duskledger-recorder" --worker status --data-dir "$data")"
  if grep -q '"status": "complete"' <<<"$report" && grep -q '"pendingReplayJobs": 0' <<<"$report"; then break; fi
  sleep 0.5
done
kill -INT "$recorder"; wait "$recorder" || true

echo "== the loopback web service and a virtual display"
"$bin/fake_service" --ca-file "$work/service-ca.pem" --device-api >"$work/service.json" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/service.json" ] && break; sleep 0.1; done
api_base="$(sed -n 's/.*"apiBaseUrl":"\([^"]*\)".*/\1/p' "$work/service.json")"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

echo "== the window"
HOME="$home" LOCALAPPDATA="$local_data" APPDATA="$appdata" XDG_RUNTIME_DIR="$work" \
  DUSKLEDGER_API_BASE_URL="$api_base" SSL_CERT_FILE="$work/service-ca.pem" \
  "$bin/duskledger-recorder" 2>"$work/window.log" &
pids+=($!)
window="$(xdotool search --sync --name '^DuskLedger Recorder')"
xdotool windowmove "$window" 0 0
sleep 3

# Points inside the elements, relative to the window (initial size 1080 x 720).
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; xdotool mousemove 1270 790; }
nav_overview=(110 122) nav_showdowns=(110 174) nav_settings=(110 226)
record_button=(943 163) sync_button=(943 543)

click "${record_button[@]}"
for _ in $(seq 1 100); do [ -s "$data/watcher.pid" ] && break; sleep 0.2; done
click "${sync_button[@]}"
for _ in $(seq 1 100); do [ -s "$data/private-sync-credentials.json" ] && break; sleep 0.2; done
sleep 3

shoot() {  # name width height
  "$bin/screen_grab" --output "$out/$1.png" --x 0 --y 0 --width "$2" --height "$3"
  echo "$out/$1.png"
}
for view in overview showdowns settings; do
  eval "click \"\${nav_${view}[@]}\""
  sleep 1
  shoot "$view" 1080 720
done

xdotool windowsize "$window" 920 620
sleep 1
for view in overview showdowns settings; do
  eval "click \"\${nav_${view}[@]}\""
  sleep 1
  shoot "$view-minimum-size" 920 620
done

# My Showdowns over a long history, on a data folder of its own.
scripts/screenshots-history.sh "$bin"
