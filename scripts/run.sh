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
# Without a display: the command-line demo. A `watch` worker records the game
# (starting replay workers for every battle), closes the Showdown from the
# terminal journal, prints the status and the battle summaries, and exports
# the archive.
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
  local data="$local_data/DuskLedger/Recorder"
  local userdata="$appdata/Godot/app_userdata/Quorvel Showdown"
  mkdir -p "$home" "$local_data" "$appdata"
  echo "== a stand-in Steam installation of the game"
  "$bin/game_sim" install --steam-root "$home/.local/share/Steam"

  echo "== the loopback web service (device API for private sync)"
  "$bin/fake_service" --ca-file "$demo/service-ca.pem" --device-api --store-dir "$demo/uploads" \
    >"$demo/service.json" 2>"$demo/service.log" &
  local service=$!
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
  local data="$demo/data" userdata="$demo/userdata" game="$demo/game"
  mkdir -p "$data/logs" "$userdata" "$game" "$demo/isolated-game" "$demo/native-libs"
  # A stand-in game installation whose files match the default supported build.
  printf 'Quorvel Showdown stand-in executable\n' > "$game/quorvel_showdown.exe"
  printf 'Quorvel Showdown stand-in pack\n' > "$game/quorvel_showdown.pck"

  echo "== no display: the command-line demo"
  echo "== starting the watch worker"
  "$bin/duskledger-recorder" --worker watch \
    --userdata-dir "$userdata" --data-dir "$data" --game-dir "$game" \
    --isolated-game-dir "$demo/isolated-game" --native-lib-dir "$demo/native-libs" \
    >>"$data/logs/watcher.log" 2>>"$data/logs/watcher-error.log" &
  local watcher=$!
  trap 'kill "$watcher" 2>/dev/null || true' EXIT

  echo "== playing a Showdown of three days in real time"
  "$bin/game_sim" play --userdata-dir "$userdata" --days 3 --seed 7 --step-seconds 0.6 \
    --battle-results --end-run >"$demo/game_sim.log"

  status_json() { "$bin/duskledger-recorder" --worker status --data-dir "$data"; }
  echo "== waiting for the terminal record and every replay"
  local report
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

  echo "== battles: the replay and the game"
  print_battles "$data/recorder.sqlite3"

  local showdown_id archive
  showdown_id="$(sed -n 's/.*"showdownId": "\(showdown-[0-9a-f-]*\)".*/\1/p' <<<"$report" | head -n 1)"
  archive="$data/exports/$showdown_id.duskledger.json"
  echo "== exporting the archive"
  "$bin/export-showdown-archive" --database "$data/recorder.sqlite3" --data-dir "$data" \
    --showdown-id "$showdown_id" --output "$archive"
  echo "archive: $archive"
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window_demo
else
  cli_demo
fi
