// The watch worker's outbox pass (every 2.0 s) over a long history: one
// player's journal of 200 and of 2,000 Showdowns of 30 days.
//
//   BM_OutboxPass/<showdowns>/0   a pass with nothing changed since the last one
//   BM_OutboxPass/<showdowns>/1   a pass after one Showdown gained an event
//   BM_FullRebuildPass/200        the peer: the same pass rebuilding every
//                                 archive, as a pass without input records does
//
// Counters per pass: cpu_ms (CPU time of this single-threaded process),
// wall_ms, lock_ms (the longest time the journal's write lock was held),
// built (archives built) and within_target (1 when the targets hold).
// Targets: with nothing changed, under 20 ms of CPU for 200 Showdowns and
// under 100 ms for 2,000 (5% of one core at one pass per 2.0 s); with one
// changed, the unchanged figure plus about one archive build; the write lock
// held under 50 ms in every case. The program exits with status 1 when a
// target is missed.
//
// One 30-day Showdown is played through the game stand-in and recorded by
// real observation passes, with a battle summary for every day; the journals
// hold copies of it under fresh identities (evidence folders hard-linked, so
// that 2,000 of them take no room), queued once by a first pass before the
// measured passes begin.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "private_sync/outbox.h"
#include "recorder/config.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace {

constexpr int FULL_DAYS = 30;
constexpr double LOCK_LIMIT_MS = 50.0;

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The journal meta of the configuration shipped beside the benchmark.
const dl::JournalMeta& bench_meta() {
  static const dl::JournalMeta meta =
      dl::journal_meta(dl::load_program_config(dl::read_process_facts()));
  return meta;
}

double unchanged_cpu_limit_ms(int showdowns) { return showdowns <= 200 ? 20.0 : 100.0; }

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
                                        {"isKnockedOutAtEnd", slot % 2 == 0}}));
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
                           {"teams", dl::Json(std::move(teams))}});
}

// One recorded 30-day Showdown, made once per process.
struct RecordedShowdown {
  fs::path root;
  fs::path data_dir;
  fs::path database;
  std::string id;

  RecordedShowdown() {
    root = fs::temp_directory_path() / ("outbox-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    dl::ObserveArgs args;
    args.userdata_dir = root / "userdata";
    args.data_dir = data_dir = root / "template";
    args.database = database = data_dir / "recorder.sqlite3";
    args.steam_build = 24681357;
    args.exe_sha256 = std::string(64, 'a');
    args.pack_sha256 = std::string(64, 'b');
    args.meta = bench_meta();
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
      const std::string digest = dl::canonical_digest(recap);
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

void hard_link_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::create_hard_link(entry.path(), to / entry.path().filename());
  }
}

// A journal of `copies` copies of the recorded Showdown with private sync on,
// queued once by a first pass. Kept for the process's life.
struct History {
  fs::path data_dir;
  fs::path database;
  std::vector<std::int64_t> showdown_ids;
  dl::private_sync::OutboxPassStats first_pass;
  double first_pass_wall_ms = 0;
};

const History& history(int copies) {
  static std::map<int, History> histories;
  if (auto found = histories.find(copies); found != histories.end()) return found->second;
  const RecordedShowdown& source = recorded();
  History made;
  made.data_dir = source.root / ("history-" + std::to_string(copies));
  made.database = made.data_dir / "recorder.sqlite3";
  fs::create_directories(made.data_dir / "evidence");
  {
    dl::Database db = dl::connect_database(made.database, bench_meta());
    db.execute("ATTACH DATABASE ? AS source", {source.database.string()});
    for (int copy = 0; copy < copies; ++copy) {
      const std::string id = dl::new_archive_showdown_id();
      db.execute(
          "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
          "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
          "source_steam_build, source_exe_sha256, source_pack_sha256) "
          "SELECT source_fingerprint_scheme, ?, ?, status, first_seen_at, last_seen_at, "
          "latest_day, source_steam_build, source_exe_sha256, source_pack_sha256 "
          "FROM source.showdowns",
          {dl::sha256_bytes(id), id});
      const std::int64_t row = db.last_insert_rowid();
      db.execute(
          "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
          "confidence, observed_at, payload_json) SELECT ?, replace(event_key, ?, ?), "
          "event_type, day, source_kind, confidence, observed_at, payload_json "
          "FROM source.events ORDER BY id",
          {row, source.id, id});
      db.execute(
          "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
          "created_at) SELECT ?, day, recap_sha256, payload_json, created_at "
          "FROM source.battle_summaries",
          {row});
      hard_link_folder(source.data_dir / "evidence" / source.id, made.data_dir / "evidence" / id);
      made.showdown_ids.push_back(row);
    }
    db.commit();
    db.execute_script("DETACH DATABASE source");
    dl::set_private_sync_enabled(db, true);
  }
  // Files younger than the settle time are not trusted; the measured passes
  // must meet a settled history.
  std::this_thread::sleep_for(dl::private_sync::OutboxPassOptions{}.file_settle_time +
                              std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t queued = dl::private_sync::enqueue_syncable_showdowns(
      made.database, made.data_dir, {}, &made.first_pass);
  made.first_pass_wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (queued != copies) {
    std::fprintf(stderr, "first pass queued %lld of %d\n", static_cast<long long>(queued), copies);
    std::exit(2);
  }
  return histories.emplace(copies, std::move(made)).first->second;
}

struct Verdict {
  std::string name;
  double cpu_ms = 0;
  double cpu_limit_ms = 0;
  double lock_ms = 0;
  bool ok = true;
};
std::vector<Verdict>& verdicts() {
  static std::vector<Verdict> all;
  return all;
}

void BM_OutboxPass(benchmark::State& state) {
  const int showdowns = static_cast<int>(state.range(0));
  const bool one_changed = state.range(1) != 0;
  const History& journal = history(showdowns);
  // The first pass over this history, for the record.
  state.counters["first_pass_wall_ms"] = journal.first_pass_wall_ms;
  state.counters["first_pass_lock_ms"] = journal.first_pass.longest_lock_seconds * 1e3;

  double cpu_total = 0, wall_total = 0, lock_longest = 0;
  std::int64_t built = 0, queued = 0, passes = 0;
  std::size_t next_changed = 0;
  for (auto _ : state) {
    if (one_changed) {
      state.PauseTiming();
      dl::Database db = dl::open_plain_connection(journal.database, 10000);
      const std::int64_t showdown =
          journal.showdown_ids[next_changed++ % journal.showdown_ids.size()];
      db.execute(
          "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
          "confidence, observed_at, payload_json) SELECT id, archive_showdown_id || "
          "':bench-note:' || ?, 'player_note', 1, 'observed', 'high', ?, '{}' "
          "FROM showdowns WHERE id = ?",
          {std::to_string(passes), dl::utc_now(), showdown});
      db.commit();
      db.close();
      state.ResumeTiming();
    }
    dl::private_sync::OutboxPassStats stats;
    const double cpu_start = cpu_ms();
    const auto wall_start = std::chrono::steady_clock::now();
    queued += dl::private_sync::enqueue_syncable_showdowns(journal.database, journal.data_dir, {},
                                                           &stats);
    wall_total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count();
    cpu_total += cpu_ms() - cpu_start;
    lock_longest = std::max(lock_longest, stats.longest_lock_seconds * 1e3);
    built += stats.built;
    ++passes;
  }
  const double cpu = cpu_total / static_cast<double>(passes);
  state.counters["cpu_ms"] = cpu;
  state.counters["wall_ms"] = wall_total / static_cast<double>(passes);
  state.counters["lock_ms"] = lock_longest;
  state.counters["built"] = static_cast<double>(built) / static_cast<double>(passes);
  state.counters["queued"] = static_cast<double>(queued) / static_cast<double>(passes);

  Verdict verdict;
  verdict.name = std::to_string(showdowns) +
                 (one_changed ? " Showdowns, one changed" : " Showdowns, none changed");
  verdict.cpu_ms = cpu;
  verdict.lock_ms = lock_longest;
  // One changed Showdown may add one archive build (about 10-15 ms here) to the unchanged pass.
  verdict.cpu_limit_ms = unchanged_cpu_limit_ms(showdowns) + (one_changed ? 30.0 : 0.0);
  verdict.ok = cpu < verdict.cpu_limit_ms && lock_longest < LOCK_LIMIT_MS &&
               queued == (one_changed ? passes : 0);
  state.counters["within_target"] = verdict.ok ? 1 : 0;
  verdicts().push_back(verdict);
}
BENCHMARK(BM_OutboxPass)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_FullRebuildPass(benchmark::State& state) {
  const int showdowns = static_cast<int>(state.range(0));
  const History& journal = history(showdowns);
  dl::private_sync::OutboxPassOptions options;
  options.full_rebuild = true;
  double cpu_total = 0, lock_longest = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    dl::private_sync::OutboxPassStats stats;
    const double cpu_start = cpu_ms();
    dl::private_sync::enqueue_syncable_showdowns(journal.database, journal.data_dir, options,
                                                 &stats);
    cpu_total += cpu_ms() - cpu_start;
    lock_longest = std::max(lock_longest, stats.longest_lock_seconds * 1e3);
    ++passes;
  }
  state.counters["cpu_ms"] = cpu_total / static_cast<double>(passes);
  state.counters["lock_ms"] = lock_longest;
}
BENCHMARK(BM_FullRebuildPass)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool all_ok = true;
  std::printf("\nTargets (CPU per pass; write lock under %.0f ms):\n", LOCK_LIMIT_MS);
  for (const Verdict& verdict : verdicts()) {
    std::printf("  %-34s cpu %7.2f ms (limit %5.1f)  lock %6.2f ms  %s\n", verdict.name.c_str(),
                verdict.cpu_ms, verdict.cpu_limit_ms, verdict.lock_ms,
                verdict.ok ? "ok" : "MISSED");
    all_ok = all_ok && verdict.ok;
  }
  return all_ok ? 0 : 1;
}
