#include "tools/history/recorded_history.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/digest.h"
#include "common/time.h"
#include "journal/data_layout.h"
#include "platform/platform.h"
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

// ---- a varied history ---------------------------------------------------------------

namespace dl::history {
namespace {

enum class Ending { won, lost, unnamed, none };

// One run recorded for real: what it was played with and where it lies.
struct TemplateRun {
  std::uint64_t game_seed = 0;
  int days = 0;
  Ending ending = Ending::none;
  std::optional<int> day_not_replayed;  // a day whose replay never ran
  std::filesystem::path data_dir;
  std::filesystem::path database;
  // What the journal holds of it, read once.
  std::optional<Row> showdown;
  std::vector<Row> events;
  std::vector<Row> snapshots;
  std::vector<Row> summaries;
  std::vector<Row> jobs;
  SystemTime first_seen{};
};

// Plays one run through the game stand-in with an observation pass after
// every write the recorder could see, the battle summary of each day stored
// (and its job completed) right after the day's battle as the replay worker
// would, and the end closed from the terminal journal as the watch loop does.
void record_run(TemplateRun& run, const fs::path& root) {
  ObserveArgs args;
  args.userdata_dir = root / "userdata";
  args.data_dir = run.data_dir = root / "recorded";
  args.database = run.database = run.data_dir / DATABASE_FILE_NAME;
  args.steam_build = 24681357;
  args.exe_sha256 = std::string(64, 'a');
  args.pack_sha256 = std::string(64, 'b');
  args.meta = shipped_meta();
  const TerminalArgs terminal{args.userdata_dir, args.data_dir, args.database, args.meta};
  const StableReadWait no_wait = [](std::chrono::duration<double>) {};
  game_sim::SimOptions options;
  options.userdata_dir = args.userdata_dir;
  options.seed = run.game_seed;
  options.starting_lives = 3 + static_cast<int>(run.game_seed % 3);
  options.slate_days = run.days;
  game_sim::GameSim sim(options);
  const auto replay_day = [&](std::int64_t day) {
    if (run.day_not_replayed == day) return;
    Database db = connect_database(args.database, shipped_meta());
    const ShowdownRow showdown = showdown_from_row(*db.query_one("SELECT * FROM showdowns"));
    const fs::path evidence = prebattle_evidence_path(args.data_dir, showdown, day);
    if (!fs::exists(evidence)) return;
    store_battle_summary(db, {showdown.id, showdown.archive_showdown_id}, day,
                         recap_for(load_json_file(evidence), day));
    db.execute(
        "UPDATE replay_jobs SET status = 'complete', updated_at = ?, last_error = NULL "
        "WHERE showdown_id = ? AND day = ?",
        {utc_now(), showdown.id, day});
    db.commit();
  };
  sim.set_step_hook([&](const game_sim::Step& step) {
    if (step.kind == "run-ended") {
      observe_terminal(terminal);
      return;
    }
    if (!step.observable) return;
    observe(args, no_wait);
    if (step.kind == "post-battle") replay_day(step.day);
  });
  game_sim::ShowdownScript script{.days = run.days};
  script.outcome =
      run.ending == Ending::won ? game_sim::BattleResult::Victory : game_sim::BattleResult::Defeat;
  game_sim::play_showdown(sim, script);
  if (run.ending == Ending::won) sim.end_run(game_sim::RunOutcome::Won);
  if (run.ending == Ending::lost) sim.end_run(game_sim::RunOutcome::Lost);
  // A record whose outcome the recorder does not know: the run ended, how is
  // not said.
  if (run.ending == Ending::unnamed) {
    sim.end_run(game_sim::RunOutcome::Lost, {.outcome_text = std::string("abandoned")});
  }
}

// What the journal of a recorded run holds, read once.
void read_run(TemplateRun& run, const fs::path& root) {
  run.data_dir = root / "recorded";
  run.database = run.data_dir / DATABASE_FILE_NAME;
  Database db = open_plain_connection(run.database);
  run.showdown = db.query_one("SELECT * FROM showdowns");
  run.events = db.query("SELECT * FROM events ORDER BY id");
  run.snapshots = db.query("SELECT * FROM snapshots ORDER BY id");
  run.summaries = db.query("SELECT * FROM battle_summaries ORDER BY id");
  run.jobs = db.query("SELECT * FROM replay_jobs ORDER BY id");
  run.first_seen = parse_utc(run.showdown->text("first_seen_at"));
}

// Where the runs of a seed are kept for every process of this build: playing
// two dozen Showdowns takes a while (a minute under the sanitizers), and each
// test program would otherwise play them again. The build is told apart by
// the running program's file time and size, so a new build plays anew.
fs::path kept_runs_root(std::uint64_t seed) {
  std::string build = "unknown";
  std::error_code error;
  const fs::path program = platform::executable_path();
  const auto size = fs::file_size(program, error);
  const auto written = fs::last_write_time(program, error);
  if (!error) {
    build = std::to_string(written.time_since_epoch().count()) + "-" + std::to_string(size);
  }
  return fs::temp_directory_path() / ("duskledger-varied-" + std::to_string(seed) + "-" +
                                      sha256_bytes(program.string() + build).substr(0, 16));
}

// The recorded runs of one history seed: their number and mix are fixed,
// their lengths and game seeds drawn from the seed. Kept on disk for the
// build's other processes (never removed: hard-linked copies and later test
// programs use them; the system's temporary folder is theirs to clear).
struct TemplateSet {
  fs::path root;
  std::vector<TemplateRun> runs;
};

std::vector<TemplateRun> plan_runs(std::uint64_t seed) {
  std::vector<TemplateRun> planned;
  game_sim::Rng rng(seed);
  const std::pair<Ending, int> mix[] = {
      {Ending::won, 7}, {Ending::lost, 10}, {Ending::unnamed, 3}, {Ending::none, 4}};
  for (const auto& [ending, runs] : mix) {
    for (int i = 0; i < runs; ++i) {
      TemplateRun run;
      run.game_seed = rng.next();
      run.ending = ending;
      switch (ending) {
        case Ending::won: run.days = rng.between(10, 30); break;
        case Ending::lost: run.days = rng.between(3, 24); break;
        case Ending::unnamed: run.days = rng.between(2, 12); break;
        case Ending::none: run.days = rng.between(12, 30); break;
      }
      // One lost and one unnamed run keep a day unreplayed: a partial account.
      if ((ending == Ending::lost || ending == Ending::unnamed) && i == 1) {
        run.day_not_replayed = rng.between(1, run.days);
      }
      planned.push_back(std::move(run));
    }
  }
  return planned;
}

// Plays the runs into a folder of this process, then puts it in place under
// the kept name in one rename; a process that lost the race to another uses
// the other's runs and removes its own.
void play_runs(std::vector<TemplateRun>& runs, const fs::path& root) {
  const fs::path playing = root.string() + ".playing-" + std::to_string(::getpid());
  fs::remove_all(playing);
  // Each run has its own game folder and journal: they are played side by side.
  std::vector<std::thread> players;
  std::vector<std::exception_ptr> failures(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    players.emplace_back([&, i] {
      try {
        record_run(runs[i], playing / ("run-" + std::to_string(i)));
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& player : players) player.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      fs::remove_all(playing);
      std::rethrow_exception(failure);
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const fs::path run = playing / ("run-" + std::to_string(i));
    // The game's own folders are not needed afterwards; the replay jobs name
    // their evidence where it will be kept.
    fs::remove_all(run / "userdata");
    Database db = open_plain_connection(run / "recorded" / DATABASE_FILE_NAME);
    db.execute("UPDATE replay_jobs SET evidence_path = replace(evidence_path, ?, ?)",
               {playing.string(), root.string()});
    db.commit();
  }
  std::error_code error;
  fs::rename(playing, root, error);
  if (error) fs::remove_all(playing);  // another process put its runs there first
}

std::unique_ptr<TemplateSet> record_templates(std::uint64_t seed) {
  auto set = std::make_unique<TemplateSet>();
  set->root = kept_runs_root(seed);
  set->runs = plan_runs(seed);
  if (!fs::exists(set->root)) play_runs(set->runs, set->root);
  for (std::size_t i = 0; i < set->runs.size(); ++i) {
    read_run(set->runs[i], set->root / ("run-" + std::to_string(i)));
  }
  return set;
}

const TemplateSet& templates_for(std::uint64_t seed) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<TemplateSet>> made;
  const std::lock_guard lock(mutex);
  auto& set = made[seed];
  if (!set) set = record_templates(seed);
  return *set;
}

bool ended(const TemplateRun& run) { return run.ending != Ending::none; }

// What one copy takes of its run: up to which day, and where it lies in time.
struct CopyPlan {
  const TemplateRun* run = nullptr;
  std::optional<std::int64_t> cut_after;  // the run as it stood after this day
  SystemTime start{};
  double stretch = 1;  // copy's time per recorded time
};

constexpr const char* TERMINAL_EVENTS[] = {"showdown_ended", "capture_gap",
                                           "capture_completed_after_terminal"};

bool kept_event(const Row& event, const CopyPlan& plan) {
  if (!plan.cut_after) return true;
  const std::string& type = event.text("event_type");
  for (const char* terminal : TERMINAL_EVENTS) {
    if (type == terminal) return false;
  }
  if (event.text("event_key").find(":terminal:") != std::string::npos) return false;
  const auto day = event.optional_integer("day");
  return !day || *day <= *plan.cut_after;
}

bool kept_day(const Row& row, const CopyPlan& plan) {
  return !plan.cut_after || row.integer("day") <= *plan.cut_after;
}

// A copy's files of a day it keeps: "day-<N>-..." files of later days and
// the terminal evidence of an end it never reached are left out.
bool kept_file(const fs::path& name, const CopyPlan& plan) {
  if (!plan.cut_after) return true;
  const std::string text = name.filename().string();
  if (text.rfind("day-", 0) == 0) {
    const std::int64_t day = std::stoll(text.substr(4));
    return day <= *plan.cut_after;
  }
  return text.find("terminal") == std::string::npos;
}

std::string moved(const std::string& utc_text, const CopyPlan& plan) {
  const auto since = parse_utc(utc_text) - plan.run->first_seen;
  const auto stretched = std::chrono::microseconds(
      static_cast<std::int64_t>(static_cast<double>(since.count()) * plan.stretch));
  return format_utc(plan.start + stretched);
}

// The replay runner's observation times inside a recap, moved with the rest
// (the recap's digest leaves them out).
Json moved_recap(const Json& recap, const CopyPlan& plan) {
  if (recap.is_array()) {
    JsonArray items;
    for (const Json& item : recap.as_array()) items.push_back(moved_recap(item, plan));
    return Json(std::move(items));
  }
  if (!recap.is_object()) return recap;
  JsonObject members;
  for (const auto& [name, value] : recap.as_object()) {
    members.emplace_back(name, name == "observedAt" && value.is_string()
                                   ? Json(moved(value.as_string(), plan))
                                   : moved_recap(value, plan));
  }
  return Json(std::move(members));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

fs::path varied_history_sources(std::uint64_t seed) { return templates_for(seed).root; }

std::vector<HistoryShowdown> add_varied_history(const fs::path& data_dir, int count,
                                                std::uint64_t seed, EvidenceCopies evidence,
                                                std::optional<SystemTime> newest) {
  const TemplateSet& set = templates_for(seed);
  const SystemTime latest = newest.value_or(system_now());
  std::vector<const TemplateRun*> ended_runs;
  for (const TemplateRun& run : set.runs) {
    if (ended(run)) ended_runs.push_back(&run);
  }

  game_sim::Rng rng(seed ^ 0x9e3779b97f4a7c15ULL);
  std::vector<CopyPlan> plans;
  for (int copy = 0; copy < count; ++copy) {
    CopyPlan plan;
    // Most runs of a long history have ended; a few were left unfinished.
    if (rng.chance(12)) {
      plan.run = &set.runs[rng.below(set.runs.size())];
      const int last = ended(*plan.run) ? plan.run->days - 1 : plan.run->days;
      if (last >= 1) plan.cut_after = rng.between(1, last);
    } else {
      plan.run = ended_runs[rng.below(ended_runs.size())];
    }
    const std::int64_t days = plan.cut_after.value_or(plan.run->days);
    // A player's pace: 6 to 20 minutes a day, against the seconds it took here.
    const auto played = std::chrono::minutes(days * rng.between(6, 20));
    const auto recorded =
        parse_utc(plan.run->showdown->text("last_seen_at")) - plan.run->first_seen;
    plan.stretch = static_cast<double>(std::chrono::microseconds(played).count()) /
                   static_cast<double>(std::max<std::int64_t>(recorded.count(), 1));
    const auto year = std::chrono::hours(24 * 365);
    const auto before = std::chrono::microseconds(static_cast<std::int64_t>(
        rng.below(static_cast<std::uint64_t>(std::chrono::microseconds(year).count()))));
    plan.start = latest - std::chrono::microseconds(played) - before;
    plans.push_back(plan);
  }
  // A journal's rows follow the order its Showdowns were first seen in.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const CopyPlan& a, const CopyPlan& b) { return a.start < b.start; });

  fs::create_directories(data_dir / EVIDENCE_FOLDER);
  Database db = connect_database(data_dir / DATABASE_FILE_NAME, shipped_meta());
  std::vector<HistoryShowdown> made;
  for (const CopyPlan& plan : plans) {
    const TemplateRun& run = *plan.run;
    const Row& source = *run.showdown;
    const std::string& source_id = source.text("archive_showdown_id");
    const std::string id = new_archive_showdown_id();
    std::string last_seen = moved(source.text("last_seen_at"), plan);
    if (plan.cut_after) {
      // The last pass that saw the run as it stood then.
      SystemTime seen = parse_utc(source.text("first_seen_at"));
      for (const Row& event : run.events) {
        if (kept_event(event, plan)) seen = std::max(seen, parse_utc(event.text("observed_at")));
      }
      for (const Row& snapshot : run.snapshots) {
        if (kept_day(snapshot, plan)) {
          seen = std::max(seen, parse_utc(snapshot.text("captured_at")));
        }
      }
      last_seen = moved(format_utc(seen), plan);
    }
    db.execute(
        "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
        "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
        "source_steam_build, source_exe_sha256, source_pack_sha256) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {source["source_fingerprint_scheme"], sha256_bytes(id), id,
         plan.cut_after ? std::string("capturing") : source.text("status"),
         moved(source.text("first_seen_at"), plan), last_seen,
         plan.cut_after.value_or(source.integer("latest_day")), source["source_steam_build"],
         source["source_exe_sha256"], source["source_pack_sha256"]});
    const std::int64_t row = db.last_insert_rowid();
    const fs::path source_folder = run.data_dir / EVIDENCE_FOLDER / source_id;
    const fs::path folder = data_dir / EVIDENCE_FOLDER / id;
    for (const Row& event : run.events) {
      if (!kept_event(event, plan)) continue;
      db.execute(
          "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, confidence, "
          "observed_at, payload_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {row, replaced(event.text("event_key"), source_id, id), event["event_type"], event["day"],
           event["source_kind"], event["confidence"], moved(event.text("observed_at"), plan),
           replaced(replaced(event.text("payload_json"), source_folder.string(), folder.string()),
                    source_id, id)});
    }
    // Of the snapshots, only the newest (the run's state as it stood last):
    // the one readers of a run's state take, and a tenth of the room.
    const Row* newest_snapshot = nullptr;
    for (const Row& snapshot : run.snapshots) {
      if (kept_day(snapshot, plan)) newest_snapshot = &snapshot;
    }
    if (newest_snapshot != nullptr) {
      const Row& snapshot = *newest_snapshot;
      db.execute(
          "INSERT INTO snapshots (showdown_id, captured_at, save_seq, day, stage, content_sha256, "
          "payload_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {row, moved(snapshot.text("captured_at"), plan), snapshot["save_seq"], snapshot["day"],
           snapshot["stage"], snapshot["content_sha256"], snapshot["payload_json"]});
    }
    for (const Row& summary : run.summaries) {
      if (!kept_day(summary, plan)) continue;
      db.execute(
          "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
          "created_at) VALUES (?, ?, ?, ?, ?)",
          {row, summary["day"], summary["recap_sha256"],
           canonical_json(moved_recap(parse_json(summary.text("payload_json")), plan)),
           moved(summary.text("created_at"), plan)});
    }
    for (const Row& job : run.jobs) {
      if (!kept_day(job, plan)) continue;
      db.execute(
          "INSERT INTO replay_jobs (showdown_id, day, input_sha256, status, evidence_path, "
          "attempts, created_at, updated_at, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {row, job["day"], job["input_sha256"], job["status"],
           replaced(job.text("evidence_path"), source_folder.string(), folder.string()),
           job["attempts"], moved(job.text("created_at"), plan),
           moved(job.text("updated_at"), plan), job["last_error"]});
    }
    if (evidence != EvidenceCopies::none && fs::exists(source_folder)) {
      fs::create_directories(folder);
      for (const auto& entry : fs::directory_iterator(source_folder)) {
        if (!kept_file(entry.path(), plan)) continue;
        const fs::path target = folder / entry.path().filename();
        if (evidence == EvidenceCopies::copied) {
          fs::copy(entry.path(), target, fs::copy_options::recursive);
        } else {
          fs::create_hard_link(entry.path(), target);
        }
      }
    }
    made.push_back({row, id});
  }
  db.commit();
  return made;
}

}  // namespace dl::history
