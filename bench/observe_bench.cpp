// Cost of one observation pass over an unchanged save pair, the pass the watch
// loop repeats four times a second for hours while the player sits in a shop
// or a pre-battle screen.
//
// Set-up: a journal holding 200 Showdowns (one played and observed step by
// step, its rows cloned for 198 older runs, plus the run in progress), and
// a save pair of realistic size (~50 KB each) at stage "pre-battle-ready",
// the most expensive unchanged stage (it also reads the slate evidence).
//
// The stable read's pauses between its two reads sleep and use no CPU; they
// are left out by passing a wait that returns at once.
//
// Three passes as the watch loop runs them, on the journal connection and the
// memo of the last save pair that it keeps from pass to pass, each beside its
// targets:
//   Quiet/UnchangedPass    a pass over the unchanged pair of a run in progress:
//                          under 0.5% of a core at 4 Hz, at most one commit;
//   Quiet/BetweenRuns/...  a pass with no save pair, the terminal journal
//                          matching a closed Showdown (ClosedShowdown) or no
//                          captured Showdown (NoMatch): no fdatasync, no unlink.
//                          Closing again refreshes the Showdown's last_seen_at,
//                          as closing must, unsynced: its syncs are those of the
//                          checkpoint that follows every ~1000 pages of log;
//   Quiet/OneChange        a pass over a pair with one shop action (new
//                          snapshot, state-change event, health row, latest
//                          player evidence): reported without a target; it
//                          commits twice, since finding the Showdown commits by
//                          itself before the pass writes files named after it.
// The UnchangedPass/* rows are the `observe` command's pass over the same pair
// (the journal opened and closed for it) and its parts.
//
// Reported per pass: CPU time (the "CPU" column), the share of one core a
// watch at four passes a second would use (`core_pct_at_4Hz`), its split into
// user and system time (`user_ms`, `system_ms`), the SQLite commits
// (`commits`, through a commit hook on every connection), and the `fdatasync`
// (fdatasync and fsync, of the journal, its write-ahead log, their folder and
// evidence files) and `unlink` calls of the process, counted by wrapping the
// C library's functions. `target_*` give the limits where a row has them and
// `within_target` is 1 when all are met.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/digest.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"
#include "recorder/config.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;
using namespace dl;

namespace {

// The journal meta of the configuration shipped beside the benchmark.
const dl::JournalMeta& bench_meta() {
  static const dl::JournalMeta meta = dl::journal_meta(dl::load_program_config());
  return meta;
}

constexpr int SHOWDOWNS = 200;
constexpr double PASSES_PER_SECOND = 4.0;

std::atomic<long> g_commits{0};
std::atomic<long> g_syncs{0};
std::atomic<long> g_unlinks{0};

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int count_commit(void*) {
  g_commits.fetch_add(1);
  return 0;  // let the commit proceed
}

// Installed on every connection this process opens, the journal's own included.
int install_commit_counter(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, count_commit, nullptr);
  return SQLITE_OK;
}

// User and system CPU seconds of the process so far.
std::pair<double, double> user_and_system_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const StableReadWait NO_WAIT = [](std::chrono::duration<double>) {};

struct Setup {
  fs::path root;
  ObserveArgs args;
  std::unique_ptr<game_sim::GameSim> sim;
  fs::path template_journal;  // the terminal journal of the finished run

  Setup() {
    std::random_device random;
    root = fs::temp_directory_path() / ("dl-observe-bench-" + std::to_string(random()));
    fs::create_directories(root);
    args.userdata_dir = root / "userdata";
    args.data_dir = root / "data";
    args.database = root / "data" / "recorder.sqlite3";
    args.steam_build = 20251201;
    args.exe_sha256 = std::string(64, 'a');
    args.meta = bench_meta();
    args.pack_sha256 = std::string(64, 'b');

    play_finished_template();
    clone_template(SHOWDOWNS - 2);
    play_run_in_progress();
  }

  ~Setup() {
    std::error_code error;
    fs::remove_all(root, error);
  }

  // One whole Showdown, observed after every save, then ended.
  void play_finished_template() {
    game_sim::GameSim template_sim({.userdata_dir = args.userdata_dir, .seed = 11});
    template_sim.set_step_hook([&](const game_sim::Step& step) {
      if (step.observable && step.kind != "run-ended") observe(args, NO_WAIT);
    });
    game_sim::ShowdownScript script;
    script.days = 10;
    script.end_run = true;
    game_sim::play_showdown(template_sim, script);
    template_journal = root / "template-offline-journal.json";
    fs::copy_file(template_sim.journal_path(), template_journal);
    // Closed as the watch loop closes it once the save pair is gone.
    observe_terminal({args.userdata_dir, args.data_dir, args.database, args.meta});
  }

  // Older runs: copies of the template's rows under new identities.
  void clone_template(int copies) {
    Database db = connect_database(args.database, bench_meta());
    Row original = *db.query_one("SELECT * FROM showdowns ORDER BY id LIMIT 1");
    const std::int64_t template_id = original.integer("id");
    const std::string template_archive = original.text("archive_showdown_id");
    for (int i = 0; i < copies; ++i) {
      const std::string archive = new_archive_showdown_id();
      db.execute(
          "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
          "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
          "source_steam_build, source_exe_sha256, source_pack_sha256) "
          "SELECT source_fingerprint_scheme, ?, ?, 'complete', first_seen_at, "
          "'2026-01-01T00:00:00Z', latest_day, source_steam_build, source_exe_sha256, "
          "source_pack_sha256 FROM showdowns WHERE id = ?",
          {sha256_bytes("clone-" + std::to_string(i)), archive, template_id});
      const std::int64_t id = db.last_insert_rowid();
      db.execute(
          "INSERT INTO snapshots (showdown_id, captured_at, save_seq, day, stage, content_sha256, "
          "payload_json) SELECT ?, captured_at, save_seq, day, stage, content_sha256, payload_json "
          "FROM snapshots WHERE showdown_id = ? ORDER BY id",
          {id, template_id});
      db.execute(
          "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, confidence, "
          "observed_at, payload_json) SELECT ?, replace(event_key, ?, ?), event_type, day, "
          "source_kind, confidence, observed_at, payload_json FROM events WHERE showdown_id = ? "
          "ORDER BY id",
          {id, template_archive, archive, template_id});
      db.execute(
          "INSERT INTO replay_jobs (showdown_id, day, input_sha256, status, evidence_path, "
          "attempts, created_at, updated_at) SELECT ?, day, input_sha256, 'complete', "
          "replace(evidence_path, ?, ?), 2, created_at, updated_at FROM replay_jobs "
          "WHERE showdown_id = ? ORDER BY id",
          {id, template_archive, archive, template_id});
    }
    db.commit();
  }

  // The run the player is in: day 6, waiting in the pre-battle screen.
  void play_run_in_progress() {
    sim = std::make_unique<game_sim::GameSim>(game_sim::SimOptions{
        .userdata_dir = args.userdata_dir, .seed = 29, .slate_days = 8, .realistic_size = true});
    sim->set_step_hook([&](const game_sim::Step& step) {
      if (step.observable) observe(args, NO_WAIT);
    });
    game_sim::ShowdownScript script;
    script.days = 5;
    game_sim::play_showdown(*sim, script);
    sim->begin_day();
    sim->random_shop_action();
    sim->pre_battle();
    sim->set_step_hook({});
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Limits a row is checked against; a negative value means none.
struct Targets {
  double core_pct = -1;
  double commits = -1;
  double syncs = -1;
  double unlinks = -1;
};

// Runs `body` per iteration and adds the per-pass counters. Only `body` is
// counted: `between` (timing paused) prepares the next iteration.
template <typename Body, typename Between>
void measure(benchmark::State& state, const Targets& targets, Body body, Between between) {
  Setup& s = setup();
  long commits = 0, syncs = 0, unlinks = 0;
  const auto [user_before, system_before] = user_and_system_seconds();
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    between(s);
    const long commits_before = g_commits.load(), syncs_before = g_syncs.load(),
               unlinks_before = g_unlinks.load();
    state.ResumeTiming();
    body(s);
    commits += g_commits.load() - commits_before;
    syncs += g_syncs.load() - syncs_before;
    unlinks += g_unlinks.load() - unlinks_before;
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto [user_after, system_after] = user_and_system_seconds();
  state.counters["user_ms"] = (user_after - user_before) * 1e3 / iterations;
  state.counters["system_ms"] = (system_after - system_before) * 1e3 / iterations;
  const double cpu_per_pass = (process_cpu_seconds() - cpu_before) / iterations;
  const double figures[] = {
      cpu_per_pass * PASSES_PER_SECOND * 100.0, static_cast<double>(commits) / iterations,
      static_cast<double>(syncs) / iterations, static_cast<double>(unlinks) / iterations};
  const double limits[] = {targets.core_pct, targets.commits, targets.syncs, targets.unlinks};
  const char* names[] = {"core_pct_at_4Hz", "commits", "fdatasync", "unlink"};
  bool within = true, any = false;
  for (std::size_t i = 0; i < 4; ++i) {
    state.counters[names[i]] = figures[i];
    if (limits[i] < 0) continue;
    any = true;
    state.counters[std::string("target_") + names[i]] = limits[i];
    // The CPU limit is a ceiling not to reach; the counts may equal theirs.
    within = within && (i == 0 ? figures[i] < limits[i] : figures[i] <= limits[i]);
  }
  if (any) state.counters["within_target"] = within ? 1.0 : 0.0;
}

template <typename Body>
void measure(benchmark::State& state, const Targets& targets, Body body) {
  measure(state, targets, body, [](Setup&) {});
}

template <typename Body>
void measure(benchmark::State& state, Body body) {
  measure(state, Targets{}, body);
}

// One pass of the watch loop's journal work, on the connection it keeps from
// pass to pass: the observation, or, without a save pair, the terminal pass.
Json watch_pass(const ObserveArgs& args, const TerminalArgs& terminal, KeptJournal& journal,
                ObservationMemo& memo) {
  try {
    return observe(args, NO_WAIT, &journal, &memo);
  } catch (const Failure& failure) {
    if (!failure.is(kind::FileNotFoundError)) throw;
    return observe_terminal(terminal, &journal);
  }
}

TerminalArgs terminal_args(const ObserveArgs& args) {
  return {args.userdata_dir, args.data_dir, args.database, args.meta};
}

void BM_Quiet_UnchangedPass(benchmark::State& state) {
  const TerminalArgs terminal = terminal_args(setup().args);
  KeptJournal journal(setup().args.database, setup().args.meta);
  ObservationMemo memo;
  journal.connection();  // opened before the measured passes, as after the loop's first
  measure(state, {.core_pct = 0.5, .commits = 1}, [&](Setup& s) {
    Json result = watch_pass(s.args, terminal, journal, memo);
    if (result.get("snapshotInserted") != Json(false))
      state.SkipWithError("the pair was not unchanged");
    benchmark::DoNotOptimize(result);
  });
}

// No save pair: the userdata folder holds only the terminal journal.
void BM_Quiet_BetweenRuns(benchmark::State& state, bool matching) {
  Setup& s = setup();
  ObserveArgs args = s.args;
  args.userdata_dir = s.root / (matching ? "between-runs" : "between-runs-unmatched");
  const fs::path terminal_journal =
      args.userdata_dir / "accounts" / "player-1" / "offline_journal.json";
  fs::create_directories(terminal_journal.parent_path());
  if (matching) {
    fs::copy_file(s.template_journal, terminal_journal, fs::copy_options::overwrite_existing);
  } else {
    Json records = Json::array();
    records.push_back(Json::object({{"run_id", "never-captured"}, {"day", 3}}));
    atomic_write_json(terminal_journal, Json::object({{"records", std::move(records)}}));
  }
  const TerminalArgs terminal = terminal_args(args);
  KeptJournal journal(args.database, args.meta);
  ObservationMemo memo;
  const Json expected = matching ? Json("complete") : Json("idle");
  // The first pass opens the kept connection (and would close the Showdown
  // for the first time where needed).
  watch_pass(args, terminal, journal, memo);
  measure(state, {.syncs = 0, .unlinks = 0}, [&](Setup&) {
    Json result = watch_pass(args, terminal, journal, memo);
    if (result.get("status") != expected) state.SkipWithError("unexpected terminal result");
    benchmark::DoNotOptimize(result);
  });
}

// One shop action between passes: a new snapshot, its events and health row.
void BM_Quiet_OneChange(benchmark::State& state) {
  const TerminalArgs terminal = terminal_args(setup().args);
  KeptJournal journal(setup().args.database, setup().args.meta);
  ObservationMemo memo;
  journal.connection();  // opened before the measured passes, as after the loop's first
  measure(
      state, Targets{},
      [&](Setup& s) {
        Json result = watch_pass(s.args, terminal, journal, memo);
        if (result.get("snapshotInserted") != Json(true)) state.SkipWithError("no new snapshot");
        benchmark::DoNotOptimize(result);
      },
      [](Setup& s) { s.sim->random_shop_action(); });
}

void BM_UnchangedPass_Whole(benchmark::State& state) {
  measure(state, [&state](Setup& s) {
    Json result = observe(s.args, NO_WAIT);
    if (result.get("snapshotInserted").as_bool()) state.SkipWithError("the pair was not unchanged");
    benchmark::DoNotOptimize(result);
  });
  state.counters["save_bytes"] = static_cast<double>(fs::file_size(setup().sim->save_path()));
}

void BM_UnchangedPass_ReadPair(benchmark::State& state) {
  measure(state, [](Setup& s) {
    SavePair pair = read_save_pair(s.args.userdata_dir, NO_WAIT);
    benchmark::DoNotOptimize(pair);
  });
}

void BM_UnchangedPass_NormalizeAndDigest(benchmark::State& state) {
  SavePair pair = read_save_pair(setup().args.userdata_dir, NO_WAIT);
  measure(state, [&](Setup&) {
    PreparedObservation prepared = prepare_observation(pair);
    benchmark::DoNotOptimize(prepared);
  });
}

void BM_UnchangedPass_Journal(benchmark::State& state) {
  SavePair pair = read_save_pair(setup().args.userdata_dir, NO_WAIT);
  PreparedObservation prepared = prepare_observation(pair);
  measure(state, [&](Setup& s) {
    Json result = record_observation(s.args, pair, prepared);
    benchmark::DoNotOptimize(result);
  });
}

// The part of the journal work that every command pays: opening the journal.
void BM_UnchangedPass_JournalOpen(benchmark::State& state) {
  measure(state, [](Setup& s) {
    Database db = connect_database(s.args.database, bench_meta());
    db.close();
  });
}

// Opening plus finding the Showdown (two of the pass's three commits).
void BM_UnchangedPass_JournalOpenAndShowdown(benchmark::State& state) {
  SavePair pair = read_save_pair(setup().args.userdata_dir, NO_WAIT);
  PreparedObservation prepared = prepare_observation(pair);
  measure(state, [&](Setup& s) {
    Database db = connect_database(s.args.database, bench_meta());
    ShowdownRow row = ensure_showdown(db, prepared.fingerprint, prepared.day, s.args.steam_build,
                                      s.args.exe_sha256, s.args.pack_sha256);
    benchmark::DoNotOptimize(row);
    db.close();
  });
}

}  // namespace

// The C library's sync and unlink calls, counted. The journal's library calls
// them through the process's symbol table, so these definitions see every call
// of SQLite and of the recorder's own file writes.
extern "C" int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  g_syncs.fetch_add(1);
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  g_syncs.fetch_add(1);
  return real(fd);
}

extern "C" int unlink(const char* path) {
  static const auto real = next_definition<int (*)(const char*)>("unlink");
  g_unlinks.fetch_add(1);
  return real(path);
}

int main(int argc, char** argv) {
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(install_commit_counter));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto* bench :
       {benchmark::RegisterBenchmark("Quiet/UnchangedPass", BM_Quiet_UnchangedPass),
        benchmark::RegisterBenchmark("Quiet/BetweenRuns/ClosedShowdown", BM_Quiet_BetweenRuns,
                                     true),
        benchmark::RegisterBenchmark("Quiet/BetweenRuns/NoMatch", BM_Quiet_BetweenRuns, false),
        benchmark::RegisterBenchmark("UnchangedPass/Whole", BM_UnchangedPass_Whole),
        benchmark::RegisterBenchmark("UnchangedPass/ReadPair", BM_UnchangedPass_ReadPair),
        benchmark::RegisterBenchmark("UnchangedPass/NormalizeAndDigest",
                                     BM_UnchangedPass_NormalizeAndDigest),
        benchmark::RegisterBenchmark("UnchangedPass/Journal", BM_UnchangedPass_Journal),
        benchmark::RegisterBenchmark("UnchangedPass/Journal/OpenOnly",
                                     BM_UnchangedPass_JournalOpen),
        benchmark::RegisterBenchmark("UnchangedPass/Journal/OpenAndFindShowdown",
                                     BM_UnchangedPass_JournalOpenAndShowdown),
        // Last: it changes the pair the rows above rely on.
        benchmark::RegisterBenchmark("Quiet/OneChange", BM_Quiet_OneChange)}) {
    bench->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
  }
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
