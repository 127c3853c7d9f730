#!/usr/bin/env bash
# Takes the screenshots of a Showdown's own page (docs/screenshots/showdown-page-*.png)
# from the real program on a virtual display: three Showdowns are recorded
# first by the command-line worker from the simulated game (one won, one lost,
# one still being played with its last day waiting for its replay), then the
# window opens on that data folder and each Showdown's page is opened from
# the My Showdowns list.
# Usage: scripts/screenshots_page.sh   (after scripts/setup.sh; needs xdotool)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/default/bin"
out="$PWD/docs/screenshots"
mkdir -p "$out"

work="$(mktemp -d -t duskledger-page-shots-XXXXXX)"
home="$work/home" local_data="$work/local" appdata="$work/appdata"
data="$local_data/DuskLedger/Recorder"
userdata="$appdata/Godot/app_userdata/Quorvel Showdown"
mkdir -p "$home" "$local_data" "$appdata" "$data/logs"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

game_dir="$("$bin/game_sim" install --steam-root "$home/.local/share/Steam" |
            sed -n 's/.*"gameDir":"\([^"]*\)".*/\1/p')"

echo "== recording three Showdowns: won, lost, and one still being played"
mkdir -p "$work/isolated" "$work/native"
"$bin/duskledger-recorder" --worker watch --userdata-dir "$userdata" --data-dir "$data" \
  --game-dir "$game_dir" --isolated-game-dir "$work/isolated" --native-lib-dir "$work/native" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
recorder=$!
pids+=("$recorder")
settled() {  # wait until no replay job is pending
  for _ in $(seq 1 120); do
    report="$("$bin/duskledger-recorder" --worker status --data-dir "$data")"
    if grep -q "$1" <<<"$report" && grep -q '"pendingReplayJobs": 0' <<<"$report"; then return; fi
    sleep 0.5
  done
}
# The seeds give a won run of three days and a run lost on its fourth day.
"$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 1 --step-seconds 0.6 \
  --battle-results --end-run >/dev/null
settled '"status": "complete"'
"$bin/game_sim" play --userdata-dir "$userdata" --days 5 --seed 2 --step-seconds 0.6 \
  --battle-results --end-run >/dev/null
settled '"status": "complete"'
kill -INT "$recorder"; wait "$recorder" || true
# The third run is recorded while the replay runner takes its time: the
# recorder stops after the first day's replay, and the later days wait for theirs.
DL_STAND_IN_RUNNER_SLEEP_SECONDS=4 "$bin/duskledger-recorder" --worker watch \
  --userdata-dir "$userdata" --data-dir "$data" --game-dir "$game_dir" \
  --isolated-game-dir "$work/isolated" --native-lib-dir "$work/native" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
recorder=$!
pids+=("$recorder")
"$bin/game_sim" play --userdata-dir "$userdata" --days 4 --seed 4 --step-seconds 0.4 \
  --battle-results >/dev/null
for _ in $(seq 1 120); do
  "$bin/duskledger-recorder" --worker status --data-dir "$data" | grep -q '"battleSummaries": [1-9]' && break
  sleep 0.5
done
kill -INT "$recorder"; wait "$recorder" || true

echo "== a virtual display"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

echo "== the window"
HOME="$home" LOCALAPPDATA="$local_data" APPDATA="$appdata" XDG_RUNTIME_DIR="$work" TZ="${TZ:-Europe/Berlin}" \
  "$bin/duskledger-recorder" 2>"$work/window.log" &
pids+=($!)
window="$(xdotool search --sync --name '^DuskLedger Recorder')"
xdotool windowmove "$window" 0 0
sleep 3

# Points inside the elements, relative to the window (initial size 1080 x 720).
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; xdotool mousemove 1270 790; }
nav_showdowns=(110 174)
# The VIEW buttons of the list's cards, newest first.
view_in_progress=(845 214) view_lost=(845 313) view_won=(845 412)
shoot() {  # name
  "$bin/screen_grab" --output "$out/$1.png" --x 0 --y 0 --width 1080 --height 720
  echo "$out/$1.png"
}
click "${nav_showdowns[@]}"
sleep 1
if [ -n "${LIST_SHOT:-}" ]; then shoot showdowns-list; fi
for page in won lost in-progress; do
  eval "click \"\${view_${page//-/_}[@]}\""
  sleep 1.5
  shoot "showdown-page-$page"
  xdotool key --window "$window" Escape
  sleep 1
done
