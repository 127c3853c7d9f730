/*
 * Runs the real recorder's watch command against a simulated game and checks what it prints, how
 * it ends and what its journal holds. A test plays saves through the simulator and usually waits
 * for a matching JSON line before its next step, so that each save is captured before it is
 * replaced. Results are then read from the journal over a separate connection. Some tests depend
 * on the interval given to the loop: a short one for many passes, zero for no pause, and a long
 * one to catch the process while it sleeps.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "common/json.h"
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

// Works on standard output and on error output alike, since both carry one JSON object per line.
// Each comparison adds 1 or 0.
std::size_t count_status(const std::string& text, const char* status) {
  std::size_t n = 0;
  for (const Json& line : json_lines(text)) n += line.get("status") == Json(status);
  return n;
}

// Counts only lines where the member is true. A line that reports false, or has no such member,
// adds nothing.
std::size_t count_inserted_snapshots(const std::string& text) {
  std::size_t n = 0;
  for (const Json& line : json_lines(text)) n += line.get("snapshotInserted") == Json(true);
  return n;
}

class WatchTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path userdata = dir / "userdata";
  std::filesystem::path data = dir / "data";
  std::filesystem::path game = dir / "game";
  std::unique_ptr<GameSim> sim;

  void SetUp() override {
    test::write_stand_in_game(game);
    SimOptions options;
    options.userdata_dir = userdata;
    options.seed = 5;
    options.slate_days = 3;
    sim = std::make_unique<GameSim>(options);
  }

  // The interval is passed on as text, exactly as a user would type it. The replay folders are
  // created only when asked for; without them the loop starts no replay workers.
  std::vector<std::string> watch_args(const std::string& interval, bool with_replay_dirs) {
    std::vector<std::string> args{"watch",       "--userdata-dir", userdata.string(),
                                  "--data-dir",  data.string(),    "--game-dir",
                                  game.string(), "--interval",     interval};
    if (with_replay_dirs) {
      std::filesystem::create_directories(dir / "isolated");
      std::filesystem::create_directories(dir / "native");
      args.insert(args.end(), {"--isolated-game-dir", (dir / "isolated").string(),
                               "--native-lib-dir", (dir / "native").string()});
    }
    return test::worker_args(args);
  }

  std::filesystem::path program() const { return test::bin_dir() / "duskledger-recorder"; }

  Database journal() { return open_plain_connection(data / "recorder.sqlite3"); }
};

TEST_F(WatchTest, RecordsAShowdownPrintsLinesAndClosesItOnce) {
  sim->start_showdown();
  BackgroundProgram watch(program(), watch_args("0.05", false));
  // The first snapshot comes after the opening line, so once it has appeared, the output is sure
  // to hold the line checked next.
  ASSERT_TRUE(watch.wait_for_out([](const std::string& out) {
    return count_inserted_snapshots(out) >= 1;
  })) << watch.out()
      << watch.err();
  const std::vector<Json> first = json_lines(watch.out());
  ASSERT_FALSE(first.empty());
  const Json& watching = first.front();
  EXPECT_EQ(watching.get("status"), Json("watching"));
  EXPECT_EQ(watching.get("intervalSeconds"), Json(0.05));
  EXPECT_EQ(watching.get("database"), Json((data / "recorder.sqlite3").string()));
  EXPECT_TRUE(watching.contains("supportedSteamBuilds"));
  // Each line is canonical JSON.
  std::istringstream in(watch.out());
  std::string line;
  while (std::getline(in, line)) EXPECT_EQ(canonical_json(parse_json(line)), line);

  // Three days, each seen before and after its battle.
  std::size_t expected = 1;
  for (int day = 1; day <= 3; ++day) {
    // Each step writes one new save, and the wait for its snapshot comes before the next step, so
    // none is missed. One snapshot from the start and three for each of three days make 10.
    for (auto step : {0, 1, 2}) {
      if (step == 0) sim->begin_day();
      if (step == 1) sim->pre_battle();
      if (step == 2) sim->post_battle(BattleResult::Victory);
      ++expected;
      ASSERT_TRUE(watch.wait_for_out([&](const std::string& out) {
        return count_inserted_snapshots(out) >= expected;
      })) << "day "
          << day << " step " << step << "\n"
          << watch.out() << watch.err();
    }
  }
  // Passes over unchanged saves print nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Tested for equality after about six idle passes: an unchanged save that was stored again would
  // push the count above 10.
  EXPECT_EQ(count_inserted_snapshots(watch.out()), expected);

  sim->end_run(RunOutcome::Won);
  ASSERT_TRUE(watch.wait_for_out([](const std::string& out) {
    for (const Json& line : json_lines(out)) {
      if (line.get("terminalEventInserted") == Json(true)) return true;
    }
    return false;
  })) << watch.out()
      << watch.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several more terminal passes
  std::size_t terminal_lines = 0;
  // Counts lines that have the member at all, whatever its value, so a later pass that printed
  // false would be noticed too.
  for (const Json& l : json_lines(watch.out()))
    terminal_lines += l.contains("terminalEventInserted");
  EXPECT_EQ(terminal_lines, 1u);
  // No replay folders were given: no replay worker, even with ready jobs.
  EXPECT_EQ(count_status(watch.out(), "replay-worker-started"), 0u);
  // The only failures a healthy run may show: a pass that raced the game's
  // removal of the save pair at the end of the run.
  for (const Json& error : json_lines(watch.err())) {
    EXPECT_NE(error.get("error").as_string().find("No such file or directory"), std::string::npos)
        << error.get("error").as_string();
  }

  watch.send_signal(SIGINT);
  // A process ended by a signal is reported as minus the signal number, so SIGINT, number 2, gives
  // -2.
  const int exit_status = watch.wait();
  // Interrupted during a pass: status 0; during the pause: ended by the signal.
  EXPECT_TRUE(exit_status == 0 || (exit_status == -2 && watch.end_signal() == SIGINT))
      << exit_status;

  Database db = journal();
  EXPECT_EQ(db.query_one("SELECT status FROM showdowns")->text("status"), "complete");
  // One row for the whole process: the start is recorded once and not again with each pass.
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE code = 'recorder-started'")
                ->integer("n"),
            1);
  EXPECT_EQ(db.query_one("SELECT detail FROM health_events WHERE code = 'recorder-started'")
                ->text("detail"),
            "version=0.1.0-alpha.4;channel=alpha");
}

TEST_F(WatchTest, InterruptDuringAPassExitsZero) {
  sim->start_showdown();
  // With no pause at all, the interrupt lands inside a pass.
  BackgroundProgram watch(program(), watch_args("0", false));
  ASSERT_TRUE(watch.wait_for_out(
      [](const std::string& out) { return count_inserted_snapshots(out) >= 1; }));
  watch.send_signal(SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.err();
}

TEST_F(WatchTest, InterruptDuringThePauseEndsTheProcessAsInterrupted) {
  sim->start_showdown();
  // After the first pass the loop sleeps for 30 s, so the interrupt sent about 300 ms later falls
  // into the pause.
  BackgroundProgram watch(program(), watch_args("30", false));
  ASSERT_TRUE(watch.wait_for_out(
      [](const std::string& out) { return count_inserted_snapshots(out) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  watch.send_signal(SIGINT);
  // The process must really die from the signal and not exit with a status of its own, so that
  // whoever started it can tell that it was interrupted.
  EXPECT_EQ(watch.wait(), -2);
  EXPECT_EQ(watch.end_signal(), SIGINT);
}

TEST_F(WatchTest, FailedPassesAreRecordedPerPassAndStartNoWorker) {
  sim->start_showdown();
  sim->begin_day();
  sim->pre_battle();
  sim->post_battle(BattleResult::Victory);
  // The save itself is fine, but its backup is missing. The pair cannot be read as a whole, so
  // each pass fails.
  sim->write_malformed_pair(game_sim::Malformation::MissingBackup);
  // The replay folders are given on purpose, so that the missing worker is due to the failed
  // passes and not to missing folders.
  BackgroundProgram watch(program(), watch_args("0.05", true));
  // The condition ignores the output it is handed and reads the error output instead, where failed
  // passes are reported.
  ASSERT_TRUE(watch.wait_for_out([&](const std::string&) {
    return count_status(watch.err(), "error") >= 3;
  })) << watch.err();
  watch.send_signal(SIGKILL);
  watch.wait();
  const auto errors = json_lines(watch.err());
  ASSERT_FALSE(errors.empty());
  const std::string expected_start = "RuntimeError: Could not read a stable run_save.bak.json";
  EXPECT_TRUE(errors.front().get("error").as_string().starts_with(expected_start))
      << errors.front().get("error").as_string();
  EXPECT_EQ(count_status(watch.out(), "replay-worker-started"), 0u);
  Database db = journal();
  const auto failed = db.query("SELECT detail FROM health_events WHERE code = 'capture-failed'");
  EXPECT_GE(failed.size(), 3u);
  // The journal row starts with the same message as the printed error line, so either can be used
  // to find the cause.
  EXPECT_TRUE(failed.front().text("detail").starts_with(expected_start));
}

TEST_F(WatchTest, StartsOneReplayWorkerAtATimeForReadyJobs) {
  sim->start_showdown();
  // Two battles fought before the watcher starts: the first pass sees day 2's
  // post-battle save and makes both jobs ready.
  BackgroundProgram watch(program(), watch_args("0.05", true),
                          {{"DL_STAND_IN_RUNNER_SLEEP_SECONDS", "1.5"}});
  ASSERT_TRUE(watch.wait_for_out(
      [](const std::string& out) { return count_inserted_snapshots(out) >= 1; }));
  // The days are played while the watcher runs. Each pause of 200 ms covers several passes at 0.05
  // s, so the saves before and after each battle are captured.
  for (int day = 1; day <= 2; ++day) {
    sim->begin_day();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim->pre_battle();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim->post_battle(BattleResult::Victory);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(watch.wait_for_out([](const std::string& out) {
    return count_status(out, "replay-worker-started") >= 1;
  })) << watch.out()
      << watch.err();
  // The first worker runs the slow runner twice (3 s): no second worker meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // One second is less than a single run of the slow runner at 1.5 s, so the first worker is still
  // busy when this is checked.
  EXPECT_EQ(count_status(watch.out(), "replay-worker-started"), 1u);
  // Once it has exited, the next ready job gets its own worker.
  ASSERT_TRUE(watch.wait_for_out(
      [](const std::string& out) { return count_status(out, "replay-worker-started") >= 2; }, 30))
      << watch.out() << watch.err();
  for (const Json& line : json_lines(watch.out())) {
    if (line.get("status") == Json("replay-worker-started")) {
      EXPECT_GT(line.get("pid").as_int64(), 0);
      // Exactly two members, status and pid, so a member added to this line fails the test.
      EXPECT_EQ(line.size(), 2u);
    }
  }
  // Polls the journal and not the output. Both summaries must be there before the kill, since the
  // workers are what write them.
  ASSERT_TRUE(watch.wait_for_out(
      [&](const std::string&) {
        Database db = journal();
        return db.query_one("SELECT COUNT(*) AS n FROM battle_summaries")->integer("n") == 2;
      },
      30));
  watch.send_signal(SIGKILL);
  watch.wait();
}

TEST_F(WatchTest, UnsupportedBuildStopsBeforeHashingAndChangedFilesFail) {
  sim->start_showdown();
  auto args = watch_args("0.05", false);
  // Added to arguments that are otherwise valid, so the build number is the one reason to refuse.
  // The command then ends by itself and needs no signal.
  args.insert(args.end(), {"--steam-build", "1"});
  auto result = test::run_program(program(), args);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Steam build 1 is not supported by DuskLedger Recorder 0.1.0-alpha.4\n");

  // Replaces the content of the pack that SetUp wrote. This comes after the first run, which
  // needed the game folder intact.
  test::write_text(game / "quorvel_showdown.pck", "changed");
  result = test::run_program(program(), watch_args("0.05", false));
  EXPECT_EQ(result.exit_status, 1);
  // Only part of the message is compared here, while the refused build above is compared as the
  // whole error output.
  EXPECT_NE(result.err.find("RuntimeError: Unsupported or changed game pack"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace dl
