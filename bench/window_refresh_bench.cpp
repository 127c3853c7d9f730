// The window's journal reads over a long history, made by the window's own
// operations as its background runner calls them:
//
//   BM_WindowRefresh/<showdowns>        the periodic refresh (every 2.5 s): the
//                                       worker's pid file, the latest-Showdown
//                                       card, the status card's health look-up
//                                       and the sync card
//   BM_ShowdownsViewRows/<showdowns>    the Showdowns view: its newest 20 and
//                                       the count of all
//
// The journal holds <showdowns> copies of the recorded 30-day Showdown (the
// benchmarks' shared history), or for the *Varied forms a player's varied
// history of that many (tools/history: runs won, lost, unnamed and unfinished,
// of several trainers and lengths, over a year), and the sync tables as a first outbox pass
// leaves them: a state row and one pending outbox row per Showdown (small
// payloads: no read here looks at them). Counters: ms_per_refresh (mean wall
// time) and max_ms (the slowest one). Goal: under 20 ms per refresh at 2,000
// and 10,000 Showdowns; the program prints each figure beside the goal and
// exits with status 1 when one is missed. The machine is shared: wall times
// include waiting for a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/time.h"
#include "desktop_app/window/desktop_operations.h"
#include "journal/database.h"
#include "journal/sync_state.h"
#include "recorder/config.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double REFRESH_LIMIT_MS = 20.0;

// A journal of `showdowns` Showdowns with their sync rows; kept per size and form.
fs::path history(int showdowns, bool varied = false) {
  const fs::path data_dir = dl::history::recorded_showdown().root /
                            ((varied ? "window-varied-" : "window-") + std::to_string(showdowns));
  const fs::path database = data_dir / "recorder.sqlite3";
  if (fs::exists(database)) return database;
  const std::vector<dl::history::HistoryShowdown> made =
      varied ? dl::history::add_varied_history(data_dir, showdowns, 2027,
                                               dl::history::EvidenceCopies::none)
             : dl::history::add_history(data_dir, showdowns, dl::history::RECORDED_DAYS,
                                        dl::history::EvidenceCopies::none);
  dl::Database db = dl::connect_database(database, dl::history::shipped_meta());
  dl::set_private_sync_enabled(db, true);
  const std::string now = dl::utc_now();
  for (const dl::history::HistoryShowdown& showdown : made) {
    db.execute(
        "INSERT INTO showdown_sync_state (showdown_id, revision, content_sha256) VALUES (?, 1, ?)",
        {showdown.id, std::string(64, 'c')});
    db.execute(
        "INSERT INTO upload_outbox (showdown_id, revision, cloud_showdown_id, archive_sha256, "
        "payload_json, status, attempts, next_attempt_at, created_at, updated_at) "
        "VALUES (?, 1, ?, ?, '{}', 'pending', 0, ?, ?, ?)",
        {showdown.id, showdown.archive_showdown_id, std::string(64, 'd'), now, now, now});
  }
  db.commit();
  return database;
}

struct Verdict {
  std::string name;
  double mean_ms = 0;
  double max_ms = 0;
  bool ok = false;
};
std::vector<Verdict>& verdicts() {
  static std::vector<Verdict> all;
  return all;
}

template <typename Read>
void measure(benchmark::State& state, const std::string& name, Read read) {
  double total_ms = 0, max_ms = 0;
  std::int64_t refreshes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    read();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total_ms += ms;
    max_ms = std::max(max_ms, ms);
    ++refreshes;
  }
  const double mean_ms = total_ms / static_cast<double>(refreshes);
  state.counters["ms_per_refresh"] = mean_ms;
  state.counters["max_ms"] = max_ms;
  const bool ok = mean_ms < REFRESH_LIMIT_MS;
  state.counters["within_target"] = ok ? 1 : 0;
  verdicts().push_back(
      {name + ", " + std::to_string(state.range(0)) + " Showdowns", mean_ms, max_ms, ok});
}

// The window's operations on the data directory of a history.
dl::desktop::DesktopOperations operations_on(const fs::path& database) {
  dl::desktop::DesktopPlaces places;
  places.data_dir = database.parent_path();
  places.config = dl::load_program_config(dl::read_process_facts());
  return dl::desktop::desktop_operations(places);
}

void window_refresh(benchmark::State& state, bool varied) {
  const dl::desktop::DesktopOperations ops =
      operations_on(history(static_cast<int>(state.range(0)), varied));
  // The operations swallow what they cannot read: a refresh that read
  // nothing would be fast for the wrong reason.
  const dl::desktop::RefreshFacts facts = ops.read_facts();
  if (!facts.latest.newest || facts.latest.battles == 0 || facts.sync.failure_kind) {
    state.SkipWithError("the refresh did not read the history");
    return;
  }
  measure(state, varied ? "periodic refresh, varied" : "periodic refresh",
          [&] { benchmark::DoNotOptimize(ops.read_facts()); });
}
void BM_WindowRefresh(benchmark::State& state) { window_refresh(state, false); }
void BM_WindowRefreshVaried(benchmark::State& state) { window_refresh(state, true); }
BENCHMARK(BM_WindowRefreshVaried)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WindowRefresh)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void showdowns_view_rows(benchmark::State& state, bool varied) {
  const dl::desktop::DesktopOperations ops =
      operations_on(history(static_cast<int>(state.range(0)), varied));
  if (ops.read_showdowns().total != state.range(0)) {
    state.SkipWithError("the Showdowns view did not read the history");
    return;
  }
  measure(state, varied ? "Showdowns view rows, varied" : "Showdowns view rows",
          [&] { benchmark::DoNotOptimize(ops.read_showdowns()); });
}
void BM_ShowdownsViewRows(benchmark::State& state) { showdowns_view_rows(state, false); }
void BM_ShowdownsViewRowsVaried(benchmark::State& state) { showdowns_view_rows(state, true); }
BENCHMARK(BM_ShowdownsViewRowsVaried)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ShowdownsViewRows)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool all_ok = !verdicts().empty();
  std::printf("\nGoal: under %.0f ms per refresh\n", REFRESH_LIMIT_MS);
  for (const Verdict& verdict : verdicts()) {
    std::printf("  %-40s mean %7.2f ms  slowest %7.2f ms  %s\n", verdict.name.c_str(),
                verdict.mean_ms, verdict.max_ms, verdict.ok ? "ok" : "MISSED");
    all_ok = all_ok && verdict.ok;
  }
  return all_ok ? 0 : 1;
}
