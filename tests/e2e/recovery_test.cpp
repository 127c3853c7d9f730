// Recovery with the real processes: replay workers killed mid-run, a watch
// worker that was down while the game moved on.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl {
namespace {

using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::RunOutcome;
using game_sim::SimOptions;
using test::BackgroundProgram;
using test::ScratchDir;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(parse_json(line));
  }
  return lines;
}

std::vector<long long> replay_worker_pids(const std::string& out) {
  std::vector<long long> pids;
  for (const Json& line : json_lines(out)) {
    if (line.get("status") == Json("replay-worker-started")) pids.push_back(line.get("pid").as_int64());
  }
  return pids;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class RecoveryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path userdata = dir / "userdata";
  std::filesystem::path data = dir / "data";
  std::filesystem::path game = dir / "game";
  std::filesystem::path runner_pid_file = dir / "runner.pid";
  std::unique_ptr<GameSim> sim;

  void SetUp() override {
    test::write_stand_in_game(game);
    std::filesystem::create_directories(dir / "isolated");
    std::filesystem::create_directories(dir / "native");
    sim = std::make_unique<GameSim>(sim_options(5));
  }

  SimOptions sim_options(std::uint64_t seed) const {
    SimOptions options;
    options.userdata_dir = userdata;
    options.seed = seed;
    options.slate_days = 3;
    return options;
  }

  std::vector<std::string> watch_args(bool with_replay_dirs = true) const {
    std::vector<std::string> args{"watch",      "--userdata-dir", userdata.string(),
                                  "--data-dir", data.string(),    "--game-dir",
                                  game.string(), "--interval",    "0.05"};
    if (with_replay_dirs) {
      args.insert(args.end(), {"--isolated-game-dir", (dir / "isolated").string(),
                               "--native-lib-dir", (dir / "native").string()});
    }
    return test::worker_args(args);
  }
  std::vector<std::string> process_args() const {
    return {"process", "--data-dir", data.string(), "--isolated-game-dir", (dir / "isolated").string(),
            "--native-lib-dir", (dir / "native").string()};
  }
  // A runner that takes `seconds` per run and leaves its process id behind.
  std::map<std::string, std::string> slow_runner(const std::string& seconds) const {
    return {{"DL_STAND_IN_RUNNER_SLEEP_SECONDS", seconds},
            {"DL_STAND_IN_RUNNER_PID_FILE", runner_pid_file.string()}};
  }

  std::filesystem::path program() const { return test::bin_dir() / "duskledger-recorder"; }

  Database journal() const { return open_plain_connection(data / "recorder.sqlite3"); }

  std::string job_status(std::int64_t day) const {
    if (!std::filesystem::exists(data / "recorder.sqlite3")) return "";
    Database db = journal();
    auto row = db.query_one("SELECT status FROM replay_jobs WHERE day = ?", {day});
    return row ? row->text("status") : "";
  }
  std::int64_t count(const std::string& sql) const {
    Database db = journal();
    return db.query_one(sql)->integer("n");
  }

  bool wait_until(const std::function<bool()>& condition, double seconds = 30) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      pause_ms(25);
    }
    return condition();
  }

  // One day seen by the watch loop before and after its battle.
  void play_watched_day(BattleResult result = BattleResult::Victory) {
    sim->begin_day();
    pause_ms(200);
    sim->pre_battle();
    pause_ms(200);
    sim->post_battle(result);
    pause_ms(200);
  }

  long long runner_pid() const {
    return std::stoll(test::read_text(runner_pid_file));
  }
};

TEST_F(RecoveryTest, KilledReplayWorkersJobIsReplayedAgainByTheWatchLoopAndNeverTwiceAtOnce) {
  sim->start_showdown();
  BackgroundProgram watch(program(), watch_args(), slow_runner("2.0"));
  play_watched_day();
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "running" && std::filesystem::exists(runner_pid_file); }))
      << watch.out() << watch.err();
  const auto first = replay_worker_pids(watch.out());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(first[0]), SIGKILL), 0);

  // The runner the killed worker left behind still works on the job: a worker
  // started by hand meanwhile passes it over, and the watch loop starts none.
  const test::ProgramResult by_hand = test::run_worker(process_args());
  ASSERT_EQ(by_hand.exit_status, 0) << by_hand.err;
  EXPECT_EQ(parse_json(by_hand.out), Json::object({{"status", "idle"}, {"processed", 0}}));
  EXPECT_EQ(job_status(1), "running");
  EXPECT_EQ(replay_worker_pids(watch.out()).size(), 1u);

  // Once nothing of the killed worker is left, the watch loop replays the job again.
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; }, 40)) << watch.out() << watch.err();
  EXPECT_EQ(replay_worker_pids(watch.out()).size(), 2u);
  EXPECT_EQ(count("SELECT attempts AS n FROM replay_jobs WHERE day = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries WHERE day = 1"), 1);
  watch.send_signal(SIGKILL);
  watch.wait();
}

TEST_F(RecoveryTest, JobLeftRunningUnderAnEarlierWatchWorkerIsReplayedByTheNextOne) {
  sim->start_showdown();
  {
    BackgroundProgram watch(program(), watch_args(), slow_runner("5.0"));
    play_watched_day();
    ASSERT_TRUE(wait_until([&] { return job_status(1) == "running" && std::filesystem::exists(runner_pid_file); }))
        << watch.out() << watch.err();
    // The whole tree goes at once, as a crash or a forced logout would take it.
    watch.send_signal(SIGKILL);
    watch.wait();
    for (long long pid : replay_worker_pids(watch.out())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(runner_pid()), SIGKILL);
  }
  pause_ms(200);
  ASSERT_EQ(job_status(1), "running");

  BackgroundProgram next(program(), watch_args());
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; })) << next.out() << next.err();
  EXPECT_EQ(count("SELECT attempts AS n FROM replay_jobs WHERE day = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries WHERE day = 1"), 1);
  next.send_signal(SIGKILL);
  next.wait();
}

TEST_F(RecoveryTest, MissedPostBattleSaveAtTheEndOfARunStillGetsItsBattleSummary) {
  sim->start_showdown();
  auto watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  play_watched_day();
  sim->begin_day();
  pause_ms(200);
  sim->pre_battle();
  ASSERT_TRUE(wait_until([&] { return job_status(2) == "waiting-for-post-battle"; })) << watch->out();
  // The watch worker is down for the post-battle save and the end of the run.
  watch->send_signal(SIGKILL);
  watch->wait();
  sim->post_battle(BattleResult::Defeat);
  sim->end_run(RunOutcome::Lost);

  watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  ASSERT_TRUE(wait_until([&] {
    return job_status(1) == "complete" && job_status(2) == "complete";
  })) << watch->out() << watch->err();
  ASSERT_TRUE(wait_until([&] {
    Database db = journal();
    auto row = db.query_one("SELECT payload_json FROM events WHERE event_type = 'showdown_ended'");
    return row && parse_json(row->text("payload_json")).get("captureCompleteness") == Json("complete");
  }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries"), 2);
  watch->send_signal(SIGKILL);
  watch->wait();
}

TEST_F(RecoveryTest, RunThatEndedWhileTheWatchWorkerWasDownIsClosedWithTheNextOne) {
  sim->start_showdown();
  auto watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  play_watched_day();
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; })) << watch->out() << watch->err();
  // Run A ends and run B starts while the watch worker is down.
  watch->send_signal(SIGKILL);
  watch->wait();
  sim->end_run(RunOutcome::Lost);
  GameSim second(sim_options(6));
  second.start_showdown();

  watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) AS n FROM showdowns") == 2; }))
      << watch->out() << watch->err();
  second.begin_day();
  pause_ms(200);
  second.pre_battle();
  pause_ms(200);
  second.post_battle(BattleResult::Victory);
  pause_ms(200);
  second.end_run(RunOutcome::Won);

  // Both runs' records are in the terminal journal: both Showdowns are closed,
  // each printed once.
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) AS n FROM showdowns WHERE status = 'complete'") == 2;
  })) << watch->out() << watch->err();
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) AS n FROM events WHERE event_type = 'showdown_ended'") == 2;
  }));
  pause_ms(300);
  std::size_t terminal_lines = 0;
  for (const Json& line : json_lines(watch->out())) terminal_lines += line.get("terminalEventInserted") == Json(true);
  EXPECT_EQ(terminal_lines, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM health_events WHERE code = 'showdown-ended'"), 2);
  watch->send_signal(SIGKILL);
  watch->wait();
}

// --- making the journal -------------------------------------------------------

class JournalMakingTest : public RecoveryTest {
 protected:
  std::vector<std::string> status_args(const std::filesystem::path& data_dir) const {
    return test::worker_args({"status", "--data-dir", data_dir.string()});
  }
  // "absent", "empty" (a file without tables) or "complete" (tables and the four meta rows);
  // anything else is a journal that was left half made.
  static std::string journal_state(const std::filesystem::path& journal) {
    if (!std::filesystem::exists(journal)) return "absent";
    Database db = open_plain_connection(journal);
    const auto tables = db.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'")->integer("n");
    if (tables == 0) return "empty";
    if (table_columns(db, "recorder_meta").empty()) return "tables without recorder_meta";
    const auto meta = db.query_one("SELECT COUNT(*) AS n FROM recorder_meta")->integer("n");
    if (meta != 4 || table_columns(db, "upload_outbox").empty()) {
      return "half made: " + std::to_string(tables) + " tables, " + std::to_string(meta) + " meta rows";
    }
    return "complete";
  }
};

TEST_F(JournalMakingTest, FirstCommandKilledWhileMakingTheJournalLeavesNoneOrAWholeOne) {
  std::map<std::string, int> seen;
  for (int trial = 0; trial < 40; ++trial) {
    const std::filesystem::path data_dir = dir / ("data-" + std::to_string(trial));
    {
      BackgroundProgram first(program(), status_args(data_dir));
      pause_ms(trial % 40);
      first.send_signal(SIGKILL);
      first.wait();
    }
    const std::string state = journal_state(data_dir / "recorder.sqlite3");
    ++seen[state];
    EXPECT_TRUE(state == "absent" || state == "empty" || state == "complete") << trial << ": " << state;
    // Whatever was left, the next commands run, and no migration backup is taken.
    const test::ProgramResult next = test::run_program(program(), status_args(data_dir));
    EXPECT_EQ(next.exit_status, 0) << trial << ": " << next.err;
    EXPECT_EQ(journal_state(data_dir / "recorder.sqlite3"), "complete") << trial;
    EXPECT_FALSE(std::filesystem::exists(data_dir / "recovery")) << trial;
  }
  for (const auto& [state, n] : seen) std::cout << "after the kill: " << state << " x" << n << "\n";
}

TEST_F(JournalMakingTest, LeftoversOfAnInterruptedMakingCountAsNoJournal) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a file of 0 bytes", [](const std::filesystem::path& journal) { test::write_text(journal, ""); }},
      {"a write-ahead-log journal without tables",
       [](const std::filesystem::path& journal) {
         Database db = Database::open(journal);
         db.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (x); DROP TABLE t;");
       }},
      {"only the meta table, empty",
       [](const std::filesystem::path& journal) {
         Database db = Database::open(journal);
         db.execute_script("CREATE TABLE recorder_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
       }},
  };
  for (const Case& c : cases) {
    const std::filesystem::path data_dir = dir / c.name;
    std::filesystem::create_directories(data_dir);
    c.make(data_dir / "recorder.sqlite3");
    for (const char* tool : {"status", "migrate"}) {
      const test::ProgramResult run =
          std::string(tool) == "status"
              ? test::run_program(program(), status_args(data_dir))
              : test::run_program(test::bin_dir() / "migrate-showdown-v2", {"--data-dir", data_dir.string()});
      EXPECT_EQ(run.exit_status, 0) << c.name << ", " << tool << ": " << run.err;
    }
    EXPECT_EQ(journal_state(data_dir / "recorder.sqlite3"), "complete") << c.name;
    EXPECT_FALSE(std::filesystem::exists(data_dir / "recovery")) << c.name;
  }
}

TEST_F(JournalMakingTest, FourCommandsStartedAtOnceOnAFreshDataDirectoryAllSucceedWithoutABackup) {
  for (int trial = 0; trial < 15; ++trial) {
    const std::filesystem::path data_dir = dir / ("fresh-" + std::to_string(trial));
    std::vector<std::unique_ptr<BackgroundProgram>> commands;
    for (int i = 0; i < 4; ++i) commands.push_back(std::make_unique<BackgroundProgram>(program(), status_args(data_dir)));
    for (auto& command : commands) EXPECT_EQ(command->wait(30), 0) << trial << ": " << command->err();
    EXPECT_FALSE(std::filesystem::exists(data_dir / "recovery")) << trial;
    EXPECT_EQ(journal_state(data_dir / "recorder.sqlite3"), "complete") << trial;
  }
}

}  // namespace
}  // namespace dl
