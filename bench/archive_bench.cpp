// Building Showdown archives: the work the watch worker's outbox pass repeats
// for every Showdown of the journal every 2.0 s, and what an export costs.
//
// The journals are the benchmarks' shared history (recorded_history.h): copies of
// one recorded 30-day Showdown, optionally cut to fewer days:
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

#include <filesystem>
#include <string>
#include <vector>

#include "archive/showdown_archive.h"
#include "journal/database.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

constexpr double PASS_INTERVAL_SECONDS = 2.0;

// A journal of `copies` copies of the recorded Showdown, each cut to `days`
// days, with evidence folders of their own; returns their identifiers.
std::vector<std::string> make_journal(const fs::path& data_dir, int copies, int days) {
  fs::remove_all(data_dir);
  std::vector<std::string> ids;
  for (const dl::history::HistoryShowdown& showdown :
       dl::history::add_history(data_dir, copies, days, dl::history::EvidenceCopies::copied)) {
    ids.push_back(showdown.archive_showdown_id);
  }
  return ids;
}

fs::path scratch(const std::string& name) { return dl::history::recorded_showdown().root / name; }

void BM_ArchiveByDays(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const fs::path data_dir = scratch("days-" + std::to_string(days));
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
  const fs::path data_dir = scratch("showdowns-" + std::to_string(showdowns));
  const std::vector<std::string> ids =
      make_journal(data_dir, showdowns, dl::history::RECORDED_DAYS);
  const fs::path database = data_dir / "recorder.sqlite3";
  if (indexed) {
    dl::Database db = dl::connect_database(database, dl::history::shipped_meta());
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
