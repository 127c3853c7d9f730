// The watch loop while its outbox pass queues a whole history for the first
// time (private sync just turned on, or a new recorder version): how long the
// save files go unread.
//
//   BM_WatchLoopGap/<showdowns>   a real watch loop (default interval 0.25 s)
//                                 over a game stand-in's run in progress, with
//                                 private sync on and nothing queued yet; ends
//                                 once the first outbox pass has returned and
//                                 its outcome was taken
//
// Counters: gap_ms, the longest time between the ends of two successive loop
// passes (each pass reads the save pair once), over the whole first outbox
// pass; passes, the loop passes in that time; first_pass_s, the outbox pass's
// wall time; queued, the revisions it queued; peer_gap_ms, the peer: the
// longest gap of a thread of the same process that does nothing but sleep for
// the interval, over the same time (what the machine's load alone adds to a
// 0.25 s sleep). Goal: gap_ms under 2 x the interval (500 ms) at every size;
// the program prints each figure beside the goal and the peer, and exits with
// status 1 when one is missed.
//
// The journals are the benchmarks' shared history (recorded_history.h), evidence
// hard-linked. The machine's other load counts: the outbox pass takes one
// core, the loop needs a little of another.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/defaults.h"
#include "journal/database.h"
#include "journal/sync_state.h"
#include "private_sync/outbox.h"
#include "recorder/watch.h"
#include "tools/game_sim/game_sim.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double GAP_LIMIT_MS = 2 * 1000 * dl::DEFAULT_WATCH_INTERVAL;

struct Verdict {
  int showdowns = 0;
  double gap_ms = 0;
  double peer_gap_ms = 0;
  double first_pass_s = 0;
  bool ok = false;
};
std::vector<Verdict>& verdicts() {
  static std::vector<Verdict> all;
  return all;
}

void BM_WatchLoopGap(benchmark::State& state) {
  const int showdowns = static_cast<int>(state.range(0));
  const fs::path root =
      dl::history::recorded_showdown().root / ("loop-gap-" + std::to_string(showdowns));
  const fs::path data_dir = root / "data";
  dl::history::add_history(data_dir, showdowns, dl::history::RECORDED_DAYS,
                           dl::history::EvidenceCopies::hard_linked);
  {
    dl::Database db =
        dl::connect_database(data_dir / "recorder.sqlite3", dl::history::shipped_meta());
    dl::set_private_sync_enabled(db, true);
  }
  // A run in progress whose saves the loop reads on every pass.
  dl::game_sim::SimOptions sim_options;
  sim_options.userdata_dir = root / "userdata";
  sim_options.seed = 77;
  dl::game_sim::GameSim sim(sim_options);
  sim.start_showdown();
  // The history's files settle, as an old history's have.
  std::this_thread::sleep_for(dl::private_sync::OutboxPassOptions{}.file_settle_time +
                              std::chrono::milliseconds(100));

  double gap_ms = 0, first_pass_s = 0, peer_gap_ms = 0;
  std::int64_t passes = 0, queued = 0;
  for (auto _ : state) {
    std::atomic<bool> pass_returned = false;
    std::atomic<std::int64_t> pass_queued = 0;
    dl::private_sync::FileSweep sweep;
    dl::WatchOptions options;
    options.observe.userdata_dir = root / "userdata";
    options.observe.data_dir = data_dir;
    options.observe.database = data_dir / "recorder.sqlite3";
    options.observe.steam_build = 24681357;
    options.observe.exe_sha256 = std::string(64, 'a');
    options.observe.pack_sha256 = std::string(64, 'b');
    options.observe.meta = dl::history::shipped_meta();
    options.version_information = dl::Json::object();
    Clock::time_point pass_started;
    options.enqueue_syncable_showdowns = [&](const fs::path& database, const fs::path& data,
                                             std::stop_token stop) {
      dl::private_sync::OutboxPassOptions pass_options;
      pass_options.file_sweep = &sweep;
      pass_options.stop = std::move(stop);
      pass_started = Clock::now();
      const std::int64_t count =
          dl::private_sync::enqueue_syncable_showdowns(database, data, pass_options);
      first_pass_s = std::chrono::duration<double>(Clock::now() - pass_started).count();
      pass_queued = count;
      pass_returned = true;
      return count;
    };
    // The sync worker is not part of the measure: none is started.
    options.start_sync_worker = [](const dl::WatchOptions&) {
      return dl::platform::ChildProcess{};
    };
    // The peer: sleeps for the interval, nothing else.
    double peer_gap = 0;
    std::jthread peer([&peer_gap](std::stop_token stop) {
      const auto interval = std::chrono::duration<double>(dl::DEFAULT_WATCH_INTERVAL);
      Clock::time_point last = Clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(interval);
        const Clock::time_point now = Clock::now();
        peer_gap =
            std::max(peer_gap, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      }
    });
    std::optional<Clock::time_point> last;
    bool taken = false;
    options.after_pass = [&] {
      const Clock::time_point now = Clock::now();
      if (last)
        gap_ms = std::max(gap_ms, std::chrono::duration<double, std::milli>(now - *last).count());
      last = now;
      ++passes;
      // The pass after the one that returned has taken its outcome.
      if (taken) return false;
      taken = pass_returned;
      return true;
    };
    dl::watch(options);
    peer.request_stop();
    peer.join();
    peer_gap_ms = peer_gap;
    queued = pass_queued;
  }
  state.counters["gap_ms"] = gap_ms;
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["first_pass_s"] = first_pass_s;
  state.counters["peer_gap_ms"] = peer_gap_ms;
  state.counters["queued"] = static_cast<double>(queued);
  const bool ok = gap_ms < GAP_LIMIT_MS && queued == showdowns;
  state.counters["within_target"] = ok ? 1 : 0;
  verdicts().push_back({showdowns, gap_ms, peer_gap_ms, first_pass_s, ok});
  fs::remove_all(root);
}
BENCHMARK(BM_WatchLoopGap)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool all_ok = !verdicts().empty();
  std::printf("\nGoal: the longest gap between two save reads under %.0f ms\n", GAP_LIMIT_MS);
  for (const Verdict& verdict : verdicts()) {
    std::printf("  %5d Showdowns, first outbox pass %6.1f s: gap %7.1f ms (peer %7.1f ms)  %s\n",
                verdict.showdowns, verdict.first_pass_s, verdict.gap_ms, verdict.peer_gap_ms,
                verdict.ok ? "ok" : "MISSED");
    all_ok = all_ok && verdict.ok;
  }
  return all_ok ? 0 : 1;
}
