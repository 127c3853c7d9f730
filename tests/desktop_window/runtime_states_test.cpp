// The status card's five runtime states, the record button's start and stop
// of the real watch worker, the busy flag and the periodic refresh.
#include <QFrame>
#include <QTimer>
#include <fstream>

#include "desktop_app/window/background_runner.h"
#include "desktop_app/window/palette.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

struct StateTexts {
  const char* dot;
  const char* title;
  std::string detail;
  const char* button;
  const char* fill;
};

class RuntimeStatesTest : public WindowTest {
 protected:
  void expect_state(const StateTexts& expected) {
    EXPECT_EQ(tone("status_dot"), expected.dot);
    EXPECT_EQ(drawn_text_color(label("status_dot")), tone_color(expected.dot).toStdString());
    EXPECT_EQ(text("status_title"), expected.title);
    EXPECT_EQ(text("status_detail"), expected.detail);
    EXPECT_EQ(text("record_button"), expected.button);
    EXPECT_EQ(fill("record_button"), expected.fill);
    EXPECT_EQ(drawn_fill_color(button("record_button")), tone_color(expected.fill).toStdString());
  }
  StateTexts ready() const {
    return {"amber", "READY FOR YOUR NEXT SHOWDOWN",
            "Quorvel Showdown found \u00b7 Steam build 20251201", "START RECORDING", "amber"};
  }
  StateTexts recording() const {
    return {"moss", "YOUR SHOWDOWNS ARE BEING RECORDED",
            "Connected to Steam build 20251201. Play normally.", "STOP RECORDING", "moss"};
  }
  bool worker_alive(ProcessId pid) const { return platform::process_is_running(pid); }
};

TEST_F(RuntimeStatesTest, LookingUntilTheFirstRefreshAndAStartThenNeedsASupportedInstallation) {
  install_game();
  gate->hold("discover");
  open(options(), false);
  expect_state({"amber", "LOOKING FOR QUORVEL SHOWDOWN", "Steam detection is running\u2026",
                "START RECORDING", "amber"});
  click("record_button");
  EXPECT_EQ(notice(), "RuntimeError: A supported Quorvel Showdown installation is required");
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_FALSE(window->busy());
  EXPECT_FALSE(fs::exists(window->pid_file()));
  // Discovery done: the state follows at once.
  gate->release("discover");
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  expect_state(ready());
}

TEST_F(RuntimeStatesTest, GameMissingOffersAScanThatFindsANewInstallationAndLosesItAgain) {
  open();
  expect_state({"coral", "QUORVEL SHOWDOWN NOT FOUND",
                "Install the Steam game, then reopen Recorder.", "SCAN AGAIN", "panel_alt"});
  EXPECT_EQ(drawn_text_color(button("record_button")), COLORS.white);

  const fs::path game = install_game();
  click("record_button");
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  expect_state(ready());
  EXPECT_EQ(window->game_dir(), game);

  // A scan that finds nothing returns to Game missing, though a game was found before.
  fs::remove_all(steam_root);
  window->scan_again();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::game_missing; }));
  EXPECT_FALSE(window->game_dir());
  EXPECT_FALSE(window->game_build());
}

TEST_F(RuntimeStatesTest, AnUnknownBuildNeedsRecorderSupportAndItsButtonRunsTheUpdateCheck) {
  const fs::path game = install_game();
  dl::test::write_text(game / "quorvel_showdown.exe", "a newer game executable\n");
  open();
  expect_state({"coral", "GAME UPDATE NEEDS RECORDER SUPPORT",
                "Found " + game.string() + ", but its build hashes are not supported yet.",
                "CHECK UPDATES", "coral"});
  ASSERT_TRUE(window->game_build());
  EXPECT_FALSE(window->game_build()->supported);

  // The check's answer goes to the Settings view's update line. The online
  // manifest cannot be reached here, so the packaged one answers.
  click("record_button");
  EXPECT_EQ(text("update_label"), "Checking the DuskLedger release manifest\u2026");
  EXPECT_EQ(tone("update_label"), "cyan");
  ASSERT_TRUE(wait_until([&] { return text("update_label").rfind("Checking", 0) != 0; }, 30));
  EXPECT_EQ(text("update_label"), "Online check unavailable. Bundled manifest: up-to-date.");
  EXPECT_EQ(tone("update_label"), "amber");
  EXPECT_EQ(window->current_view().toStdString(), "overview");
  // No start is offered for an unsupported build.
  window->toggle_recording();
  EXPECT_EQ(notice(), "RuntimeError: A supported Quorvel Showdown installation is required");
}

TEST_F(RuntimeStatesTest, RecordStartsTheWatchWorkerAndStopEndsItsTree) {
  const fs::path game = install_game();
  open();
  expect_state(ready());

  gate->hold("start-watcher");
  click("record_button");
  EXPECT_TRUE(window->busy());
  EXPECT_EQ(text("record_button"), "PREPARING\u2026");
  EXPECT_FALSE(button("record_button")->isEnabled());
  EXPECT_EQ(notice(),
            "Preparing the isolated replay runtime. The original game files are not modified.");
  // A refresh meanwhile keeps the busy text and the disabled state until the start ends.
  window->refresh_runtime();
  EXPECT_EQ(text("record_button"), "PREPARING\u2026");
  EXPECT_FALSE(button("record_button")->isEnabled());

  gate->release("start-watcher");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 60));
  EXPECT_TRUE(button("record_button")->isEnabled());
  ASSERT_TRUE(fs::exists(window->pid_file()));
  const ProcessId pid = std::stoll(dl::test::read_text(window->pid_file()));
  EXPECT_EQ(notice(), "Recorder is active in the background \u00b7 PID " + std::to_string(pid));
  expect_state(recording());
  EXPECT_TRUE(worker_alive(pid));
  // The worker replays in the isolated copy, never in the player's folder.
  EXPECT_TRUE(fs::exists(data / "isolated-game-build-20251201" / "quorvel_showdown.exe"));
  EXPECT_TRUE(fs::exists(data / "logs" / "watcher.log"));

  // A window opened later finds the worker again.
  window.reset();
  open();
  expect_state(recording());

  click("record_button");
  EXPECT_EQ(notice(), "Recording stopped. Existing Showdowns remain safely stored.");
  // A success is moss, whatever colour the line had before.
  EXPECT_EQ(tone("notice"), "moss");
  EXPECT_FALSE(fs::exists(window->pid_file()));
  EXPECT_TRUE(wait_until([&] { return !worker_alive(pid); }, 10));
  // The state follows 400 ms after the stop.
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }, 5));
  expect_state(ready());
}

TEST_F(RuntimeStatesTest, AGameFolderThatVanishesBeforeTheStartFailsIntoTheNoticeLine) {
  const fs::path game = install_game();
  open();
  expect_state(ready());
  fs::remove_all(game);
  const int periodic_before = window->periodic_refresh_count();
  click("record_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(tone("notice"), "coral");
  // The copy's failure, as kind and message: an operating-system error.
  const std::string shown = notice();
  EXPECT_TRUE(kind_is_a(shown.substr(0, shown.find(':')), kind::OSError)) << shown;
  EXPECT_TRUE(button("record_button")->isEnabled());
  EXPECT_FALSE(fs::exists(window->pid_file()));
  // The button stays as the failure left it until the next refresh, which keeps its cycle.
  ASSERT_TRUE(wait_until([&] { return window->periodic_refresh_count() > periodic_before; }, 10));
  EXPECT_EQ(text("record_button"), "START RECORDING");
}

TEST_F(RuntimeStatesTest, APidFileOfAnEndedOrForeignProcessIsNotRecording) {
  install_game();
  fs::create_directories(data);
  // This test program is alive, but it is no watch worker.
  dl::test::write_text(data / "watcher.pid", std::to_string(::getpid()) + "\n");
  open();
  expect_state(ready());
  dl::test::write_text(data / "watcher.pid", "not a number");
  window->refresh_runtime();
  expect_state(ready());
  // The start replaces the stale file.
  click("record_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 60));
  EXPECT_EQ(window->runtime_state(), RuntimeState::recording);
}

TEST_F(RuntimeStatesTest, WhileAStartRunsTheGuardedActionsDoNothingAndForgetStillAsks) {
  install_game();
  open();
  gate->hold("start-watcher");
  click("record_button");
  ASSERT_TRUE(window->busy());
  const std::string preparing = notice();

  // A second start, a registration and a handoff wait for the first to end.
  window->toggle_recording();
  click("sync_toggle_button");
  click("showdowns_open_library_button");
  pump(0.2);
  EXPECT_EQ(gate->started("start-watcher"), 1);
  EXPECT_EQ(gate->started("register"), 0);
  EXPECT_EQ(gate->started("handoff"), 0);
  EXPECT_EQ(text("sync_toggle_button"), "ENABLE PRIVATE SYNC");
  // Each ignored press says why, where it was pressed.
  EXPECT_NE(notice(), preparing);
  EXPECT_EQ(notice(), "Another action is still running. Try again once it has finished.");
  EXPECT_EQ(text("showdowns_notice"),
            "Another action is still running. Try again once it has finished.");

  // Unguarded actions go on: navigation, the list, the update check, forget.
  click("nav_buttons_showdowns");
  EXPECT_EQ(window->current_view().toStdString(), "showdowns");
  click("refresh_button");
  click("forget_device_button");
  EXPECT_EQ(notice(), "This Recorder is not connected to private sync.");
  EXPECT_EQ(tone("notice"), "muted");

  gate->release("start-watcher");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 60));
  EXPECT_EQ(gate->started("start-watcher"), 1);
}

TEST_F(RuntimeStatesTest, OnePeriodicCycleSurvivesStartsStopsAndExtraRefreshes) {
  install_game();
  WindowOptions fast = options();
  fast.first_refresh_ms = 150;
  fast.refresh_period_ms = 250;
  open(fast);
  for (int i = 0; i < 3; ++i) {
    click("record_button");
    ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::recording; }, 60));
    click("record_button");
    ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }, 10));
    window->refresh_runtime();
    window->scan_again();
  }
  // Over 2.5 s one cycle of 250 ms makes about ten periodic refreshes; a
  // second cycle would make twice as many.
  const int before = window->periodic_refresh_count();
  pump(2.5);
  const int periodic = window->periodic_refresh_count() - before;
  EXPECT_GE(periodic, 5);
  EXPECT_LE(periodic, 11);
}

}  // namespace
}  // namespace dl::desktop::test
