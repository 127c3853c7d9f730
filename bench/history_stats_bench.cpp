// The Stats page's figures over a long history, beside the floor of a plain
// scan of the same index rows, in one run:
//
//   history_stats_bench [showdowns]      (default 10,000, a varied history)
//
//   figures          every figure of the page, no filter
//   filter change    the same with a trainer, a period (the last 90 days) and a
//                    result filter, one after another
//   plain scan       every history_showdowns and history_units row read, one
//                    column summed: what any count over the index costs at least
//   catch-up         one Showdown changed (an event added), then the catch-up
//                    that brings every figure's rows up to date
//
// Each figure is the median of several runs. Goals: the figures and each
// filter change under 100 ms, the catch-up under 5 ms. The program prints
// each figure beside its goal and exits with status 1 when one is missed. The
// machine is shared: wall times include waiting for a core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/time.h"
#include "journal/database.h"
#include "journal/history_index.h"
#include "journal/history_stats.h"
#include "journal/journal.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double FIGURES_LIMIT_MS = 100.0;
constexpr double CATCH_UP_LIMIT_MS = 5.0;

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool report(const char* what, double ms, double limit, double floor_ms) {
  const bool ok = ms < limit;
  std::printf("%-28s %9.2f ms   goal < %.0f ms   plain scan %7.2f ms   %s\n", what, ms, limit,
              floor_ms, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int showdowns = argc > 1 ? std::stoi(argv[1]) : 10000;
  const fs::path data_dir =
      fs::temp_directory_path() / ("duskledger-stats-bench-" + std::to_string(showdowns));
  fs::remove_all(data_dir);
  const auto made =
      dl::history::add_varied_history(data_dir, showdowns, 2027, dl::history::EvidenceCopies::none);
  dl::Database db = dl::open_plain_connection(data_dir / "recorder.sqlite3");
  const auto build_start = Clock::now();
  dl::ensure_history_index(db);
  const dl::HistoryIndexState state = dl::catch_up_history_index(db);
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  std::printf("history: %d varied Showdowns; index built in %.1f s (%lld of %lld)\n", showdowns,
              build_s, static_cast<long long>(state.indexed), static_cast<long long>(state.total));

  const double floor_ms = median_ms(7, [&] {
    std::int64_t sum = 0;
    for (const dl::Row& row : db.query("SELECT days FROM history_showdowns")) {
      sum += row.integer("days");
    }
    for (const dl::Row& row : db.query("SELECT battles FROM history_units")) {
      sum += row.integer("battles");
    }
    if (sum < 0) std::printf("?");
  });

  bool ok = true;
  dl::HistoryStats all;
  ok &= report("figures (no filter)", median_ms(7, [&] { all = dl::history_stats(db, {}); }),
               FIGURES_LIMIT_MS, floor_ms);
  const std::vector<std::string> trainers = dl::history_trainers(db);
  dl::HistoryQuery by_trainer;
  by_trainer.trainer_id = trainers.empty() ? std::string() : trainers.front();
  dl::HistoryQuery recent;
  recent.since = dl::format_utc(dl::system_now() - std::chrono::days(90));
  dl::HistoryQuery won;
  won.result = dl::HistoryResult::won;
  ok &= report("filter change: trainer", median_ms(7, [&] { dl::history_stats(db, by_trainer); }),
               FIGURES_LIMIT_MS, floor_ms);
  ok &= report("filter change: 90 days", median_ms(7, [&] { dl::history_stats(db, recent); }),
               FIGURES_LIMIT_MS, floor_ms);
  ok &= report("filter change: won", median_ms(7, [&] { dl::history_stats(db, won); }),
               FIGURES_LIMIT_MS, floor_ms);

  // One Showdown changes (as a replay's result would), then the catch-up
  // alone is timed; 21 Showdowns spread over the history, the median kept.
  std::size_t next = 0;
  std::vector<double> alone;
  for (int i = 0; i < 21; ++i) {
    const dl::history::HistoryShowdown& changed = made[(next++ * 7919) % made.size()];
    db.execute(
        "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, confidence, "
        "observed_at, payload_json) VALUES (?, ?, 'round_result', 1, 'replayed', 'high', ?, "
        "'{\"result\":\"victory\"}')",
        {changed.id, changed.archive_showdown_id + ":bench:" + std::to_string(next),
         dl::utc_now()});
    db.commit();
    const auto start = Clock::now();
    dl::catch_up_history_index(db);
    alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(alone.begin(), alone.end());
  ok &= report("catch-up after one change", alone[10], CATCH_UP_LIMIT_MS, floor_ms);
  std::printf(
      "counted: %lld Showdowns, %lld finished, %lld in progress, %lld unknown\n",
      static_cast<long long>(all.totals.showdowns), static_cast<long long>(all.totals.finished),
      static_cast<long long>(all.totals.in_progress), static_cast<long long>(all.totals.unknown));
  db.close();
  fs::remove_all(data_dir);
  std::printf("%s\n", ok ? "all goals met" : "a goal was missed");
  return ok ? 0 : 1;
}
