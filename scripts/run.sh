#!/usr/bin/env bash
# The demo: builds everything, then plays a simulated Showdown of three days in
# real time while a real `watch` worker records it (starting replay workers for
# every battle), closes it from the terminal journal, prints the status and the
# battle summaries, and exports the finished Showdown's archive.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
bin="$PWD/build/default/bin"

demo="$(mktemp -d -t duskledger-demo-XXXXXX)"
data="$demo/data"
userdata="$demo/userdata"
game="$demo/game"
mkdir -p "$data/logs" "$userdata" "$game" "$demo/isolated-game" "$demo/native-libs"
# A stand-in game installation whose files match the default supported build.
printf 'Quorvel Showdown stand-in executable\n' > "$game/quorvel_showdown.exe"
printf 'Quorvel Showdown stand-in pack\n' > "$game/quorvel_showdown.pck"

echo "== demo folder: $demo"
echo "== starting the watch worker"
"$bin/duskledger-recorder" --worker watch \
  --userdata-dir "$userdata" --data-dir "$data" --game-dir "$game" \
  --isolated-game-dir "$demo/isolated-game" --native-lib-dir "$demo/native-libs" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true' EXIT

echo "== playing a Showdown of three days in real time"
"$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 0.6 --end-run >"$demo/game_sim.log"

status_json() { "$bin/duskledger-recorder" --worker status --data-dir "$data"; }
echo "== waiting for the terminal record and every replay"
for _ in $(seq 1 120); do
  report="$(status_json)"
  if grep -q '"status": "complete"' <<<"$report" && grep -q '"pendingReplayJobs": 0' <<<"$report"; then
    break
  fi
  sleep 0.5
done

kill -INT "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
trap - EXIT

echo "== watch worker output (logs/watcher.log)"
cat "$data/logs/watcher.log"
if [ -s "$data/logs/watcher-error.log" ]; then
  echo "== watch worker errors (logs/watcher-error.log)"
  cat "$data/logs/watcher-error.log"
fi

echo "== status"
report="$(status_json)"
echo "$report"

echo "== battle summaries"
sqlite3 -header -column "$data/recorder.sqlite3" "
  SELECT day,
         CASE json_extract(payload_json, '\$.winnerTeamId') WHEN 0 THEN 'player' WHEN 1 THEN 'opponent' ELSE 'unknown' END AS winner,
         json_extract(payload_json, '\$.durationMs') AS duration_ms,
         (SELECT json_extract(t.value, '\$.endTrainerHp') FROM json_each(payload_json, '\$.teams') t WHERE json_extract(t.value, '\$.teamId') = 0) AS player_trainer_hp,
         (SELECT json_extract(t.value, '\$.endTrainerHp') FROM json_each(payload_json, '\$.teams') t WHERE json_extract(t.value, '\$.teamId') = 1) AS opponent_trainer_hp,
         substr(recap_sha256, 1, 16) AS recap
  FROM battle_summaries ORDER BY day;"

showdown_id="$(sed -n 's/.*"showdownId": "\(showdown-[0-9a-f-]*\)".*/\1/p' <<<"$report" | head -n 1)"
archive="$data/exports/$showdown_id.duskledger.json"
echo "== exporting the archive"
"$bin/export-showdown-archive" --database "$data/recorder.sqlite3" --data-dir "$data" \
  --showdown-id "$showdown_id" --output "$archive"
echo "archive: $archive"
