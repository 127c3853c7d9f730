// The whole history in the window's My Showdowns list, at 10,000 varied
// Showdowns (tools/history's varied history; the count is the first argument):
//
//   rebuild        the history index made anew and built whole, on a thread of
//                  its own as the window's background indexing runs it, while a
//                  real watch loop (interval 0.25 s) watches a game stand-in's
//                  run in the same journal. Figures: the rebuild's wall time
//                  (goal under 60 s); the longest time a probe connection waited
//                  for the journal's write lock meanwhile (it tries every 2 ms:
//                  the longest write transaction of any writer, the rebuild's
//                  slices and the loop's passes; goal under 50 ms); the loop's
//                  longest gap between two passes (each reads the save pair;
//                  goal under 500 ms), beside a thread that only sleeps 0.25 s.
//   first page     the window's read of the plain list (its own connection,
//                  the index's short catch-up, the page, the trainers and the
//                  index's state), goal under 30 ms;
//   filter change  the same read for a search or filters, goal under 50 ms;
//   next page      the same read with the cursor of the page before, goal
//                  under 20 ms;
//   catch-up       the index brought up to date after one Showdown changed
//                  (an observation pass's touch of its row), goal under 5 ms;
//                  beside it the catch-up with nothing to do, under the same goal.
//
// Every read is timed beside its peer: the bare indexed SQLite query for the
// same page (its rows by key and, for a narrowed query, the count of its
// matches) on a connection kept open. Each figure is the mean of its runs,
// the slowest beside it; the program prints each beside its goal and exits
// with status 1 when one is missed. The machine may be shared: wall times
// include waiting for a core.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/defaults.h"
#include "common/time.h"
#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/desktop_operations.h"
#include "failure/failure.h"
#include "journal/database.h"
#include "journal/history_index.h"
#include "recorder/config.h"
#include "recorder/watch.h"
#include "tools/game_sim/game_sim.h"
#include "tools/history/recorded_history.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figure {
  std::string name;
  double mean_ms = 0;
  double max_ms = 0;
  std::optional<double> peer_ms;
  double limit_ms = 0;
  bool ok() const { return mean_ms < limit_ms; }
};
std::vector<Figure> figures;

struct Timing {
  double mean_ms = 0;
  double max_ms = 0;
};

Timing timed(int runs, const std::function<void()>& run) {
  Timing timing;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    run();
    const double ms = ms_since(start);
    total += ms;
    timing.max_ms = std::max(timing.max_ms, ms);
  }
  timing.mean_ms = total / runs;
  return timing;
}

// ---- the rebuild beside a watch loop ------------------------------------------------------

struct Rebuild {
  double wall_s = 0;
  double lock_wait_ms = 0;
  double gap_ms = 0;
  double peer_gap_ms = 0;
  bool current = false;
};

Rebuild rebuild_beside_a_watch_loop(const fs::path& root, const fs::path& data_dir) {
  const fs::path database = data_dir / "recorder.sqlite3";
  {
    dl::Database db = dl::open_plain_connection(database);
    dl::drop_history_index(db);
  }
  // A run in progress whose saves the loop reads on every pass.
  dl::game_sim::SimOptions sim_options;
  sim_options.userdata_dir = root / "userdata";
  sim_options.seed = 77;
  dl::game_sim::GameSim sim(sim_options);
  sim.start_showdown();

  Rebuild rebuild;
  std::atomic<bool> rebuilding = false;
  std::atomic<bool> rebuilt = false;
  dl::WatchOptions options;
  options.observe.userdata_dir = root / "userdata";
  options.observe.data_dir = data_dir;
  options.observe.database = database;
  options.observe.steam_build = 24681357;
  options.observe.exe_sha256 = std::string(64, 'a');
  options.observe.pack_sha256 = std::string(64, 'b');
  options.observe.meta = dl::history::shipped_meta();
  options.version_information = dl::Json::object();
  options.start_sync_worker = [](const dl::WatchOptions&) { return dl::platform::ChildProcess{}; };
  std::optional<Clock::time_point> last_pass;
  options.after_pass = [&] {
    const Clock::time_point now = Clock::now();
    if (last_pass && rebuilding) {
      rebuild.gap_ms = std::max(
          rebuild.gap_ms, std::chrono::duration<double, std::milli>(now - *last_pass).count());
    }
    last_pass = now;
    return !rebuilt.load();
  };

  std::jthread loop([&] { dl::watch(options); });
  // The loop is under way before the rebuild starts.
  while (!last_pass) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> stop_probes = false;
  // The peer of the loop: sleeps for the interval, nothing else.
  std::jthread sleeper([&] {
    const auto interval = std::chrono::duration<double>(dl::DEFAULT_WATCH_INTERVAL);
    Clock::time_point last = Clock::now();
    while (!stop_probes) {
      std::this_thread::sleep_for(interval);
      const Clock::time_point now = Clock::now();
      rebuild.peer_gap_ms = std::max(rebuild.peer_gap_ms,
                                     std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
  });
  // Another writer: takes the write lock every 2 ms, without a busy wait of
  // SQLite's own (whose sleeps would add to the figure), and notes how long
  // it had to try.
  std::jthread probe([&] {
    dl::OpenOptions open;
    open.busy_timeout_ms = 0;
    open.create = false;
    dl::Database db = dl::Database::open(database, open);
    while (!stop_probes) {
      const Clock::time_point start = Clock::now();
      bool waited = false;
      while (!stop_probes) {
        try {
          db.begin_immediate();
          break;
        } catch (const dl::Failure&) {
          waited = true;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      const double ms = ms_since(start);
      db.rollback();
      if (waited) rebuild.lock_wait_ms = std::max(rebuild.lock_wait_ms, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const Clock::time_point start = Clock::now();
  rebuilding = true;
  std::jthread indexer([&] {
    dl::Database db = dl::open_plain_connection(database);
    dl::ensure_history_index(db);
    rebuild.current = dl::catch_up_history_index(db).current();
  });
  indexer.join();
  rebuild.wall_s = ms_since(start) / 1000;
  rebuilding = false;
  rebuilt = true;
  loop.join();
  stop_probes = true;
  return rebuild;
}

// ---- reads ---------------------------------------------------------------------------------

// The bare indexed query of one page: its rows by key, and the count of the
// matches when the query is narrowed (the window's page says both).
struct BarePage {
  std::string where = "1";
  std::vector<dl::SqlValue> params;
  std::string order = "seen_key DESC, showdown_id DESC";
  bool counted = false;
};

void run_bare(dl::Database& db, const BarePage& page) {
  std::vector<dl::SqlValue> params = page.params;
  if (page.counted) {
    benchmark::DoNotOptimize(
        db.query_one("SELECT COUNT(*) AS n FROM history_showdowns WHERE " + page.where, params));
  }
  params.emplace_back(std::int64_t{dl::HISTORY_PAGE_SIZE});
  benchmark::DoNotOptimize(db.query("SELECT * FROM history_showdowns WHERE " + page.where +
                                        " ORDER BY " + page.order + " LIMIT ?",
                                    params));
}

struct ReadCase {
  std::string name;
  dl::HistoryQuery query;
  BarePage bare;
};

}  // namespace

int main(int argc, char** argv) {
  const int showdowns = argc > 1 ? std::atoi(argv[1]) : 10000;
  constexpr int RUNS = 40;
  const fs::path root =
      fs::temp_directory_path() / ("duskledger-history-list-" + std::to_string(::getpid()));
  const fs::path data_dir = root / "data";
  const fs::path database = data_dir / "recorder.sqlite3";
  fs::remove_all(root);
  Clock::time_point made_start = Clock::now();
  dl::history::add_varied_history(data_dir, showdowns, 2027, dl::history::EvidenceCopies::none);
  std::printf("%d varied Showdowns made in %.1f s\n", showdowns, ms_since(made_start) / 1000);

  const Rebuild rebuild = rebuild_beside_a_watch_loop(root, data_dir);
  std::printf("rebuild: %.1f s, current %s\n", rebuild.wall_s, rebuild.current ? "yes" : "NO");

  dl::desktop::DesktopPlaces places;
  places.data_dir = data_dir;
  places.config = dl::load_program_config(dl::read_process_facts());
  const dl::desktop::DesktopOperations ops = dl::desktop::desktop_operations(places);
  dl::Database bare = dl::open_plain_connection(database);

  // What the history holds, for searches and filters that match some of it.
  const dl::HistoryPage first = ops.read_history(dl::HistoryQuery{}).page;
  const std::vector<std::string> trainers = dl::history_trainers(bare);
  const std::string trainer = trainers.empty() ? std::string("trainer_wren") : trainers.front();
  const std::string unit = first.rows.front().final_team.front().unit_id;
  const std::string month_ago = dl::format_utc(dl::system_now() - std::chrono::days(30));
  const auto key = [](const std::string& utc) {
    // The index's keys write every fraction out.
    std::string text = utc;
    if (text.find('.') == std::string::npos) text.insert(text.size() - 1, ".000000");
    return text;
  };

  std::vector<ReadCase> filters;
  const auto add = [&](std::string name, const std::function<void(dl::HistoryQuery&)>& set,
                       BarePage page) {
    ReadCase c{std::move(name), {}, std::move(page)};
    set(c.query);
    c.bare.counted = true;
    filters.push_back(std::move(c));
  };
  std::string unit_words;  // the name as the index's search text holds it
  for (const char c : dl::unit_name(unit)) {
    unit_words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  add("search a unit", [&](dl::HistoryQuery& q) { q.search = dl::unit_name(unit); },
      {"instr(search_text, ?) > 0", {unit_words}});
  add("result lost", [](dl::HistoryQuery& q) { q.result = dl::HistoryResult::lost; },
      {"result = ?", {std::string("lost")}});
  add("trainer", [&](dl::HistoryQuery& q) { q.trainer_id = trainer; },
      {"trainer_id = ?", {trainer}});
  add("this month", [&](dl::HistoryQuery& q) { q.since = month_ago; },
      {"started_key >= ?", {key(month_ago)}});
  add("won, most wins",
      [](dl::HistoryQuery& q) {
        q.result = dl::HistoryResult::won;
        q.sort = dl::HistorySort::wins;
      },
      {"result = ?", {std::string("won")}, "wins_key DESC, seen_key DESC, showdown_id DESC"});
  add("sort: oldest first", [](dl::HistoryQuery& q) { q.sort = dl::HistorySort::oldest; },
      {"1", {}, "seen_key ASC, showdown_id ASC"});

  bool all_ok = rebuild.current;
  {
    const Timing window = timed(RUNS, [&] { benchmark::DoNotOptimize(ops.read_history({})); });
    const Timing peer = timed(RUNS, [&] { run_bare(bare, BarePage{}); });
    figures.push_back({"first page", window.mean_ms, window.max_ms, peer.mean_ms, 30});
  }
  for (const ReadCase& c : filters) {
    if (ops.read_history(c.query).page.matching == 0) {
      std::printf("filter '%s' matches nothing: not measured\n", c.name.c_str());
      all_ok = false;
      continue;
    }
    const Timing window = timed(RUNS, [&] { benchmark::DoNotOptimize(ops.read_history(c.query)); });
    const Timing peer = timed(RUNS, [&] { run_bare(bare, c.bare); });
    figures.push_back({c.name.rfind("sort", 0) == 0 ? c.name : "filter change: " + c.name,
                       window.mean_ms, window.max_ms, peer.mean_ms, 50});
  }
  // Next pages: of the plain list, and of a filter sorted by wins.
  const auto next_page = [&](const std::string& name, dl::HistoryQuery query, BarePage page,
                             const std::function<void(const dl::HistoryRow&, BarePage&)>& after) {
    const dl::HistoryPage before = ops.read_history(query).page;
    if (!before.next || before.rows.empty()) {
      std::printf("%s: no next page\n", name.c_str());
      all_ok = false;
      return;
    }
    query.after = before.next;
    after(before.rows.back(), page);
    const Timing window = timed(RUNS, [&] { benchmark::DoNotOptimize(ops.read_history(query)); });
    const Timing peer = timed(RUNS, [&] { run_bare(bare, page); });
    figures.push_back({"next page: " + name, window.mean_ms, window.max_ms, peer.mean_ms, 20});
  };
  next_page("newest", {}, {}, [&](const dl::HistoryRow& last, BarePage& page) {
    page.where = "(seen_key, showdown_id) < (?, ?)";
    page.params = {key(last.last_seen_at), last.showdown_id};
  });
  dl::HistoryQuery lost_by_wins;
  lost_by_wins.result = dl::HistoryResult::lost;
  lost_by_wins.sort = dl::HistorySort::wins;
  next_page("lost, most wins", lost_by_wins, {}, [&](const dl::HistoryRow& last, BarePage& page) {
    page.where = "result = 'lost' AND (wins_key, seen_key, showdown_id) < (?, ?, ?)";
    page.params = {last.wins.value_or(-1), key(last.last_seen_at), last.showdown_id};
    page.order = "wins_key DESC, seen_key DESC, showdown_id DESC";
    page.counted = true;
  });

  // The catch-up after one Showdown changed: a pass's touch of a row, then
  // the catch-up on a connection kept open (the window's next read does it).
  {
    dl::Database writer = dl::open_plain_connection(database);
    dl::Database reader = dl::open_plain_connection(database);
    dl::game_sim::Rng rng(5);
    double total = 0, slowest = 0;
    bool caught_up = true;
    for (int i = 0; i < RUNS; ++i) {
      const auto id =
          static_cast<std::int64_t>(1 + rng.below(static_cast<std::uint64_t>(showdowns)));
      writer.execute("UPDATE showdowns SET last_seen_at = ? WHERE id = ?", {dl::utc_now(), id});
      writer.commit();
      const Clock::time_point start = Clock::now();
      const dl::HistoryIndexState state = dl::catch_up_history_index(reader);
      const double ms = ms_since(start);
      caught_up = caught_up && state.current();
      total += ms;
      slowest = std::max(slowest, ms);
    }
    figures.push_back({"catch-up, one Showdown changed", total / RUNS, slowest, std::nullopt, 5});
    all_ok = all_ok && caught_up;
    // Beside it, a catch-up with nothing to do (what every read of an
    // unchanged history costs).
    const Timing unchanged =
        timed(RUNS, [&] { caught_up = caught_up && dl::catch_up_history_index(reader).current(); });
    figures.push_back(
        {"catch-up, nothing changed", unchanged.mean_ms, unchanged.max_ms, std::nullopt, 5});
    all_ok = all_ok && caught_up;
  }
  bare.close();

  std::printf("\n%d Showdowns (mean of %d runs; peer: the bare indexed query of the same page)\n",
              showdowns, RUNS);
  for (const Figure& figure : figures) {
    std::printf("  %-36s %7.2f ms  slowest %7.2f ms  ", figure.name.c_str(), figure.mean_ms,
                figure.max_ms);
    if (figure.peer_ms) {
      std::printf("peer %6.2f ms  ", *figure.peer_ms);
    } else {
      std::printf("                ");
    }
    std::printf("goal < %3.0f ms  %s\n", figure.limit_ms, figure.ok() ? "ok" : "MISSED");
    all_ok = all_ok && figure.ok();
  }
  const bool rebuild_ok = rebuild.wall_s < 60;
  const bool lock_ok = rebuild.lock_wait_ms < 50;
  const bool gap_ok = rebuild.gap_ms < 500;
  std::printf("  %-36s %7.1f s                                  goal <  60 s   %s\n",
              "rebuild beside a watch loop", rebuild.wall_s, rebuild_ok ? "ok" : "MISSED");
  std::printf("  %-36s %7.2f ms                                 goal <  50 ms  %s\n",
              "longest wait for the write lock", rebuild.lock_wait_ms, lock_ok ? "ok" : "MISSED");
  std::printf("  %-36s %7.1f ms  peer %6.1f ms                 goal < 500 ms  %s\n",
              "watch loop's longest gap", rebuild.gap_ms, rebuild.peer_gap_ms,
              gap_ok ? "ok" : "MISSED");
  all_ok = all_ok && rebuild_ok && lock_ok && gap_ok;
  fs::remove_all(root);
  return all_ok ? 0 : 1;
}
