// Recovery with the real processes: replay workers killed mid-run, a watch
// worker that was down while the game moved on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl {
namespace {

using test::json_lines;

using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::RunOutcome;
using game_sim::SimOptions;
using test::BackgroundProgram;
using test::ScratchDir;

// Process ids come back in the order the watch loop printed them, so the first entry is the first
// worker started. The tests also use the length of the list as the number of workers started so
// far.
std::vector<long long> replay_worker_pids(const std::string& out) {
  std::vector<long long> pids;
  for (const Json& line : json_lines(out)) {
    if (line.get("status") == Json("replay-worker-started"))
      pids.push_back(line.get("pid").as_int64());
  }
  return pids;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class RecoveryTest : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are built from it while the fixture is
  // constructed, and members are initialised in declaration order. It is also destroyed last,
  // after the simulator.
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

  // Every simulator made from these options writes under the same userdata folder. Only the seed
  // differs, which is how one test puts a second run (seed 6) after the default one (seed 5).
  SimOptions sim_options(std::uint64_t seed) const {
    SimOptions options;
    options.userdata_dir = userdata;
    options.seed = seed;
    options.slate_days = 3;
    return options;
  }

  // With an interval of 0.05 s the loop makes several passes within each 200 ms pause of
  // play_watched_day. Without the two replay folders the loop captures saves but starts no replay
  // worker.
  std::vector<std::string> watch_args(bool with_replay_dirs = true) const {
    std::vector<std::string> args{"watch",       "--userdata-dir", userdata.string(),
                                  "--data-dir",  data.string(),    "--game-dir",
                                  game.string(), "--interval",     "0.05"};
    if (with_replay_dirs) {
      args.insert(args.end(), {"--isolated-game-dir", (dir / "isolated").string(),
                               "--native-lib-dir", (dir / "native").string()});
    }
    return test::worker_args(args);
  }
  // Names the same data, isolated and native folders as watch_args, so a worker started by hand
  // works from the same job table as the workers of the watch loop.
  std::vector<std::string> process_args() const {
    return {"process",
            "--data-dir",
            data.string(),
            "--isolated-game-dir",
            (dir / "isolated").string(),
            "--native-lib-dir",
            (dir / "native").string()};
  }
  // A runner that takes `seconds` per run and leaves its process id behind.
  std::map<std::string, std::string> slow_runner(const std::string& seconds) const {
    // These variables are handed to the watch program and take effect two processes further down,
    // in the runner that its replay worker starts.
    return {{"DL_STAND_IN_RUNNER_SLEEP_SECONDS", seconds},
            {"DL_STAND_IN_RUNNER_PID_FILE", runner_pid_file.string()}};
  }

  std::filesystem::path program() const { return test::bin_dir() / "duskledger-recorder"; }

  // Opens a new connection for each call, so a query sees what the recorder processes have
  // committed up to then.
  Database journal() const { return open_plain_connection(data / "recorder.sqlite3"); }

  // Gives an empty string both when there is no journal file and when the day has no job, so polls
  // can compare it with a status from the very start. The lookup is by day alone, so it is meant
  // for journals that hold one Showdown.
  std::string job_status(std::int64_t day) const {
    if (!std::filesystem::exists(data / "recorder.sqlite3")) return "";
    Database db = journal();
    auto row = db.query_one("SELECT status FROM replay_jobs WHERE day = ?", {day});
    return row ? row->text("status") : "";
  }
  // The query must yield a row with an integer column named n, because the result is used without
  // a check. COUNT(*) gives a row even over no matches; the attempts queries rely on the job row
  // being there already.
  std::int64_t count(const std::string& sql) const {
    Database db = journal();
    return db.query_one(sql)->integer("n");
  }

  // Polls the condition; a journal that is still being made reads as not yet.
  // The limit only bounds a failing test: two replays of two days each under
  // the sanitizers on a busy machine took more than 30 s.
  bool wait_until(const std::function<bool()>& condition, double seconds = 120) const {
    const auto holds = [&] {
      // Only a Failure counts as not yet, for example a query on a table that the recorder has
      // still to create. Any other exception leaves the wait and fails the test.
      try {
        return condition();
      } catch (const Failure&) {
        return false;
      }
    };
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      pause_ms(25);
    }
    // One last look after the deadline, so a condition that came true during the final 25 ms sleep
    // still counts.
    return holds();
  }

  // One day seen by the watch loop before and after its battle.
  void play_watched_day(BattleResult result = BattleResult::Victory) {
    // The pauses give the watch loop time to capture each save before the next one replaces it.
    // Without them a pass could miss the state before the battle, and the day's job would take
    // another path than the tests expect.
    sim->begin_day();
    pause_ms(200);
    sim->pre_battle();
    pause_ms(200);
    sim->post_battle(result);
    pause_ms(200);
  }

  long long runner_pid() const { return std::stoll(test::read_text(runner_pid_file)); }
};

TEST_F(RecoveryTest, KilledReplayWorkersJobIsReplayedAgainByTheWatchLoopAndNeverTwiceAtOnce) {
  sim->start_showdown();
  BackgroundProgram watch(program(), watch_args(), slow_runner("2.0"));
  play_watched_day();
  // Both conditions are needed before the kill: the status shows that a worker has claimed the
  // job, and the pid file shows that its runner has started. A kill before that would leave no
  // runner behind.
  ASSERT_TRUE(wait_until([&] {
    return job_status(1) == "running" && std::filesystem::exists(runner_pid_file);
  })) << watch.out()
      << watch.err();
  const auto first = replay_worker_pids(watch.out());
  ASSERT_EQ(first.size(), 1u);
  // Only the worker is killed, not its runner. SIGKILL cannot be handled, so the worker has no
  // chance to reset the job, and its row stays at running.
  ASSERT_EQ(::kill(static_cast<pid_t>(first[0]), SIGKILL), 0);

  // The runner the killed worker left behind still works on the job: a worker
  // started by hand meanwhile passes it over, and the watch loop starts none.
  const test::ProgramResult by_hand = test::run_worker(process_args());
  ASSERT_EQ(by_hand.exit_status, 0) << by_hand.err;
  // Idle with nothing processed means that the worker saw the running job and did not claim it.
  // This has to happen while the runner is still in its 2 s sleep.
  EXPECT_EQ(parse_json(by_hand.out), Json::object({{"status", "idle"}, {"processed", 0}}));
  EXPECT_EQ(job_status(1), "running");
  EXPECT_EQ(replay_worker_pids(watch.out()).size(), 1u);

  // Once nothing of the killed worker is left, the watch loop replays the job again.
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; }, 40))
      << watch.out() << watch.err();
  // Exactly two starts: the killed worker and the one that finished the job. A third would mean
  // that the loop had started a worker while the job was still held.
  EXPECT_EQ(replay_worker_pids(watch.out()).size(), 2u);
  // The killed try counts as an attempt too, so one kill and one success make 2, while the day
  // still ends with a single battle summary.
  EXPECT_EQ(count("SELECT attempts AS n FROM replay_jobs WHERE day = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries WHERE day = 1"), 1);
  // The watch loop does not end by itself, so the test ends it. The wait then makes sure that it
  // is gone before the scratch directory is cleaned up.
  watch.send_signal(SIGKILL);
  watch.wait();
}

TEST_F(RecoveryTest, JobLeftRunningUnderAnEarlierWatchWorkerIsReplayedByTheNextOne) {
  sim->start_showdown();
  {
    // The 5 s sleep leaves time to kill the whole tree while the runner is still at work. With a
    // short run the job could be complete before the last kill, and nothing would be left to
    // recover.
    BackgroundProgram watch(program(), watch_args(), slow_runner("5.0"));
    play_watched_day();
    ASSERT_TRUE(wait_until([&] {
      return job_status(1) == "running" && std::filesystem::exists(runner_pid_file);
    })) << watch.out()
        << watch.err();
    // The whole tree goes at once, as a crash or a forced logout would take it.
    watch.send_signal(SIGKILL);
    watch.wait();
    // The watch loop is already dead at this point, so it cannot start a replacement for the
    // worker killed here. Its output can still be read after the wait and supplies the worker
    // pids; the runner's pid comes from its file.
    for (long long pid : replay_worker_pids(watch.out())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(runner_pid()), SIGKILL);
  }
  // The worker and the runner are not children of the test, so it cannot wait for them. The pause
  // gives the system time to take them down after the signals.
  pause_ms(200);
  // Shows that the job really was left unfinished. If it had completed before the kill, the rest
  // of the test would pass without any recovery.
  ASSERT_EQ(job_status(1), "running");

  // Started without the slow-runner variables, since this replay need not be caught halfway.
  BackgroundProgram next(program(), watch_args());
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; })) << next.out() << next.err();
  EXPECT_EQ(count("SELECT attempts AS n FROM replay_jobs WHERE day = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries WHERE day = 1"), 1);
  next.send_signal(SIGKILL);
  next.wait();
}

// Day 2 is seen before its battle, but no pass sees its post-battle save: the worker is dead from
// before that save until after the run has ended. The next worker must still finish the waiting
// job and close the run as completely captured.
TEST_F(RecoveryTest, MissedPostBattleSaveAtTheEndOfARunStillGetsItsBattleSummary) {
  sim->start_showdown();
  // Held by pointer so that a second watch process can take the place of the first in the same
  // variable.
  auto watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  play_watched_day();
  sim->begin_day();
  pause_ms(200);
  sim->pre_battle();
  // This status proves that day 2's pre-battle save is in the journal. A kill before that would
  // leave no waiting job to finish.
  ASSERT_TRUE(wait_until([&] { return job_status(2) == "waiting-for-post-battle"; }))
      << watch->out();
  // The watch worker is down for the post-battle save and the end of the run.
  watch->send_signal(SIGKILL);
  // The old worker must be gone before the simulator writes again, or it might still capture the
  // save it is supposed to miss.
  watch->wait();
  sim->post_battle(BattleResult::Defeat);
  sim->end_run(RunOutcome::Lost);

  watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  // Day 1 may have been replayed before the kill or may still be open; the condition holds for
  // both once the new worker has caught up.
  ASSERT_TRUE(wait_until([&] {
    return job_status(1) == "complete" && job_status(2) == "complete";
  })) << watch->out()
      << watch->err();
  // Polls the content of the event and not just its presence. A missing row and a row with another
  // captureCompleteness both count as not yet.
  ASSERT_TRUE(wait_until([&] {
    Database db = journal();
    auto row = db.query_one("SELECT payload_json FROM events WHERE event_type = 'showdown_ended'");
    return row &&
           parse_json(row->text("payload_json")).get("captureCompleteness") == Json("complete");
  }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM battle_summaries"), 2);
  watch->send_signal(SIGKILL);
  watch->wait();
}

TEST_F(RecoveryTest, RunThatEndedWhileTheWatchWorkerWasDownIsClosedWithTheNextOne) {
  sim->start_showdown();
  auto watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  play_watched_day();
  // Day 1 is finished before the kill, so the only thing still open for run A is its closing.
  ASSERT_TRUE(wait_until([&] { return job_status(1) == "complete"; }))
      << watch->out() << watch->err();
  // Run A ends and run B starts while the watch worker is down.
  watch->send_signal(SIGKILL);
  watch->wait();
  sim->end_run(RunOutcome::Lost);
  // Run B uses the same userdata folder, so by the time a worker looks again, the current save
  // belongs to another run than the one still open in the journal.
  GameSim second(sim_options(6));
  second.start_showdown();

  watch = std::make_unique<BackgroundProgram>(program(), watch_args());
  // Waits until the new worker has recorded run B beside run A. Only then is day 1 of run B
  // played, so its saves are seen one by one.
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
  })) << watch->out()
      << watch->err();
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) AS n FROM events WHERE event_type = 'showdown_ended'") == 2;
  }));
  // Time for several more passes, so that a terminal event printed a second time would show up in
  // the count below.
  pause_ms(300);
  std::size_t terminal_lines = 0;
  // Reads the second watch process only, as the first one's output went with its object. Run A
  // ended after the first process had died, so both closing lines belong here.
  for (const Json& line : json_lines(watch->out()))
    terminal_lines += line.get("terminalEventInserted") == Json(true);
  EXPECT_EQ(terminal_lines, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM health_events WHERE code = 'showdown-ended'"), 2);
  watch->send_signal(SIGKILL);
  watch->wait();
}

// --- making the journal -------------------------------------------------------

class JournalMakingTest : public RecoveryTest {
 protected:
  // Takes the data directory as an argument because these tests use a fresh one for each trial or
  // case instead of the fixture's own.
  std::vector<std::string> status_args(const std::filesystem::path& data_dir) const {
    return test::worker_args({"status", "--data-dir", data_dir.string()});
  }
  // "absent", "empty" (a file without tables) or "complete" (tables and the four meta rows);
  // anything else is a journal that was left half made.
  static std::string journal_state(const std::filesystem::path& journal) {
    if (!std::filesystem::exists(journal)) return "absent";
    Database db = open_plain_connection(journal);
    // SQLite opens a file of 0 bytes as a database without tables, so such a file is reported as
    // empty and not as an error.
    const auto tables =
        db.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'")->integer("n");
    if (tables == 0) return "empty";
    // Has to come before the row count below, which would fail on a journal without this table.
    if (table_columns(db, "recorder_meta").empty()) return "tables without recorder_meta";
    const auto meta = db.query_one("SELECT COUNT(*) AS n FROM recorder_meta")->integer("n");
    // The upload_outbox table stands for the rest of the schema. A journal with just an empty
    // recorder_meta table gives "half made: 1 tables, 0 meta rows".
    if (meta != 4 || table_columns(db, "upload_outbox").empty()) {
      return "half made: " + std::to_string(tables) + " tables, " + std::to_string(meta) +
             " meta rows";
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
      // The delay grows with the trial, from 0 ms in the first to 39 ms in the last, so the kills
      // fall at different points of the program's start and of the making of the journal.
      pause_ms(trial % 40);
      first.send_signal(SIGKILL);
      // The process must be gone before the journal is inspected, or the state could change
      // between the look and the check.
      first.wait();
    }
    const std::string state = journal_state(data_dir / "recorder.sqlite3");
    ++seen[state];
    EXPECT_TRUE(state == "absent" || state == "empty" || state == "complete")
        << trial << ": " << state;
    // Whatever was left, the next commands run, and no migration backup is taken.
    const test::ProgramResult next = test::run_program(program(), status_args(data_dir));
    EXPECT_EQ(next.exit_status, 0) << trial << ": " << next.err;
    EXPECT_EQ(journal_state(data_dir / "recorder.sqlite3"), "complete") << trial;
    // A recovery folder here would mean that the next command took the leftover for an older
    // journal and backed it up before migrating it.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "recovery")) << trial;
  }
  // How often each state occurs depends on the speed of the machine, so it is printed and not
  // checked. The output shows whether the delays hit the interesting moments at all.
  for (const auto& [state, n] : seen) std::cout << "after the kill: " << state << " x" << n << "\n";
}

TEST_F(JournalMakingTest, LeftoversOfAnInterruptedMakingCountAsNoJournal) {
  struct Case {
    const char* name;
    // Gets the full path of the journal to create; the loop below has already made its directory.
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a file of 0 bytes",
       [](const std::filesystem::path& journal) { test::write_text(journal, ""); }},
      {"a write-ahead-log journal without tables",
       [](const std::filesystem::path& journal) {
         // The table is created and dropped so that SQLite really writes the file. What remains is
         // a database with a header and write-ahead-log mode but no tables, unlike the file of 0
         // bytes above.
         Database db = Database::open(journal);
         db.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (x); DROP TABLE t;");
       }},
      {"only the meta table, empty",
       [](const std::filesystem::path& journal) {
         Database db = Database::open(journal);
         db.execute_script(
             "CREATE TABLE recorder_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
       }},
  };
  for (const Case& c : cases) {
    // The case name doubles as the directory name, so names must differ and must be valid as file
    // names.
    const std::filesystem::path data_dir = dir / c.name;
    std::filesystem::create_directories(data_dir);
    c.make(data_dir / "recorder.sqlite3");
    for (const char* tool : {"status", "migrate"}) {
      // Both tools run on the same directory, status first. Status therefore meets the leftover,
      // and the migration tool meets the journal that status has made from it; neither may take a
      // backup.
      const test::ProgramResult run =
          std::string(tool) == "status" ? test::run_program(program(), status_args(data_dir))
                                        : test::run_program(test::bin_dir() / "migrate-showdown-v2",
                                                            {"--data-dir", data_dir.string()});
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
    // All four are started before any is waited for, so that they overlap and compete to make the
    // same journal.
    for (int i = 0; i < 4; ++i)
      commands.push_back(std::make_unique<BackgroundProgram>(program(), status_args(data_dir)));
    // The limit of 30 s turns commands that block each other into a failure instead of a test that
    // hangs.
    for (auto& command : commands)
      EXPECT_EQ(command->wait(30), 0) << trial << ": " << command->err();
    // A backup would mean that one command had seen the journal of another half made and treated
    // it as an old one to migrate.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "recovery")) << trial;
    EXPECT_EQ(journal_state(data_dir / "recorder.sqlite3"), "complete") << trial;
  }
}

// --- input the game (or anyone) controls --------------------------------------

class HostileInputTest : public RecoveryTest {
 protected:
  std::vector<std::string> observe_args() const {
    return test::worker_args({"observe", "--userdata-dir", userdata.string(), "--data-dir",
                              data.string(), "--game-dir", game.string()});
  }
  std::vector<std::string> finalize_args() const {
    return test::worker_args(
        {"finalize", "--userdata-dir", userdata.string(), "--data-dir", data.string()});
  }
  // Runs a command that must end by itself within the limit; returns its exit status and error
  // text.
  std::pair<int, std::string> run_bounded(const std::vector<std::string>& args,
                                          double seconds = 15) {
    // Run in the background because its wait takes a time limit. A command stuck on a FIFO or an
    // endless file would otherwise hold up the whole test program.
    BackgroundProgram run(program(), args);
    const int status = run.wait(seconds);
    return {status, run.err()};
  }
  // Reduces error output to its final message, whatever was printed before it: "a\nb\n" gives "b",
  // and a text of one line is returned whole.
  static std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
  }
};

TEST_F(HostileInputTest, OnlyRegularSaveFilesOfBoundedSizeAreRead) {
  sim->start_showdown();
  const std::filesystem::path save = sim->save_path();
  struct Case {
    const char* name;
    // Returns nothing because ASSERT macros need a void function. A failed ASSERT inside leaves
    // the lambda, not the test.
    std::function<void()> make;
    std::string error;
  };
  // Each case would hurt a plain read in its own way: opening a FIFO without a writer blocks,
  // /dev/zero has no end, and the third file is regular but too large.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(save.c_str(), 0600), 0); },
       "RuntimeError: Could not read a stable run_save.json: run_save.json is not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", save); },
       "RuntimeError: Could not read a stable run_save.json: run_save.json is not a regular file"},
      {"a save of 5 MB",
       [&] {
         Json document = sim->save_json();
         JsonArray padding;
         // Each element takes seven digits and a separator, so the padding alone is about 700000 *
         // 8 = 5600000 bytes, above the limit of 4194304.
         for (int i = 0; i < 700000; ++i) padding.push_back(Json(1234567));
         document.set("padding", Json(std::move(padding)));
         test::write_text(save, canonical_json(document));
       },
       "RuntimeError: Could not read a stable run_save.json: run_save.json is larger than 4194304 "
       "bytes"},
  };
  for (const Case& c : cases) {
    // Both mkfifo and create_symlink fail on an existing path. The removal also takes away the
    // link from the second case, through which the third would otherwise write to /dev/zero.
    // Removing a link leaves its target alone.
    std::filesystem::remove(save);
    c.make();
    const auto [status, err] = run_bounded(observe_args());
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(last_line(err), c.error) << c.name;
  }
  // The watch loop goes on past such a save, one failure row per pass.
  std::filesystem::remove(save);
  ASSERT_EQ(::mkfifo(save.c_str(), 0600), 0);
  BackgroundProgram watch(program(), watch_args(false));
  // Two failure rows are enough to show that the loop made another pass after the first failure.
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(data / "recorder.sqlite3") &&
           count("SELECT COUNT(*) AS n FROM health_events WHERE code = 'capture-failed'") >= 2;
  })) << watch.err();
  watch.send_signal(SIGKILL);
  watch.wait();
}

TEST_F(HostileInputTest, DaysBeyondTheBoundAreRefusedWithoutWork) {
  sim->start_showdown();
  // A valid pass first, so that the Showdown is in the journal and the checks below can show that
  // the refused saves left it unchanged.
  ASSERT_EQ(run_bounded(observe_args()).first, 0);
  // The first day past the bound of 1000, and the largest 64-bit value, which would overflow if
  // anything added one to it.
  for (const long long day : {1001LL, 9223372036854775807LL}) {
    Json current = sim->save_json();
    current.set("round", Json(day));
    // The sequence moves on by one as with an ordinary new save, which leaves the day as the thing
    // to refuse.
    current.set("save_seq", Json(static_cast<long long>(sim->state().save_seq + 1)));
    sim->write_pair(current, sim->save_json());
    const auto [status, err] = run_bounded(observe_args());
    EXPECT_EQ(status, 1) << day;
    EXPECT_EQ(last_line(err), "ValueError: Save has invalid day or save sequence") << day;
  }
  EXPECT_EQ(count("SELECT latest_day AS n FROM showdowns"), 0);

  // A terminal record far beyond any run: a clear failure, no gap events, and
  // the watch loop's terminal passes stay cheap.
  sim->end_run(RunOutcome::Lost);
  for (const long long day : {100000LL, 9223372036854775807LL}) {
    Json record = sim->terminal_record(RunOutcome::Lost);
    record.set("round", Json(day));
    sim->write_terminal_journal(Json::object({{"records", Json(JsonArray{record})}}));
    // The short limit is part of the check: work done for each day up to the largest 64-bit value
    // would not end within 10 s.
    const auto [status, err] = run_bounded(finalize_args(), 10);
    EXPECT_EQ(status, 1) << day;
    EXPECT_EQ(last_line(err), "ValueError: Terminal record's final day " + std::to_string(day) +
                                  " is beyond the last day a Showdown can reach (1000)");
  }
  // The record is refused before anything is written: no gap events for the days in between and no
  // closing event. The Showdown stays open.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) AS n FROM events WHERE event_type IN ('capture_gap', 'showdown_ended')"),
      0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM showdowns WHERE status = 'capturing'"), 1);
}

TEST_F(HostileInputTest, BrokenAccountFolderIsSkippedAndTheValidSaveCaptured) {
  sim->start_showdown();
  const std::filesystem::path broken = userdata / "accounts" / "zz-broken";
  // The folder lies beside the simulator's own account, so the search for saves meets a broken and
  // a valid candidate in the same pass.
  std::filesystem::create_directories(broken);
  // A link to itself: every look at it ends in a link loop.
  std::filesystem::create_symlink(broken / "run_save.json", broken / "run_save.json");

  const auto [status, err] = run_bounded(observe_args());
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM snapshots"), 1);
  Database db = journal();
  const auto row =
      db.query_one("SELECT severity, detail FROM health_events WHERE code = 'save-file-skipped'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text("severity"), "error");
  // Error number 40 is ELOOP on Linux, the error for too many levels of symbolic links.
  EXPECT_NE(row->text("detail").find("OSError: [Errno 40]"), std::string::npos)
      << row->text("detail");
  EXPECT_NE(row->text("detail").find("zz-broken"), std::string::npos) << row->text("detail");
}

TEST_F(HostileInputTest, IntegerOf400DigitsTravelsIntoTheSnapshotWithEveryDigit) {
  sim->start_showdown();
  // One 9, 398 zeros and a final 1 make 400 digits. The value is far beyond the range of a double,
  // and the last digit would expose any rounding on the way.
  const std::string digits = "9" + std::string(398, '0') + "1";
  Json current = sim->save_json();
  current.set("gold", Json::integer_from_text(digits));
  sim->write_pair(current, current);
  const auto [status, err] = run_bounded(observe_args());
  ASSERT_EQ(status, 0) << err;
  Database db = journal();
  const std::string payload =
      db.query_one("SELECT payload_json FROM snapshots")->text("payload_json");
  // The comma after the digits makes sure that the number ends there, with no fraction or exponent
  // behind it.
  EXPECT_NE(payload.find("\"gold\":" + digits + ","), std::string::npos);
  EXPECT_EQ(parse_json(payload).get("gold").as_integer().text(), digits);
}

// --- configuration --------------------------------------------------------------

// A copy of the recorder with its own version configuration beside it.
class OtherConfigurationTest : public RecoveryTest {
 protected:
  std::filesystem::path install = dir / "install";

  // Copies the program and its two configuration files into one folder and replaces a single
  // top-level member of the version configuration. Call it once per test, because copy_file fails
  // when the target exists.
  void install_with(const std::string& member, const Json& value) {
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(program(), install / "duskledger-recorder");
    std::filesystem::copy_file(test::bin_dir() / "update-manifest.json",
                               install / "update-manifest.json");
    Json config = load_json_file(test::bin_dir() / "recorder-version.json");
    config.set(member, value);
    test::write_text(install / "recorder-version.json", indented_json(config));
  }
  test::ProgramResult status() const {
    return test::run_program(install / "duskledger-recorder",
                             test::worker_args({"status", "--data-dir", data.string()}));
  }
};

TEST_F(OtherConfigurationTest, SchemaVersionOtherThanTheBuildsIsRefusedBeforeAnyMigration) {
  // A journal of this build, current in every way.
  ASSERT_EQ(test::run_worker({"status", "--data-dir", data.string()}).exit_status, 0);
  // The build writes schema version 3, so 4 is a configuration that does not belong to it, while
  // the journal itself is in order.
  install_with("dataSchemaVersion", Json(4));
  // Repeated so that anything a refused start left behind, such as a backup, would have the chance
  // to build up or change a later result.
  for (int run = 0; run < 5; ++run) {
    const test::ProgramResult result = status();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(
        result.err,
        "RuntimeError: Recorder version configuration has dataSchemaVersion 4, but this build "
        "writes 3\n");
  }
  EXPECT_FALSE(std::filesystem::exists(data / "recovery"));
  Database db = journal();
  EXPECT_EQ(
      db.query_one("SELECT value FROM recorder_meta WHERE key = 'schema_version'")->text("value"),
      "3");
}

TEST_F(OtherConfigurationTest, SteamBuildThatDoesNotFitIsRefused) {
  Json builds =
      load_json_file(test::bin_dir() / "recorder-version.json").get("supportedSteamBuilds");
  Json first = builds.as_array().front();
  // 1e30 is a whole number but far above the 64-bit maximum of about 9.2e18, so it must be refused
  // rather than cut down to some other build number.
  first.set("steamBuild", Json(1e30));
  // The altered entry is the whole list, so no valid build remains beside it.
  install_with("supportedSteamBuilds", Json(JsonArray{first}));
  const test::ProgramResult result = status();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "ValueError: invalid integer value for steamBuild\n");
}

}  // namespace
}  // namespace dl
