// Building Showdown archives: the work the watch worker's outbox pass repeats
// for every Showdown of the journal every 2.0 s, and what an export costs.
//
// One 30-day Showdown is played through the game stand-in and recorded by real
// observation passes, with a battle summary stored for every day from a recap
// of the day's pre-battle evidence. Copies of it (new identity, same content,
// optionally cut to fewer days) fill the journals the benchmarks read:
//
//   BM_ArchiveByDays/<days>        one archive of a Showdown of 5 .. 30 days
//   BM_ArchivesOneAfterAnother/<n> the archives of n 30-day Showdowns of one journal,
//                                  built one after another as the outbox pass does
//   BM_ArchivesOneAfterAnotherIndexedEvents/<n>
//                                  the same with an index on events(showdown_id, id):
//                                  the peer that shows what the unindexed event reads cost
//
// Counters: ms_per_archive; for the pass, pass_share = the time of one round of
// n archives divided by the pass interval (2.0 s). A share above 1 means the
// outbox pass cannot keep its interval with that many Showdowns. Times are CPU
// times of this process (the machine is shared); the wall time is printed too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/showdown_archive.h"
#include "capture/evidence.h"
#include "capture/observe.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace {

// The journal meta of the configuration shipped beside the benchmark.
const dl::JournalMeta& bench_meta() {
  static const dl::JournalMeta meta = dl::journal_meta(dl::load_program_config());
  return meta;
}

constexpr double PASS_INTERVAL_SECONDS = 2.0;
constexpr int FULL_DAYS = 30;

dl::Json recap_for(const dl::Json& evidence, std::int64_t day) {
  dl::JsonArray units;
  const dl::Json* sides[] = {&evidence.get("playerData"), &evidence.get("opponentData")};
  for (int team = 0; team < 2; ++team) {
    const dl::Json& slots = sides[team]->get("team");
    for (int slot = 0; slot < 6 && static_cast<std::size_t>(slot) < slots.size(); ++slot) {
      if (!slots.as_array()[static_cast<std::size_t>(slot)].is_object()) continue;
      units.push_back(dl::Json::object({{"teamId", team},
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
                                        {"observedAt", dl::utc_now()}}));
    }
  }
  dl::JsonArray teams;
  for (int team = 0; team < 2; ++team) {
    teams.push_back(dl::Json::object({{"teamId", team},
                                      {"maxTrainerHp", 30},
                                      {"startTrainerHp", 30},
                                      {"endTrainerHp", team == 0 ? 9 : 0},
                                      {"endShield", 0},
                                      {"directDamageDealt", 41},
                                      {"statusDamageDealt", 6},
                                      {"endBurn", 0},
                                      {"endPoison", 1},
                                      {"endShock", 0}}));
  }
  return dl::Json::object({{"winnerTeamId", 0},
                           {"durationMs", 20000 + static_cast<int>(day) * 10},
                           {"units", dl::Json(std::move(units))},
                           {"teams", dl::Json(std::move(teams))},
                           {"observedAt", dl::utc_now()}});
}

// A data directory holding one recorded 30-day Showdown, made once per process.
struct RecordedShowdown {
  fs::path root;
  fs::path data_dir;
  fs::path database;
  std::string id;

  RecordedShowdown() {
    root = fs::temp_directory_path() / ("archive-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    dl::ObserveArgs args;
    args.userdata_dir = root / "userdata";
    args.data_dir = data_dir = root / "template";
    args.database = database = data_dir / "recorder.sqlite3";
    args.steam_build = 24681357;
    args.exe_sha256 = std::string(64, 'a');
    args.meta = bench_meta();
    args.pack_sha256 = std::string(64, 'b');
    const dl::StableReadWait no_wait = [](std::chrono::duration<double>) {};

    dl::game_sim::SimOptions options;
    options.userdata_dir = args.userdata_dir;
    options.seed = 2026;
    options.starting_lives = 40;
    options.slate_days = FULL_DAYS;
    dl::game_sim::GameSim sim(options);
    sim.set_step_hook([&](const dl::game_sim::Step& step) {
      if (step.observable) dl::observe(args, no_wait);
    });
    dl::game_sim::play_showdown(sim, dl::game_sim::ShowdownScript{.days = FULL_DAYS});

    dl::Database db = dl::connect_database(database, bench_meta());
    const dl::ShowdownRow showdown =
        dl::showdown_from_row(*db.query_one("SELECT * FROM showdowns"));
    id = showdown.archive_showdown_id;
    for (std::int64_t day = 1; day <= showdown.latest_day; ++day) {
      const dl::Json recap =
          recap_for(dl::load_json_file(dl::prebattle_evidence_path(data_dir, showdown, day)), day);
      const std::string digest = dl::canonical_digest(dl::without_observation_time(recap));
      db.execute(
          "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
          "created_at) VALUES (?, ?, ?, ?, ?)",
          {showdown.id, day, digest, dl::canonical_json(recap), dl::utc_now()});
      dl::add_event(db, showdown.id, id + ":battle-summary:" + std::to_string(day) + ":" + digest,
                    "battle_summary", day, "replayed", "high",
                    dl::Json::object({{"recapSha256", digest}, {"deterministicReplays", 2}}));
    }
    db.commit();
  }
  ~RecordedShowdown() { fs::remove_all(root); }
};

const RecordedShowdown& recorded() {
  static const RecordedShowdown showdown;
  return showdown;
}

// A journal of `copies` copies of the recorded Showdown, each cut to `days`
// days; returns their identifiers. The copies get fresh identities, so their
// event keys and evidence folders are their own.
std::vector<std::string> make_journal(const fs::path& data_dir, int copies, int days) {
  const RecordedShowdown& source = recorded();
  fs::remove_all(data_dir);
  fs::create_directories(data_dir / "evidence");
  const fs::path database = data_dir / "recorder.sqlite3";
  dl::Database db = dl::connect_database(database, bench_meta());
  db.execute("ATTACH DATABASE ? AS source", {source.database.string()});
  std::vector<std::string> ids;
  for (int copy = 0; copy < copies; ++copy) {
    const std::string id = dl::new_archive_showdown_id();
    db.execute(
        "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
        "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
        "source_steam_build, source_exe_sha256, source_pack_sha256) "
        "SELECT source_fingerprint_scheme, ?, ?, status, first_seen_at, last_seen_at, ?, "
        "source_steam_build, source_exe_sha256, source_pack_sha256 FROM source.showdowns",
        {dl::sha256_bytes(id), id, std::int64_t{days}});
    const std::int64_t row = db.last_insert_rowid();
    db.execute(
        "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
        "confidence, observed_at, payload_json) SELECT ?, replace(event_key, ?, ?), "
        "event_type, day, source_kind, confidence, observed_at, payload_json "
        "FROM source.events WHERE day IS NULL OR day <= ? ORDER BY id",
        {row, source.id, id, std::int64_t{days}});
    db.execute(
        "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
        "created_at) SELECT ?, day, recap_sha256, payload_json, created_at "
        "FROM source.battle_summaries WHERE day <= ?",
        {row, std::int64_t{days}});
    fs::copy(source.data_dir / "evidence" / source.id, data_dir / "evidence" / id,
             fs::copy_options::recursive);
    ids.push_back(id);
  }
  db.commit();
  db.execute_script("DETACH DATABASE source");
  return ids;
}

void BM_ArchiveByDays(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const fs::path data_dir = recorded().root / ("days-" + std::to_string(days));
  const std::vector<std::string> ids = make_journal(data_dir, 1, days);
  const fs::path database = data_dir / "recorder.sqlite3";
  for (auto _ : state) {
    benchmark::DoNotOptimize(dl::build_showdown_archive(database, data_dir, ids.front()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ms_per_archive"] =
      benchmark::Counter(1e-3 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["days"] = days;
  fs::remove_all(data_dir);
}
BENCHMARK(BM_ArchiveByDays)->Arg(5)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);

// `indexed`: the peer run, on a journal that also has an index on the events'
// Showdown column, to show what the per-Showdown event reads cost without one.
void archives_one_after_another(benchmark::State& state, bool indexed) {
  const int showdowns = static_cast<int>(state.range(0));
  const fs::path data_dir = recorded().root / ("showdowns-" + std::to_string(showdowns));
  const std::vector<std::string> ids = make_journal(data_dir, showdowns, FULL_DAYS);
  const fs::path database = data_dir / "recorder.sqlite3";
  if (indexed) {
    dl::Database db = dl::connect_database(database, bench_meta());
    db.execute_script(
        "CREATE INDEX IF NOT EXISTS bench_events_showdown ON events(showdown_id, id)");
  }
  for (auto _ : state) {
    for (const std::string& id : ids) {
      benchmark::DoNotOptimize(dl::build_showdown_archive(database, data_dir, id));
    }
  }
  const double archives = static_cast<double>(state.iterations()) * showdowns;
  state.SetItemsProcessed(static_cast<std::int64_t>(archives));
  state.counters["ms_per_archive"] = benchmark::Counter(
      1e-3 * archives, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pass_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * PASS_INTERVAL_SECONDS,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["showdowns"] = showdowns;
  fs::remove_all(data_dir);
}

void BM_ArchivesOneAfterAnother(benchmark::State& state) {
  archives_one_after_another(state, false);
}
BENCHMARK(BM_ArchivesOneAfterAnother)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ArchivesOneAfterAnotherIndexedEvents(benchmark::State& state) {
  archives_one_after_another(state, true);
}
BENCHMARK(BM_ArchivesOneAfterAnotherIndexedEvents)
    ->Arg(25)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
