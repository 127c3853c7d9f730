/*
 * Plays one simulated Showdown, observes it into a journal of its own, and then multiplies it by
 * SQL into other journals. The recording is made on first use and shared by later calls in the
 * process, so its cost is paid once. Copies are selected straight from the attached source
 * journal, with new identities put in on the way, while evidence files are copied or linked beside
 * them.
 */
#include "tools/history/recorded_history.h"

#include <unistd.h>

#include <chrono>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "common/digest.h"
#include "common/time.h"
#include "journal/data_layout.h"
#include "recorder/config.h"
#include "replay/replay.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace dl::history {
namespace {

// Figures depend on the slot alone, so both teams' units look alike: slot 3 deals 103 and is
// standing at the end, slot 4 deals 104 and is knocked out.
Json recap_unit(int team, int slot) {
  return Json::object({{"teamId", team},
                       {"slotIndex", slot},
                       {"damageDealt", 100 + slot},
                       {"healingDone", 3},
                       {"shieldGranted", 2},
                       {"burnInflicted", 1},
                       {"poisonInflicted", 0},
                       {"shockInflicted", 0},
                       {"castCount", 4},
                       {"effectiveCooldownSecondsAtEnd", 1.75},
                       {"isKnockedOutAtEnd", slot % 2 == 0},
                       {"observedAt", utc_now()}});
}

// Team 0 ends with 9 and team 1 with 0, which agrees with the winnerTeamId of 0 that recap_for
// writes.
Json recap_team(int team) {
  return Json::object({{"teamId", team},
                       {"maxTrainerHp", 30},
                       {"startTrainerHp", 30},
                       {"endTrainerHp", team == 0 ? 9 : 0},
                       {"endShield", 0},
                       {"directDamageDealt", 41},
                       {"statusDamageDealt", 6},
                       {"endBurn", 0},
                       {"endPoison", 1},
                       {"endShock", 0}});
}

RecordedShowdown record() {
  const int days = RECORDED_DAYS;
  RecordedShowdown made;
  // The process id keeps programs running at the same time apart. Ids are reused, so a folder left
  // under the same name is cleared before recording.
  made.root = fs::temp_directory_path() / ("duskledger-history-" + std::to_string(::getpid()));
  fs::remove_all(made.root);
  ObserveArgs args;
  args.userdata_dir = made.root / "userdata";
  args.data_dir = made.data_dir = made.root / "recorded";
  args.database = made.database = made.data_dir / DATABASE_FILE_NAME;
  args.steam_build = 24681357;
  args.exe_sha256 = std::string(64, 'a');
  args.pack_sha256 = std::string(64, 'b');
  args.meta = shipped_meta();
  const StableReadWait no_wait = [](std::chrono::duration<double>) {};
  game_sim::SimOptions options;
  options.userdata_dir = args.userdata_dir;
  options.seed = 2026;
  // The script takes one life for a defeat before the last day, so 30 days cost at most 29 of
  // these 40 before the final battle.
  options.starting_lives = 40;
  options.slate_days = days;
  game_sim::GameSim sim(options);
  // Observation happens inside the run, step by step, because each later step may change the save.
  // Steps not marked observable are passed over.
  sim.set_step_hook([&](const game_sim::Step& step) {
    if (step.observable) observe(args, no_wait);
  });
  game_sim::play_showdown(sim, game_sim::ShowdownScript{.days = days});

  Database db = connect_database(made.database, shipped_meta());
  const ShowdownRow showdown = showdown_from_row(*db.query_one("SELECT * FROM showdowns"));
  made.archive_showdown_id = showdown.archive_showdown_id;
  // Starts at 1 because the script fights no battle on day 0. Each summary is derived from that
  // day's stored evidence, so the observation passes must have finished first.
  for (std::int64_t day = 1; day <= showdown.latest_day; ++day) {
    const Json evidence = load_json_file(prebattle_evidence_path(made.data_dir, showdown, day));
    store_battle_summary(db, {showdown.id, showdown.archive_showdown_id}, day,
                         recap_for(evidence, day));
  }
  db.commit();
  return made;
}

// Removes the recorded Showdown's folders at the end of the process.
struct Recorded {
  RecordedShowdown showdown = record();
  // The folder may already be gone, as the history tool removes it early for uploaded histories;
  // remove_all on a missing path is no error.
  ~Recorded() { fs::remove_all(showdown.root); }
};

}  // namespace

const JournalMeta& shipped_meta() {
  static const JournalMeta meta = journal_meta(load_program_config(read_process_facts()));
  return meta;
}

// Empty slots are skipped but the others keep their index: a team of unit, null, unit yields slots
// 0 and 2. A team that is not an array yields no units. Day 3 lasts 20030 ms.
Json recap_for(const Json& evidence, std::int64_t day) {
  JsonArray units;
  const Json* sides[] = {&evidence.get("playerData"), &evidence.get("opponentData")};
  for (int team = 0; team < 2; ++team) {
    const Json& slots = sides[team]->get("team");
    if (!slots.is_array()) continue;
    for (int slot = 0; slot < 6 && static_cast<std::size_t>(slot) < slots.size(); ++slot) {
      if (slots.as_array()[static_cast<std::size_t>(slot)].is_object()) {
        units.push_back(recap_unit(team, slot));
      }
    }
  }
  return Json::object({{"winnerTeamId", 0},
                       {"durationMs", 20000 + static_cast<int>(day) * 10},
                       {"units", Json(std::move(units))},
                       {"teams", Json(JsonArray{recap_team(0), recap_team(1)})},
                       {"observedAt", utc_now()}});
}

const RecordedShowdown& recorded_showdown() {
  static const Recorded recorded;
  return recorded.showdown;
}

std::vector<HistoryShowdown> add_history(const fs::path& data_dir, int copies, int days,
                                         EvidenceCopies evidence) {
  const RecordedShowdown& source = recorded_showdown();
  fs::create_directories(data_dir / EVIDENCE_FOLDER);
  Database db = connect_database(data_dir / DATABASE_FILE_NAME, shipped_meta());
  db.execute("ATTACH DATABASE ? AS source", {source.database.string()});
  std::vector<HistoryShowdown> made;
  const fs::path source_folder = source.data_dir / EVIDENCE_FOLDER / source.archive_showdown_id;
  for (int copy = 0; copy < copies; ++copy) {
    const std::string id = new_archive_showdown_id();
    // There is no WHERE, so this relies on the source journal holding exactly one Showdown.
    // Hashing the new id gives each copy its own fingerprint. MIN only ever shortens: 10 days
    // gives latest_day 10, while 40 leaves the recorded day.
    db.execute(
        "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
        "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
        "source_steam_build, source_exe_sha256, source_pack_sha256) "
        "SELECT source_fingerprint_scheme, ?, ?, status, first_seen_at, last_seen_at, "
        "MIN(latest_day, ?), source_steam_build, source_exe_sha256, source_pack_sha256 "
        "FROM source.showdowns",
        {sha256_bytes(id), id, std::int64_t{days}});
    // Read before the next insert, which would replace the last row id; events and summaries both
    // hang on this value.
    const std::int64_t row = db.last_insert_rowid();
    // Event keys contain the archive id, so it is swapped for the new one, while the payload is
    // copied as it stands. Events without a day survive any cut, and ORDER BY keeps them in
    // recorded order.
    db.execute(
        "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
        "confidence, observed_at, payload_json) SELECT ?, replace(event_key, ?, ?), "
        "event_type, day, source_kind, confidence, observed_at, payload_json "
        "FROM source.events WHERE day IS NULL OR day <= ? ORDER BY id",
        {row, source.archive_showdown_id, id, std::int64_t{days}});
    db.execute(
        "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
        "created_at) SELECT ?, day, recap_sha256, payload_json, created_at "
        "FROM source.battle_summaries WHERE day <= ?",
        {row, std::int64_t{days}});
    // The day limit applies to journal rows only; the evidence folder is taken over whole.
    const fs::path folder = data_dir / EVIDENCE_FOLDER / id;
    if (evidence == EvidenceCopies::none) {
      // no files
    } else if (evidence == EvidenceCopies::copied) {
      fs::copy(source_folder, folder, fs::copy_options::recursive);
    } else {
      fs::create_directories(folder);
      for (const auto& entry : fs::directory_iterator(source_folder)) {
        // Links need both folders on one filesystem and share their content, so writing into one
        // copy's file in place changes it for all.
        fs::create_hard_link(entry.path(), folder / entry.path().filename());
      }
    }
    made.push_back({row, id});
  }
  db.commit();
  // SQLite does not detach a database while a transaction is using it, so the commit has to come
  // first.
  db.execute_script("DETACH DATABASE source");
  return made;
}

}  // namespace dl::history
