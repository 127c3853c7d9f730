// The watch worker's outbox pass (every 2.0 s) over a long history: one
// player's journal of 200, 2,000 and 10,000 Showdowns of 30 days.
//
//   BM_OutboxPass/<showdowns>/0   a pass with nothing changed since the last one
//   BM_OutboxPass/<showdowns>/1   a pass after one Showdown gained an event
//   BM_OutboxPassEveryFile/<showdowns>/0
//                                 the peer: the same unchanged pass looking at
//                                 every Showdown's evidence files, as a pass
//                                 without a rotating file slice does
//   BM_FullRebuildPass/200        the peer: the same pass rebuilding every
//                                 archive, as a pass without input records does
//
// The measured passes run as the watch loop runs them: the Showdowns the
// journal names as changed are found through the index, and the evidence
// files of a rotating slice of Showdowns are looked at in each pass.
//
// A connection stays open meanwhile, as the watch worker's kept one does.
//
// Counters per pass: cpu_ms (CPU time of this process; the pass runs on the
// benchmark's thread), wall_ms, lock_ms (the longest time the journal's write
// lock was held), built (archives built), first_pass_* (the pass that queued
// every Showdown for the first time) and within_target (1 when the goals hold).
// Goals: with nothing changed, under 2 ms of CPU up to 2,000 Showdowns and
// under 5 ms at 10,000; with one changed, under 60 ms; the write lock held
// under 50 ms in every pass, the first one included. The program prints each
// goal beside its figure and exits with status 1 when one is missed.
//
// The journals are the benchmarks' shared history (recorded_history.h), evidence
// folders hard-linked so that 10,000 of them take no room; a first pass queues
// every Showdown before the measured passes begin.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "journal/database.h"
#include "journal/sync_state.h"
#include "private_sync/outbox.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

constexpr double LOCK_LIMIT_MS = 50.0;
constexpr double ONE_CHANGED_CPU_LIMIT_MS = 60.0;

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double unchanged_cpu_limit_ms(int showdowns) { return showdowns <= 2000 ? 2.0 : 5.0; }

// A journal of `copies` copies of the recorded Showdown with private sync on,
// queued once by a first pass. Kept for the process's life.
struct History {
  fs::path data_dir;
  fs::path database;
  std::vector<std::int64_t> showdown_ids;
  dl::private_sync::OutboxPassStats first_pass;
  double first_pass_wall_ms = 0;
  double first_pass_cpu_ms = 0;
  // The watch loop's rotating look at evidence files, kept from pass to pass.
  dl::private_sync::FileSweep sweep;
};

std::map<int, History>& histories() {
  static std::map<int, History> made;
  return made;
}

History& history(int copies) {
  if (auto found = histories().find(copies); found != histories().end()) return found->second;
  History made;
  made.data_dir = dl::history::recorded_showdown().root / ("history-" + std::to_string(copies));
  made.database = made.data_dir / "recorder.sqlite3";
  for (const dl::history::HistoryShowdown& showdown :
       dl::history::add_history(made.data_dir, copies, dl::history::RECORDED_DAYS,
                                dl::history::EvidenceCopies::hard_linked)) {
    made.showdown_ids.push_back(showdown.id);
  }
  {
    dl::Database db = dl::connect_database(made.database, dl::history::shipped_meta());
    dl::set_private_sync_enabled(db, true);
  }
  // Files younger than the settle time are not trusted; the measured passes
  // must meet a settled history.
  std::this_thread::sleep_for(dl::private_sync::OutboxPassOptions{}.file_settle_time +
                              std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms();
  dl::private_sync::OutboxPassOptions options;
  options.file_sweep = &made.sweep;
  const std::int64_t queued = dl::private_sync::enqueue_syncable_showdowns(
      made.database, made.data_dir, options, &made.first_pass);
  made.first_pass_cpu_ms = cpu_ms() - cpu_start;
  made.first_pass_wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (queued != copies) {
    std::fprintf(stderr, "first pass queued %lld of %d\n", static_cast<long long>(queued), copies);
    std::exit(2);
  }
  return histories().emplace(copies, std::move(made)).first->second;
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
  History& journal = history(showdowns);
  // The first pass over this history, for the record.
  state.counters["first_pass_wall_ms"] = journal.first_pass_wall_ms;
  state.counters["first_pass_cpu_ms"] = journal.first_pass_cpu_ms;
  state.counters["first_pass_lock_ms"] = journal.first_pass.longest_lock_seconds * 1e3;
  dl::private_sync::OutboxPassOptions options;
  options.file_sweep = &journal.sweep;
  // The watch worker keeps its own connection open between passes, so the
  // pass's connection is never the last one to close (which would checkpoint
  // and remove the write-ahead log every pass).
  dl::Database kept = dl::open_plain_connection(journal.database, 10000);
  kept.query_one("SELECT COUNT(*) FROM recorder_meta");  // joins the write-ahead log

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
    queued += dl::private_sync::enqueue_syncable_showdowns(journal.database, journal.data_dir,
                                                           options, &stats);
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
  verdict.cpu_limit_ms = one_changed ? ONE_CHANGED_CPU_LIMIT_MS : unchanged_cpu_limit_ms(showdowns);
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
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_OutboxPassEveryFile(benchmark::State& state) {
  const History& journal = history(static_cast<int>(state.range(0)));
  double cpu_total = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_ms();
    dl::private_sync::enqueue_syncable_showdowns(journal.database, journal.data_dir);
    cpu_total += cpu_ms() - cpu_start;
    ++passes;
  }
  state.counters["cpu_ms"] = cpu_total / static_cast<double>(passes);
}
BENCHMARK(BM_OutboxPassEveryFile)->Args({2000, 0})->Unit(benchmark::kMillisecond)->Iterations(5);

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
  std::printf("\nGoals (CPU per pass; write lock under %.0f ms):\n", LOCK_LIMIT_MS);
  for (const Verdict& verdict : verdicts()) {
    std::printf("  %-34s cpu %7.2f ms (limit %5.1f)  lock %6.2f ms  %s\n", verdict.name.c_str(),
                verdict.cpu_ms, verdict.cpu_limit_ms, verdict.lock_ms,
                verdict.ok ? "ok" : "MISSED");
    all_ok = all_ok && verdict.ok;
  }
  // The first pass queues every Showdown; it may take long, but never holds
  // the write lock long.
  for (const auto& [showdowns, journal] : histories()) {
    const double lock = journal.first_pass.longest_lock_seconds * 1e3;
    const bool ok = lock < LOCK_LIMIT_MS;
    std::printf(
        "  first pass, %5d Showdowns       wall %8.0f ms  cpu %8.0f ms  lock %6.2f ms "
        "(limit %.0f)  %s\n",
        showdowns, journal.first_pass_wall_ms, journal.first_pass_cpu_ms, lock, LOCK_LIMIT_MS,
        ok ? "ok" : "MISSED");
    all_ok = all_ok && ok;
  }
  return all_ok ? 0 : 1;
}
