#!/usr/bin/env bash
# Runs a real `watch` worker for a while with no save changes (idle), then as
# long again with a save change every second, sampling its CPU time and
# resident memory from /proc. Prints the CPU share of one core per phase and
# fails when resident memory keeps growing once a phase has settled (the first
# changes map new pages once: the journal grows, its index file is mapped).
#
#   bench/watch_soak.sh [minutes-per-phase=10] [build-bin-folder=build/default/bin]
set -euo pipefail
minutes="${1:-10}"
bin="$(cd "${2:-build/default/bin}" && pwd)"
seconds=$((minutes * 60))
work="$(mktemp -d -t duskledger-soak-XXXXXX)"
trap 'kill "$watcher" "$player" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/userdata" "$work/data" "$work/game"
printf 'Quorvel Showdown stand-in executable\n' > "$work/game/quorvel_showdown.exe"
printf 'Quorvel Showdown stand-in pack\n' > "$work/game/quorvel_showdown.pck"
player=""

# A run in progress whose saves stay unchanged during the idle phase.
"$bin/game_sim" play --userdata-dir "$work/userdata" --days 1 --seed 3 --realistic-size >/dev/null
"$bin/duskledger-recorder" --worker watch --userdata-dir "$work/userdata" --data-dir "$work/data" \
  --game-dir "$work/game" >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
ticks=$(getconf CLK_TCK)

sample() {  # prints "cpu_ticks rss_kib"
  local stat rss
  stat=($(sed 's/^.*) //' "/proc/$watcher/stat"))
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$watcher/status")
  echo "$((stat[11] + stat[12])) $rss"
}

phase() {  # name, seconds; keeps the resident memory at a quarter of the phase and at its end
  local name="$1" length="$2" start end settled="" last t=0
  start=$(sample)
  printf '%-8s %8s %10s\n' "$name" "seconds" "rss_kib"
  while [ "$t" -lt "$length" ]; do
    sleep 10; t=$((t + 10))
    last=$(sample)
    printf '%-8s %8d %10d\n' "" "$t" "${last#* }"
    if [ -z "$settled" ] && [ "$t" -ge $((length / 4)) ]; then settled=${last#* }; fi
  done
  end=$(sample)
  local cpu=$(( ${end% *} - ${start% *} ))
  awk -v c="$cpu" -v hz="$ticks" -v s="$length" -v n="$name" \
    'BEGIN { printf "%s: CPU %.2f s over %d s = %.2f%% of one core\n", n, c / hz, s, 100 * c / hz / s }'
  echo "$name: resident memory ${settled} KiB at a quarter of the phase, ${end#* } KiB at its end"
  # Growth allowance once settled: 5% plus 1 MiB (pages of libraries and the
  # journal's shared-memory index touched for the first time).
  if [ "${end#* }" -gt $((settled + settled / 20 + 1024)) ]; then grew=1; fi
}

grew=0
sleep 5  # let the first pass and its journal settle
phase idle "$seconds"
"$bin/game_sim" play --userdata-dir "$work/userdata" --days $((seconds / 4 + 10)) --seed 4 \
  --step-seconds 1 --realistic-size >/dev/null &
player=$!
phase changing "$seconds"

echo "watch error lines: $(wc -l <"$work/watch.err")"
if [ "$grew" -ne 0 ]; then
  echo "FAIL: resident memory grew after settling"
  exit 1
fi
echo "OK: resident memory did not grow after settling"
