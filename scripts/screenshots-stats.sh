#!/usr/bin/env bash
# Takes the screenshots of the Stats page (docs/screenshots/stats*.png) from
# the real program on a virtual display: a varied history of 2,000 Showdowns
# is made first (tools/history, seeded), the window opens on that data folder
# and, once the history index is built, is driven by the keyboard as a player
# would: the list with its summary line, STATS beside the search, the page at its top, scrolled to By day, to
# By trainer and By unit (also at the minimum size) and to Over time, the page of the won Showdowns alone,
# and the page of the longest Showdown with its wins and lives chart.
# Usage: scripts/screenshots-stats.sh [bin-folder]   (default build/default/bin; needs xdotool)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "${1:-build/default/bin}" && pwd)"
out="$PWD/docs/screenshots"
mkdir -p "$out"

work="$(mktemp -d -t duskledger-stats-shots-XXXXXX)"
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

xdotool mousemove --window "$window" 600 60 click 1
xdotool mousemove 1270 790
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
shoot() {  # name
  "$bin/screen_grab" --output "$out/$1.png" --x 0 --y 0 --width 1080 --height 720
  echo "$out/$1.png"
}

# Ctrl+F opens My Showdowns; its first reading makes the history index, which
# the window builds in the background: the figures are taken once it is whole.
key ctrl+f
for _ in $(seq 1 240); do
  stale="$(sqlite3 "file:$data/recorder.sqlite3?mode=ro" \
    "SELECT COUNT(*) FROM history_index_marks WHERE built_changes IS NOT changes" 2>/dev/null ||
    echo unknown)"
  [ "$stale" = 0 ] && break
  sleep 0.5
done
# REFRESH reads the list and its summary again, over the whole index.
key Escape
key shift+Tab
key shift+Tab
key shift+Tab
key space
sleep 3
# The list with its summary line and STATS beside the search.
shoot stats-list

# STATS is the stop just before the search field.
key ctrl+f
key shift+Tab
key space
sleep 3
shoot stats
# Further down with the mouse wheel over the page: By day, By trainer and
# By unit, Over time.
wheel() {  # clicks
  xdotool mousemove 640 420 click --repeat "$1" --delay 60 5
  xdotool mousemove 1270 790
  sleep 1
}
wheel 7
shoot stats-by-day
wheel 14
shoot stats-units
# The same at the window's minimum size: every table still fits its card.
xdotool windowsize "$window" 920 620
sleep 1.5
"$bin/screen_grab" --output "$out/stats-minimum-size.png" --x 0 --y 0 --width 920 --height 620
echo "$out/stats-minimum-size.png"
xdotool windowsize "$window" 1080 720
sleep 1.5
wheel 40
shoot stats-over-time

# Escape returns to the list (the keyboard is still on the page's BACK);
# the result filter set to Won, STATS again.
key Escape
sleep 1
key ctrl+f
key Tab
key Down
sleep 3
key ctrl+f
key shift+Tab
key space
sleep 3
shoot stats-won

# The page of the longest Showdown, whose wins and lives chart runs over all
# its days (the chart the Stats page shares): any result again, sorted by
# most days, the first card's VIEW.
key Escape
sleep 1
key ctrl+f
key Tab
key Up
sleep 2
key Tab
key Tab
key Tab
key Down
key Down
key Down
sleep 3
key Tab
key space
sleep 3
shoot showdown-page-many-days
