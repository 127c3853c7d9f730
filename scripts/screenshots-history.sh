#!/usr/bin/env bash
# Takes the screenshots of My Showdowns over a long history
# (docs/screenshots/showdowns-history-*.png) from the real program on a
# virtual display: a varied history of 2,000 Showdowns is made first
# (tools/history, seeded), then the window opens on that data folder and is
# driven by the keyboard as a player would: the list as it opens, a search,
# a result filter, and the list scrolled past its first page after SHOW MORE.
# Usage: scripts/screenshots-history.sh [bin-folder]   (default build/default/bin; needs xdotool)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "${1:-build/default/bin}" && pwd)"
out="$PWD/docs/screenshots"
mkdir -p "$out"

work="$(mktemp -d -t duskledger-history-shots-XXXXXX)"
home="$work/home" local_data="$work/local" appdata="$work/appdata"
data="$local_data/DuskLedger/Recorder"
mkdir -p "$home" "$local_data" "$appdata" "$data"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a varied history of 2,000 Showdowns"
"$bin/recorded_history" --data-dir "$data" --showdowns 2000 --varied --seed 7 >/dev/null

echo "== a virtual display and the window"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
HOME="$home" LOCALAPPDATA="$local_data" APPDATA="$appdata" XDG_RUNTIME_DIR="$work" \
  "$bin/duskledger-recorder" 2>"$work/window.log" &
pids+=($!)
window="$(xdotool search --sync --name '^DuskLedger Recorder')"
xdotool windowmove "$window" 0 0
sleep 2

# The window takes the keyboard from a click on its heading; then the keys go to it.
xdotool mousemove --window "$window" 600 60 click 1
xdotool mousemove 1270 790
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
shoot() {  # name
  "$bin/screen_grab" --output "$out/$1.png" --x 0 --y 0 --width 1080 --height 720
  echo "$out/$1.png"
}

# Ctrl+F opens My Showdowns with the keyboard in the search field. Its first
# reading makes the history index, which the window then builds in the
# background: the shots wait until every Showdown is in it.
key ctrl+f
sleep 1
shoot showdowns-history-indexing
for _ in $(seq 1 240); do
  stale="$(sqlite3 "file:$data/recorder.sqlite3?mode=ro" \
    "SELECT COUNT(*) FROM history_index_marks WHERE built_changes IS NOT changes" 2>/dev/null ||
    echo unknown)"
  [ "$stale" = 0 ] && break
  sleep 0.5
done
sleep 2
shoot showdowns-history
key ctrl+a
xdotool type --delay 40 "voltwing"
key Return
sleep 2
shoot showdowns-history-search

# Escape clears the search; the result filter is the next Tab stop.
key Escape
sleep 1
key Tab
key Down
sleep 2
shoot showdowns-history-filter

# Back to any result, then Tab past the sort and the first page's forty
# buttons to SHOW MORE and press it: the second page follows the first.
# Back one stop and on again, the view scrolls to the button at the end of
# the forty Showdowns now listed.
key Up
sleep 2
for _ in $(seq 1 44); do xdotool key Tab; done
sleep 0.5
key space
sleep 2
key shift+Tab
key Tab
sleep 1
shoot showdowns-history-more
