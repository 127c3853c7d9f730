#!/usr/bin/env bash
# The demo: builds everything, starts the web service stand-in (HTTPS on
# loopback with a throw-away certificate), connects private sync (device
# registration, the upload token protected for this user, sync turned on), then
# plays a simulated Showdown of three days in real time while a real `watch`
# worker records it (starting replay workers for every battle and sync workers
# for every changed archive), closes it from the terminal journal, prints the
# status and the battle summaries, exports the finished Showdown's archive and
# shows the copy the service stored.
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
echo "== starting the web service stand-in"
"$bin/fake_service" --device-api --ca-file "$demo/service-ca.pem" --store-dir "$demo/service-store" \
  >"$demo/service.json" 2>"$demo/service.log" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$demo/service.json" ] && break
  sleep 0.1
done
api_url="$(sed -n 's/.*"apiBaseUrl":"\([^"]*\)".*/\1/p' "$demo/service.json")"
[ -n "$api_url" ] || { echo "the service stand-in did not start"; cat "$demo/service.log"; exit 1; }
echo "service: $api_url"
# The workers trust the stand-in's throw-away authority, talk to it, and keep
# this demo's protection key in the demo folder rather than the user's.
export SSL_CERT_FILE="$demo/service-ca.pem"
export DUSKLEDGER_API_BASE_URL="$api_url"
export LOCALAPPDATA="$demo/local-app-data"

echo "== connecting private sync (device registration over HTTPS)"
"$bin/private-sync-connect" --data-dir "$data"

echo "== starting the watch worker"
"$bin/duskledger-recorder" --worker watch \
  --userdata-dir "$userdata" --data-dir "$data" --game-dir "$game" \
  --isolated-game-dir "$demo/isolated-game" --native-lib-dir "$demo/native-libs" \
  >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
watcher=$!
trap 'kill "$watcher" "$service" 2>/dev/null || true' EXIT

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

# The last change of the Showdown is queued by the next outbox pass (every
# 2.0 s) and uploaded by a sync worker: wait until the newest queued revision
# of every Showdown is the uploaded one, twice in a row.
uploaded_all() {
  [ "$(sqlite3 "$data/recorder.sqlite3" "SELECT COUNT(*) FROM upload_outbox WHERE status = 'pending'")" = 0 ] &&
  [ "$(sqlite3 "$data/recorder.sqlite3" "SELECT COUNT(*) FROM showdown_sync_state
        WHERE revision > 0 AND last_uploaded_revision IS revision")" -ge 1 ] &&
  [ "$(sqlite3 "$data/recorder.sqlite3" "SELECT COUNT(*) FROM showdown_sync_state
        WHERE last_uploaded_revision IS NOT revision")" = 0 ]
}
echo "== waiting for the finished Showdown's upload"
settled=0
for _ in $(seq 1 60); do
  if uploaded_all; then
    settled=$((settled + 1))
    [ "$settled" -ge 2 ] && break
  else
    settled=0
  fi
  sleep 2.5
done

kill -INT "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
trap 'kill "$service" 2>/dev/null || true' EXIT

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

echo "== uploads (journal outbox)"
sqlite3 -header -column "$data/recorder.sqlite3" "
  SELECT revision, status, attempts, last_http_status AS http, substr(archive_sha256, 1, 16) AS archive,
         uploaded_at FROM upload_outbox ORDER BY id;"

echo "== archives stored by the service"
stored="$(ls -1 "$demo"/service-store/*/"$showdown_id"/revision-*.json | sort -V)"
echo "$stored"
latest="$(tail -n 1 <<<"$stored")"
sqlite3 -header -column :memory: "
  SELECT json_extract(a, '\$.kind') AS kind,
         json_extract(a, '\$.showdown.showdownId') AS showdown,
         json_extract(a, '\$.showdown.completionStatus') AS completion,
         json_extract(a, '\$.showdown.captureCompleteness') AS completeness,
         json_array_length(json_extract(a, '\$.showdown.days')) AS days
  FROM (SELECT readfile('$latest') AS a);"
# The stored copy is byte for byte the payload the journal queued for the
# uploaded revision, whose digest travelled with it.
revision="$(sed -n 's/.*revision-\([0-9]*\)\.json$/\1/p' <<<"$latest")"
queued_sha="$(sqlite3 "$data/recorder.sqlite3" "SELECT o.archive_sha256 FROM upload_outbox o
  JOIN showdowns s ON s.id = o.showdown_id
  WHERE s.archive_showdown_id = '$showdown_id' AND o.revision = $revision AND o.status = 'uploaded'")"
stored_sha="$(sha256sum "$latest" | cut -d ' ' -f 1)"
echo "stored revision $revision: sha256 $stored_sha"
if [ -n "$queued_sha" ] && [ "$stored_sha" = "$queued_sha" ]; then
  echo "the service holds exactly the archive the journal queued and uploaded"
else
  echo "the service's copy differs from the queued archive ($queued_sha)"
  exit 1
fi
