// The watch worker's life as the player lives it on Linux: one window process
// discovers the game in the Steam folder, starts recording and is closed; the
// game (game_sim, writing into its Proton prefix) plays a battle, so the
// worker records it and starts a replay worker, whose replay runner is still
// busy; a window opened later finds the worker through the pid file and stops
// it, and with it every process it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "common/json.h"
#include "desktop_app/watcher_control.h"
#include "tests/desktop_app/fake_home.h"
#include "tests/desktop_app/process_tree.h"
#include "tools/game_sim/game_sim.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;
using game_sim::BattleResult;

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

bool is_runner(const test::SeenProcess& process) {
  return !process.arguments.empty() && process.arguments[0].ends_with("run_battle_recap_replay");
}

bool is_replay_worker(const test::SeenProcess& process) {
  return process.arguments.size() >= 3 && process.arguments[1] == "--worker" &&
         process.arguments[2] == "process";
}

class WatcherEndToEnd : public ::testing::Test {
 protected:
  test::FakeHome fake;
  fs::path bin = fs::canonical(test::bin_dir());
  fs::path library = fake.steam();
  fs::path data = fake.scratch / "xdg" / "DuskLedger" / "Recorder";
  // The window's environment: Linux without the Windows variables.
  std::map<std::string, std::string> env{{"HOME", fake.home.string()},
                                         {"LOCALAPPDATA", ""},
                                         {"APPDATA", ""},
                                         {"XDG_DATA_HOME", (fake.scratch / "xdg").string()},
                                         {"DL_STAND_IN_RUNNER_SLEEP_SECONDS", "60"}};
  std::unique_ptr<game_sim::GameSim> sim;

  void SetUp() override {
    game_sim::SteamLibraryOptions options;
    options.with_proton_prefix = true;
    game_sim::write_steam_library(library, options);
    game_sim::SimOptions sim_options;
    sim_options.userdata_dir = game_sim::proton_userdata(library);
    sim_options.seed = 11;
    sim = std::make_unique<game_sim::GameSim>(sim_options);
  }

  void TearDown() override {
    for (const auto& process : test::processes_mentioning(data.string())) {
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
    }
  }

  test::ProgramResult window(const std::string& command) {
    return test::run_program(bin / "desktop_watcher_probe", {command, bin.string()}, env);
  }

  std::string log() const { return test::read_text(watcher_log_path(data)); }

  // Waits until the worker has stored `count` snapshots in all.
  void wait_for_snapshots(std::size_t count) {
    ASSERT_TRUE(test::wait_until([&] {
      return count_lines_with(log(), "\"snapshotInserted\":true") >= count;
    })) << log()
        << test::read_text(watcher_error_log_path(data));
  }
};

TEST_F(WatcherEndToEnd, ALaterWindowStopsTheWorkerAndEveryProcessItStarted) {
  sim->start_showdown();

  // The first window starts recording and exits.
  const test::ProgramResult started = window("start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const ProcessId pid = std::stoll(started.out);
  ASSERT_EQ(test::read_text(data / "watcher.pid"), std::to_string(pid));
  wait_for_snapshots(1);

  // One day with a battle: the worker records it and starts a replay worker.
  sim->begin_day();
  wait_for_snapshots(2);
  sim->pre_battle();
  wait_for_snapshots(3);
  sim->post_battle(BattleResult::Victory);
  std::vector<test::SeenProcess> tree;
  ASSERT_TRUE(test::wait_until([&] {
    tree = test::descendants_of(pid);
    return std::any_of(tree.begin(), tree.end(), is_runner);
  })) << log()
      << test::read_text(watcher_error_log_path(data));
  EXPECT_GE(count_lines_with(log(), "replay-worker-started"), 1u);

  // The replay worker goes away before its runner: the runner stays in the
  // worker's tree, adopted by the watch worker. (The runner is given a moment
  // to print its pausing line first: a write into the pipe of an ended
  // worker would end it by itself.)
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tree = test::descendants_of(pid);
  const auto replay_worker = std::find_if(tree.begin(), tree.end(), is_replay_worker);
  ASSERT_NE(replay_worker, tree.end());
  ::kill(static_cast<pid_t>(replay_worker->pid), SIGKILL);
  const auto runner_found = std::find_if(tree.begin(), tree.end(), is_runner);
  ASSERT_NE(runner_found, tree.end());
  const test::SeenProcess runner = *runner_found;
  ASSERT_TRUE(test::wait_until([&] { return test::parent_of(runner.pid) == pid; }))
      << "runner's parent: " << test::parent_of(runner.pid).value_or(-1);
  ASSERT_TRUE(test::still_alive(runner));
  tree = test::descendants_of(pid);
  const auto watch_worker = test::see(pid);
  ASSERT_TRUE(watch_worker.has_value());
  tree.push_back(*watch_worker);

  // A later window finds the worker through the pid file and stops it.
  const test::ProgramResult status = window("status");
  EXPECT_EQ(status.out, std::to_string(pid) + "\n") << status.err;
  const test::ProgramResult stopped = window("stop");
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped\n");
  EXPECT_FALSE(fs::exists(data / "watcher.pid"));

  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const auto& process : tree) {
    EXPECT_FALSE(test::still_alive(process))
        << process.pid << " " << (process.arguments.empty() ? "" : process.arguments[0]);
  }
  EXPECT_TRUE(test::processes_mentioning(data.string()).empty());
  EXPECT_EQ(window("status").out, "none\n");
  EXPECT_EQ(window("stop").out, "not-running\n");
}

// Two windows (or a double click through two processes) starting recording
// at the same moment: one worker runs, both report it, and a stop ends it.
TEST_F(WatcherEndToEnd, TwoStartsAtOnceLaunchOneWorkerThatAStopEnds) {
  for (int trial = 0; trial < 3; ++trial) {
    test::BackgroundProgram first(bin / "desktop_watcher_probe", {"start", bin.string()}, env);
    test::BackgroundProgram second(bin / "desktop_watcher_probe", {"start", bin.string()}, env);
    ASSERT_EQ(first.wait(60), 0) << first.err();
    ASSERT_EQ(second.wait(60), 0) << second.err();
    EXPECT_EQ(first.out(), second.out()) << "trial " << trial;
    const auto watchers = [&] {
      std::size_t count = 0;
      for (const auto& process : test::processes_mentioning(data.string())) {
        count += process.arguments.size() >= 3 && process.arguments[1] == "--worker" &&
                 process.arguments[2] == "watch";
      }
      return count;
    };
    EXPECT_EQ(watchers(), 1u) << "trial " << trial;
    EXPECT_EQ(window("status").out, first.out());
    const test::ProgramResult stopped = window("stop");
    EXPECT_EQ(stopped.out, "stopped\n")
        << "trial " << trial << ", watchers " << watchers() << "\n"
        << stopped.err << log() << test::read_text(watcher_error_log_path(data));
    EXPECT_EQ(watchers(), 0u) << "trial " << trial;
    EXPECT_EQ(window("status").out, "none\n");
  }
}

TEST_F(WatcherEndToEnd, AForeignProcessInThePidFileIsNotRecordingAndSurvivesAStop) {
  test::BackgroundProgram sleeper("/bin/sleep", {"30"});
  fs::create_directories(data);
  test::write_text(data / "watcher.pid", std::to_string(sleeper.pid()));
  EXPECT_EQ(window("status").out, "none\n");
  EXPECT_EQ(window("stop").out, "not-running\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_is_running(sleeper.pid()));
  EXPECT_EQ(test::read_text(data / "watcher.pid"), std::to_string(sleeper.pid()));
}

}  // namespace
}  // namespace dl::desktop
