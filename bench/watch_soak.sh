#!/usr/bin/env bash
# Runs a real `watch` worker through three phases of equal length and reports,
# per phase, beside its target:
#   idle     a run in progress whose saves do not change;
#   busy     the same run with a save change every second;
#   between  the run has ended: no save pair, the terminal journal stays.
# For each phase: the worker's CPU share of one core, its resident memory at
# the start and at the end of the phase (and once the phase has settled), and
# its fdatasync (fdatasync and fsync) and unlink (unlink, unlinkat and remove) calls
# per second, with the write-ahead log files removed per minute.
#
# The calls are counted by preloading the call log (bench/call_log.cpp, built
# beside the programs as libdl_call_log.so): every process of the worker logs
# its calls of fdatasync, fsync, unlink, unlinkat and remove, and nothing else
# of the worker is slowed. (Tracing it with strace, even with a seccomp filter,
# put each of its system calls through the kernel's slow path and added about
# half again to an idle worker's own CPU time.)
#
# Fails when resident memory keeps growing once a phase has settled (after its
# first minute, or its first quarter when shorter).
#
# With a history (third argument, a number of Showdowns), the data directory
# first holds that many recorded 30-day Showdowns with private sync on, all
# queued and uploaded (`recorded_history --sync uploaded`): a long-time player
# whose library is in step with the service. The worker's outbox pass then
# runs every 2.0 s over the whole history.
#
#   bench/watch_soak.sh [minutes-per-phase=10] [build-bin-folder=build/default/bin] [history=0]
set -euo pipefail
minutes="${1:-10}"
bin="$(cd "${2:-build/default/bin}" && pwd)"
history="${3:-0}"
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')

call_log="$bin/libdl_call_log.so"
if [ ! -f "$call_log" ]; then echo "missing $call_log: build the benchmarks first"; exit 1; fi

work="$(mktemp -d -t duskledger-soak-XXXXXX)"
watcher=""
player=""
cleanup() {
  for pid in "$player" "$watcher"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/userdata" "$work/data" "$work/game"
printf 'Quorvel Showdown stand-in executable\n' > "$work/game/quorvel_showdown.exe"
printf 'Quorvel Showdown stand-in pack\n' > "$work/game/quorvel_showdown.pck"

if [ "$history" -gt 0 ]; then
  echo "history: $history Showdowns, private sync on, all uploaded"
  "$bin/recorded_history" --data-dir "$work/data" --showdowns "$history" --sync uploaded >/dev/null
fi

# A run in progress whose saves stay unchanged during the idle phase.
"$bin/game_sim" play --userdata-dir "$work/userdata" --days 1 --seed 3 --realistic-size >/dev/null
LD_PRELOAD="$call_log" DL_CALL_LOG="$work/calls.log" \
  "$bin/duskledger-recorder" --worker watch --userdata-dir "$work/userdata" \
  --data-dir "$work/data" --game-dir "$work/game" >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
sleep 0.5
if ! kill -0 "$watcher" 2>/dev/null; then echo "the watch worker did not start"; exit 1; fi
touch "$work/calls.log"
ticks=$(getconf CLK_TCK)

sample() {  # prints "cpu_ticks rss_kib" (the worker and its reaped children)
  local stat rss
  stat=($(sed 's/^.*) //' "/proc/$watcher/stat"))
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$watcher/status")
  echo "$((stat[11] + stat[12] + stat[13] + stat[14])) $rss"
}

now() { date +%s.%N; }

# Counted calls between two times: "fdatasync unlink wal_unlinks".
calls_between() {
  awk -v from="$1" -v to="$2" '
    $1 < from || $1 >= to { next }
    $2 == "fdatasync" || $2 == "fsync" { sync++ }
    $2 == "unlink" || $2 == "unlinkat" || $2 == "remove" { unlink++; if ($0 ~ /-wal$/) wal++ }
    END { printf "%d %d %d\n", sync, unlink, wal }' "$work/calls.log"
}

# name, seconds, CPU target (% of one core), fdatasync/s target ("-" when none)
phase() {
  local name="$1" length="$2" cpu_target="$3" sync_target="$4"
  local start end settled="" last t=0 from to settle_at
  settle_at=$((length / 4 < 60 ? length / 4 : 60))
  from=$(now)
  start=$(sample)
  while [ "$t" -lt "$length" ]; do
    sleep 10; t=$((t + 10))
    last=$(sample)
    if [ -z "$settled" ] && [ "$t" -ge "$settle_at" ]; then settled=${last#* }; fi
  done
  end=$(sample)
  to=$(now)
  read -r syncs unlinks wals <<<"$(calls_between "$from" "$to")"
  local cpu=$(( ${end% *} - ${start% *} ))
  awk -v c="$cpu" -v hz="$ticks" -v s="$length" -v n="$name" -v target="$cpu_target" \
    'BEGIN { share = 100 * c / hz / s
             printf "%-8s CPU %.2f s over %d s = %.2f%% of one core (target %s)\n",
                    n, c / hz, s, share, target }'
  echo "$name  resident memory: ${start#* } KiB at the start, ${settled} KiB after ${settle_at} s, ${end#* } KiB at the end (target: no growth after settling)"
  awk -v n="$name" -v f="$syncs" -v u="$unlinks" -v w="$wals" -v s="$length" -v target="$sync_target" \
    'BEGIN { printf "%-8s fdatasync %.2f/s (target %s), unlink %.2f/s, write-ahead log files removed %.1f/min (target 0)\n",
                    n, f / s, target, u / s, 60 * w / s }'
  # Growth allowance once settled: 5% plus 1 MiB (pages of libraries and the
  # journal's shared-memory index touched for the first time).
  if [ "${end#* }" -gt $((settled + settled / 20 + 1024)) ]; then grew=1; fi
}

grew=0
sleep 5  # let the first pass and its journal settle
phase idle "$seconds" "under 0.5%" "under 1: the sighting alone is committed unsynced"
"$bin/game_sim" play --userdata-dir "$work/userdata" --days $((seconds / 4 + 10)) --seed 4 \
  --step-seconds 1 --realistic-size >/dev/null &
player=$!
phase busy "$seconds" "none" "none"
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
player=""
"$bin/game_sim" end --userdata-dir "$work/userdata" >/dev/null
sleep 2  # the first terminal pass closes the Showdown
phase between "$seconds" "under 0.5%" 0

kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
watcher=""
echo "calls of the whole run (all phases), by call:"
awk '{ n[$2]++ } END { for (c in n) printf "  %-10s %d\n", c, n[c] }' "$work/calls.log" | sort
echo "watch error lines: $(wc -l <"$work/watch.err")"
if [ "$grew" -ne 0 ]; then
  echo "FAIL: resident memory grew after settling"
  exit 1
fi
echo "OK: resident memory did not grow after settling"
