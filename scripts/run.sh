#!/usr/bin/env bash
# The demo: builds everything, then plays a simulated Showdown of three days
# while the real recorder records it. The simulated game decides every battle
# with the same deterministic battle the replay runner stand-in replays, so
# the game's results and the replays agree; the last table shows both.
#
# With a display (DISPLAY or WAYLAND_DISPLAY): the desktop window opens on a
# demo folder, with a stand-in Steam installation in a demo home and the
# loopback web service for private sync. Press START RECORDING; the game then
# plays in real time. Close the window to end the demo.
#
# Without a display: the command-line demo. It starts the web service
# stand-in, connects private sync (device registration, the upload token
# protected for this user, sync turned on), and a real `watch` worker records
# the game (starting replay workers for every battle and sync workers for
# every changed archive), closes the Showdown from the terminal journal,
# prints the status and the battles, exports the archive and shows the copy
# the service stored.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
bin="$PWD/build/default/bin"

demo="$(mktemp -d -t duskledger-demo-XXXXXX)"
echo "== demo folder: $demo"

# Battle by battle: the replay's winner and the game's own result.
print_battles() {
  local database="$1"
  sqlite3 -header -column "$database" "
    SELECT b.day,
           CASE json_extract(b.payload_json, '\$.winnerTeamId') WHEN 0 THEN 'player' WHEN 1 THEN 'opponent' ELSE 'draw' END AS replay_winner,
           (SELECT json_extract(e.payload_json, '\$.result') FROM events e
             WHERE e.showdown_id = b.showdown_id AND e.day = b.day AND e.event_type = 'round_result'
               AND e.source_kind = 'observed' ORDER BY e.id LIMIT 1) AS game_result,
           CASE WHEN (json_extract(b.payload_json, '\$.winnerTeamId') = 0) =
                     ((SELECT json_extract(e.payload_json, '\$.result') FROM events e
                        WHERE e.showdown_id = b.showdown_id AND e.day = b.day AND e.event_type = 'round_result'
                          AND e.source_kind = 'observed' ORDER BY e.id LIMIT 1) = 'victory')
                THEN 'yes' ELSE 'NO' END AS agree,
           json_extract(b.payload_json, '\$.durationMs') AS duration_ms,
           substr(b.recap_sha256, 1, 16) AS recap
    FROM battle_summaries b ORDER BY b.showdown_id, b.day;"
}

window_demo() {
  local home="$demo/home" local_data="$demo/local" appdata="$demo/appdata"
  local userdata="$appdata/Godot/app_userdata/Quorvel Showdown"
  # Global: the exit trap needs them after this function has returned.
  data="$local_data/DuskLedger/Recorder"
  mkdir -p "$home" "$local_data" "$appdata"
  echo "== a stand-in Steam installation of the game"
  "$bin/game_sim" install --steam-root "$home/.local/share/Steam"

  echo "== the loopback web service (device API for private sync)"
  "$bin/fake_service" --ca-file "$demo/service-ca.pem" --device-api --store-dir "$demo/uploads" \
    >"$demo/service.json" 2>"$demo/service.log" &
  service=$!
  for _ in $(seq 1 100); do [ -s "$demo/service.json" ] && break; sleep 0.1; done
  local api_base
  api_base="$(sed -n 's/.*"apiBaseUrl":"\([^"]*\)".*/\1/p' "$demo/service.json")"

  echo "== the window"
  HOME="$home" LOCALAPPDATA="$local_data" APPDATA="$appdata" \
    DUSKLEDGER_API_BASE_URL="$api_base" SSL_CERT_FILE="$demo/service-ca.pem" \
    "$bin/duskledger-recorder" &
  local window=$!
  stop_all() {
    if [ -s "$data/watcher.pid" ]; then kill -TERM "$(cat "$data/watcher.pid")" 2>/dev/null || true; fi
    kill "$service" 2>/dev/null || true
  }
  trap stop_all EXIT

  echo "Press START RECORDING in the window; the simulated game starts once the recorder runs."
  while kill -0 "$window" 2>/dev/null; do
    if [ -s "$data/watcher.pid" ] && kill -0 "$(cat "$data/watcher.pid")" 2>/dev/null; then break; fi
    sleep 0.5
  done
  if kill -0 "$window" 2>/dev/null; then
    echo "== playing a Showdown of three days in real time"
    "$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 1.0 \
      --battle-results --end-run >"$demo/game_sim.log"
    echo "The Showdown is recorded. Its replays follow in a few seconds; My Showdowns exports it."
    echo "Close the window to end the demo."
    wait "$window" || true
  fi
  if [ -f "$data/recorder.sqlite3" ]; then
    echo "== battles: the replay and the game"
    print_battles "$data/recorder.sqlite3"
  fi
}

cli_demo() {
  data="$demo/data"
  userdata="$demo/userdata"
  game="$demo/game"
  mkdir -p "$data/logs" "$userdata" "$game" "$demo/isolated-game" "$demo/native-libs"
  # A stand-in game installation whose files match the default supported build.
  printf 'Quorvel Showdown stand-in executable\n' > "$game/quorvel_showdown.exe"
  printf 'Quorvel Showdown stand-in pack\n' > "$game/quorvel_showdown.pck"

  echo "== no display: the command-line demo"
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
  "$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 0.6 \
    --battle-results --end-run >"$demo/game_sim.log"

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

  echo "== battles: the replay and the game"
  print_battles "$data/recorder.sqlite3"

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
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window_demo
else
  cli_demo
fi
