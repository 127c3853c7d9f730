// Failures said where they happen, in the player's words with the technical
// text beside: a pending upload that fails (also of a Showdown never
// uploaded), an export written whose folder cannot be shown, an export that
// cannot be written, raw network and authorisation failures, a replay runner
// that is not installed; and the buttons whose text and state change together.
#include <gtest/gtest.h>

#include <memory>

#include "desktop_app/window/window_settings.h"
#include "replay/replay_runner.h"
#include "tests/desktop_app/controller_harness.h"
#include "tests/support/test_support.h"

namespace dl::desktop::test {
namespace {

// Positional fields of FailingUpload are the error text, the HTTP status if there was one, the
// count of failed attempts and the time of the last. A status of 401 or 403 asks for a new
// connection, while 503 is named as a refusal. Without a status the start of the error decides:
// URLError and TimeoutError count as no answer, and ValueError gets the general words. The
// technical line joins its parts with a middle dot and leaves out those a case lacks.
TEST(FailingUploadWords, EachKindOfFailureIsSaidWithWhatToDoAndTheStoredTextBeside) {
  struct Case {
    FailingUpload failing;
    std::string text;
    std::string technical;
  };
  for (const Case& c : std::vector<Case>{
           {{"URLError: Failed to connect to 127.0.0.1 port 38383 after 0 ms", std::nullopt, 6,
             "2027-01-05T03:28:14.361919Z"},
            "The service did not answer: uploads will be retried. Check the connection; nothing "
            "is lost.",
            "URLError: Failed to connect to 127.0.0.1 port 38383 after 0 ms \u00b7 6 failed "
            "attempts \u00b7 last at 2027-01-05T03:28:14.361919Z"},
           {{"TimeoutError: The read operation timed out", std::nullopt, 1, ""},
            "The service did not answer: uploads will be retried. Check the connection; nothing "
            "is lost.",
            "TimeoutError: The read operation timed out \u00b7 1 failed attempt"},
           {{"RuntimeError: Unauthorized", 401, 7, ""},
            "This device is no longer accepted: connect again with FORGET THIS DEVICE, then "
            "ENABLE PRIVATE SYNC. Local Showdowns stay on this PC.",
            "RuntimeError: Unauthorized \u00b7 HTTP 401 \u00b7 7 failed attempts"},
           {{"RuntimeError: Device revoked", 403, 2, ""},
            "This device is no longer accepted: connect again with FORGET THIS DEVICE, then "
            "ENABLE PRIVATE SYNC. Local Showdowns stay on this PC.",
            "RuntimeError: Device revoked \u00b7 HTTP 403 \u00b7 2 failed attempts"},
           {{"RuntimeError: Upload failed (503)", 503, 3, ""},
            "The service refused the upload (HTTP 503): uploads will be retried. Nothing is lost.",
            "RuntimeError: Upload failed (503) \u00b7 HTTP 503 \u00b7 3 failed attempts"},
           {{"ValueError: archive too large", std::nullopt, 1, ""},
            "An upload could not be completed: it will be retried. Nothing is lost.",
            "ValueError: archive too large \u00b7 1 failed attempt"},
       }) {
    // Names the failing case by its error text. The checks are EXPECT, so one wrong case does not
    // hide the cases after it.
    SCOPED_TRACE(c.failing.error);
    // The count takes the singular for one: 1 gives "1 failed attempt", 6 gives "6 failed
    // attempts".
    const ProblemView view = failing_upload_view(c.failing);
    EXPECT_EQ(view.text, c.text);
    EXPECT_EQ(view.technical, c.technical);
  }
}

// The failing upload reaches the card as a third argument, apart from the status object whose
// lastError is null. A card that looked at lastError alone would show no problem here.
TEST(FailingUploadWords, TheCardKeepsThePartsTextsAndOffersSyncNowOnlyWhileSyncIsOn) {
  const Json on = Json::object({{"enabled", true},
                                {"pending", 1},
                                {"lastUploadedAt", "2027-01-05T03:28:14.361919Z"},
                                {"lastError", nullptr}});
  const FailingUpload failing{"URLError: refused", std::nullopt, 6, ""};
  // The most recently uploaded Showdown has no error: the failing one is found anyway.
  const SyncView view = sync_view_connected("BIND", on, failing);
  EXPECT_EQ(view.title, "PRIVATE SYNC ON");
  EXPECT_EQ(view.title_tone, "moss");
  EXPECT_EQ(view.detail, "1 pending \u00b7 last sync 2027-01-05T03:28:14.361919Z");
  // ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(view.problem);
  // rfind with position 0 tests for a prefix: it gives 0 when the text begins with these words and
  // npos otherwise. The attempts part that follows is left to the test above.
  EXPECT_EQ(view.problem->technical.rfind("URLError: refused", 0), 0u);
  EXPECT_TRUE(view.offer_sync_now);
  // Nothing failing: no line, no SYNC NOW.
  EXPECT_FALSE(sync_view_connected("BIND", on).problem);
  EXPECT_FALSE(sync_view_connected("BIND", on).offer_sync_now);
  // Paused: nothing is tried, so nothing is offered.
  Json paused = on;
  paused.set("enabled", false);
  // The same failing upload is passed again, so the enabled flag alone removes both the button and
  // the problem line.
  EXPECT_FALSE(sync_view_connected("BIND", paused, failing).offer_sync_now);
  EXPECT_FALSE(sync_view_connected("BIND", paused, failing).problem);
}

// Advice depends on the kind of failure and, for RuntimeError, on its message: "Unauthorized" gets
// the reconnect words, while "Browser connection failed (401)" gets none although it carries the
// same status number. For the missing runner, the path that follows REPLAY_RUNNER_NOT_FOUND in the
// message is repeated inside the advice.
TEST(FailureAdvice, RawFailuresGetPlainWordsAndOthersKeepTheirOwnText) {
  struct Case {
    Failure error;
    std::string advice;
  };
  for (const Case& c : std::vector<Case>{
           {Failure(kind::URLError, "Failed to connect to 127.0.0.1 port 38383 after 0 ms"),
            SERVICE_UNREACHABLE_ADVICE},
           {Failure(kind::HTTPError, "HTTP Error 502: Bad Gateway"), SERVICE_UNREACHABLE_ADVICE},
           {Failure(kind::TimeoutError, "timed out"), SERVICE_UNREACHABLE_ADVICE},
           {Failure(kind::RuntimeError, "Unauthorized"), NO_LONGER_CONNECTED_ADVICE},
           {Failure(kind::RuntimeError, "Browser connection failed (401)"), ""},
           {Failure(kind::PermissionError, "[Errno 1] Operation not permitted: 'x.json.tmp'"),
            "Recorder was not allowed to write or open a file there. Check the folder's "
            "permissions; nothing is lost."},
           {Failure(kind::FileNotFoundError,
                    std::string(REPLAY_RUNNER_NOT_FOUND) + "/opt/dl/duskledger-client-exporter/r"),
            "Battles are not replayed: the replay runner is not installed. It is looked for at "
            "/opt/dl/duskledger-client-exporter/r; it comes with the game's tools."},
           {Failure(kind::ValueError, "Recorder Showdown was not found"), ""},
       }) {
    // The kind and message together identify the case, since several cases share a kind.
    SCOPED_TRACE(c.error.text());
    const Notice notice = failure_notice(c.error);
    // The Part's line stays as it is; the words come beside it.
    EXPECT_EQ(notice.text, c.error.text());
    // Advice does not soften the tone: the notice stays coral with or without it.
    EXPECT_EQ(notice.tone, std::optional<std::string>("coral"));
    EXPECT_EQ(notice.advice, c.advice);
  }
}

// Runs the controller against a fake service, a screen that notes what it is told and a task queue
// that waits. Work started by the controller takes effect when the test finishes it by name, so
// each state in between can be checked.
class FailuresSaidTest : public ControllerFixture {
 protected:
  // Leaves the card showing a failing upload and the "read" task finished. Tests can call it again
  // to bring the failure back after clearing it.
  void connected_and_failing() {
    fake.connected = true;
    fake.facts.sync = SyncFacts{std::nullopt, std::string("BIND-7788"),
                                Json::object({{"enabled", true},
                                              {"pending", 1},
                                              {"lastUploadedAt", nullptr},
                                              {"lastError", nullptr}}),
                                FailingUpload{"URLError: refused", std::nullopt, 3, ""}};
    // The facts must be in place before this call, as the reading it starts is what carries them
    // to the card.
    controller->refresh_sync_status();
    tasks.finish("read");
  }
};

// One press goes through two tasks: "sync-now" gives the notice and frees the button, then a
// "read" brings the card up to date. The test takes success, a retry and an exception in turn on
// the same controller.
TEST_F(FailuresSaidTest, SyncNowTriesAtOnceSaysWhatCameOfItAndReadsTheCardAgain) {
  connected_and_failing();
  ASSERT_TRUE(screen.sync);
  EXPECT_TRUE(screen.sync->offer_sync_now);
  ASSERT_TRUE(screen.sync->problem);

  // The button changes during this call, before any task has finished, which is what blocks a
  // second press.
  controller->sync_now();
  // Busy until it answers; a second press meanwhile starts nothing.
  ASSERT_FALSE(screen.buttons.empty());
  EXPECT_EQ(screen.buttons.back().button, ActionButton::sync_now);
  EXPECT_EQ(screen.buttons.back().text, std::optional<std::string>(SYNCING_TEXT));
  EXPECT_EQ(screen.buttons.back().enabled, std::optional<bool>(false));
  controller->sync_now();
  // The exact list proves both that the second press queued nothing and that the helper left no
  // reading behind.
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"sync-now"});

  // The upload went through, and the service is fine again.
  fake.facts.sync.failing.reset();
  // The failing upload was cleared while this task was still waiting, so the reading that follows
  // it finds a service without problems.
  tasks.finish("sync-now");
  EXPECT_EQ(fake.sync_now_calls, 1);
  EXPECT_EQ(screen.last_notice(), "Synced now: an upload went through.");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));
  EXPECT_EQ(screen.buttons.back().text, std::optional<std::string>(SYNC_NOW_TEXT));
  EXPECT_EQ(screen.buttons.back().enabled, std::optional<bool>(true));
  // The card is checked after this reading, not after "sync-now", because the notice and the card
  // are updated by different tasks.
  tasks.finish("read");
  EXPECT_FALSE(screen.sync->problem);
  EXPECT_FALSE(screen.sync->offer_sync_now);

  // Failing again: said in amber, and retried later as before.
  connected_and_failing();
  // A result with status "retrying" is an answer and not an exception: its error goes into the
  // brackets of the notice, here "(URLError)", and the tone is amber where a thrown failure would
  // be coral.
  fake.sync_now_result = Json::object({{"status", "retrying"}, {"error", "URLError"}});
  controller->sync_now();
  tasks.finish("sync-now");
  EXPECT_EQ(screen.last_notice(),
            "Synced now: the upload failed again (URLError). It will be "
            "retried.");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("amber"));
  tasks.finish("read");
  EXPECT_TRUE(screen.sync->problem);

  // An attempt that cannot even begin (credentials unreadable) is a failure like any other.
  fake.sync_now_failure = Failure(kind::PermissionError, "credentials locked");
  controller->sync_now();
  tasks.finish("sync-now");
  EXPECT_EQ(screen.last_notice(), "PermissionError: credentials locked");
  // The failure path has to free the button as well, or one failed attempt would leave it
  // disabled.
  EXPECT_EQ(screen.buttons.back().enabled, std::optional<bool>(true));
}

// Turning sync on without a connection takes two tasks: "sync-switch" finds that a registration is
// needed and shows the busy button, then "register" talks to the service. Both have to be finished
// before the outcome can be seen.
TEST_F(FailuresSaidTest, ARefusedRegistrationEnablesTheButtonWithItsOwnTextAtOnce) {
  fake.service_failure = Failure(kind::RuntimeError, "Unauthorized");
  controller->toggle_private_sync();
  tasks.finish("sync-switch");
  EXPECT_EQ(screen.buttons.back().text, std::optional<std::string>(CONNECTING_TEXT));
  EXPECT_EQ(screen.buttons.back().enabled, std::optional<bool>(false));
  tasks.finish("register");
  // Enabled and no longer "CONNECTING…" in the same change, before any reading comes back.
  const ButtonChange& back = screen.buttons.back();
  EXPECT_EQ(back.button, ActionButton::sync_toggle);
  EXPECT_EQ(back.text, std::optional<std::string>("ENABLE PRIVATE SYNC"));
  EXPECT_EQ(back.enabled, std::optional<bool>(true));
  EXPECT_EQ(screen.notices.back().text, "RuntimeError: Unauthorized");
  EXPECT_EQ(screen.notices.back().advice, NO_LONGER_CONNECTED_ADVICE);

  // Accepted: the button reads what it now does.
  fake.service_failure.reset();
  controller->toggle_private_sync();
  tasks.finish("sync-switch");
  tasks.finish("register");
  EXPECT_EQ(screen.buttons.back().text, std::optional<std::string>("PAUSE PRIVATE SYNC"));
  EXPECT_EQ(screen.buttons.back().enabled, std::optional<bool>(true));
}

// The notice keeps the failure's own text and puts the help in its advice. The advice names the
// folder, /data/exports, and not the temporary file inside it that the failure mentions.
TEST_F(FailuresSaidTest, AnExportThatCannotBeWrittenNamesItsFolderAndWhatToDo) {
  fake.export_failure = Failure(
      kind::PermissionError,
      "[Errno 1] Operation not permitted: '/data/exports/showdown-abc.duskledger.json.tmp'");
  controller->export_archive("showdown-abc");
  tasks.finish("export");
  const Notice& said = screen.notices.back();
  EXPECT_EQ(said.text, fake.export_failure->text());
  EXPECT_EQ(said.tone, std::optional<std::string>("coral"));
  // The notice belongs to the showdowns view, where the export was asked for.
  EXPECT_EQ(said.place, ViewPlace::showdowns);
  EXPECT_EQ(said.advice,
            "The export could not be written to /data/exports. Check that this folder can be "
            "written and the disk has room, then export again; an earlier export stays as it "
            "was.");
  // With no file written there is nothing to show, so no folder may be opened.
  EXPECT_TRUE(screen.opened.empty());
  // A Showdown the privacy scan refuses is no folder problem.
  fake.export_failure = Failure(kind::ValueError, "Archive contains a private field");
  controller->export_archive("showdown-abc");
  tasks.finish("export");
  EXPECT_EQ(screen.notices.back().advice, "");
}

// Two problems are present at once and the card has room for one. The missing runner comes first,
// and the health entry shows again once the runner is there.
TEST_F(FailuresSaidTest, AMissingReplayRunnerIsSaidOnTheStatusCardWhereItIsLookedFor) {
  fake.discovery =
      DiscoveryResult{std::filesystem::path("/games/Quorvel Showdown"), supported_build()};
  fake.facts.missing_runner =
      std::filesystem::path("/opt/dl/duskledger-client-exporter/run_battle_recap_replay");
  // It explains the replay failures the health log holds: said instead of them.
  fake.facts.health = HealthProblem{"replay-failed", "day=3;RuntimeError: boom"};
  // A scan is followed by a reading: "discover" finds the game, then "read" collects the facts
  // that fill the card.
  controller->scan_again();
  tasks.finish("discover");
  tasks.finish("read");
  ASSERT_TRUE(screen.runtime);
  // A missing runner does not change the state: the title still says ready, since the saves go on
  // being recorded.
  EXPECT_EQ(screen.runtime->title, "READY FOR YOUR NEXT SHOWDOWN");
  ASSERT_TRUE(screen.runtime->problem);
  EXPECT_EQ(screen.runtime->problem->text,
            "Battles are not replayed: the replay runner is not installed. It is looked for at "
            "/opt/dl/duskledger-client-exporter/run_battle_recap_replay (it comes with the "
            "game's tools). Each day's result, wins and lives are still recorded from the "
            "game's saves.");
  EXPECT_EQ(screen.runtime->problem->technical,
            "The replay runner was not found at "
            "/opt/dl/duskledger-client-exporter/run_battle_recap_replay");
  // Installed meanwhile: the health log's own line comes back.
  fake.facts.missing_runner.reset();
  // A reading is enough here; the game does not have to be looked for again.
  controller->refresh_runtime();
  tasks.finish("read");
  ASSERT_TRUE(screen.runtime->problem);
  // The technical line is the code and the detail of the health entry joined with a colon.
  EXPECT_EQ(screen.runtime->problem->technical, "replay-failed: day=3;RuntimeError: boom");
  // A replay that failed because the runner was missing says so too.
  EXPECT_EQ(health_problem_view({"replay-failed",
                                 "day=2;FileNotFoundError: The replay runner "
                                 "was not found at /x/run_battle_recap_replay"})
                .text.rfind("Battles are not replayed: the replay runner is not installed. It "
                            "is looked for at /x/run_battle_recap_replay ",
                            0),
            0u);
}

}  // namespace
}  // namespace dl::desktop::test

namespace dl::desktop::test {
namespace {

// The record holds no replayed days, yet latestObservedDay 3 gives three rows. The game's own days
// cover 1 and 2, so day 3 has a row without a standing and no point in the chart.
TEST(GameDaysOnThePage, DaysWithoutTheirReplayShowTheGamesOwnResultWinsAndLives) {
  const auto game_day = [](std::int64_t day, const char* result, std::int64_t wins,
                           std::int64_t lives) {
    // std::int64_t is long on some platforms and long long on others; the cast hands Json the same
    // type on each.
    return Json::object({{"day", Json(static_cast<long long>(day))},
                         {"result", result},
                         {"wins", Json(static_cast<long long>(wins))},
                         {"lives", Json(static_cast<long long>(lives))}});
  };
  Json record = Json::object({{"showdownId", "showdown-00000000-0000-4000-8000-0123456789ab"},
                              {"latestObservedDay", 3},
                              {"days", Json::array()}});
  record.set(GAME_DAYS_MEMBER,
             Json(JsonArray{game_day(1, "victory", 1, 3), game_day(2, "defeat", 1, 2)}));
  const ShowdownPageView page = showdown_page_view(record, 1, utc_time_text);
  // ASSERT, because the checks below index into the list; the chart size is guarded in the same
  // way.
  ASSERT_EQ(page.days.size(), 3u);
  // The Part's words for a day without its replay stay; the game's result comes beside.
  EXPECT_EQ(page.days[0].result, "Waiting for its replay");
  // "victory" is shown as "won" and "defeat" as "lost". Day 2 is a loss, so the wins stay at 1 and
  // the lives drop from 3 to 2.
  EXPECT_EQ(page.days[0].standing, "Game: won \u00b7 Wins 1 \u00b7 Lives 3");
  EXPECT_EQ(page.days[1].standing, "Game: lost \u00b7 Wins 1 \u00b7 Lives 2");
  EXPECT_EQ(page.days[2].standing, "");  // nothing saved of day 3 yet
  ASSERT_EQ(page.chart.size(), 2u);
  EXPECT_EQ(page.chart[0].day, 1);
  EXPECT_EQ(page.chart[0].wins, 1);
  EXPECT_EQ(page.chart[1].lives, 2);
  // The chart in words, built from the same two points. Each number picks its own form: "1 win"
  // but "3 lives".
  EXPECT_EQ(page.chart_name,
            "Wins and lives; after day 1: 1 win, 3 lives; after day 2: 1 win, 2 lives");
}

}  // namespace
}  // namespace dl::desktop::test

namespace dl::desktop::test {
namespace {

// A controller whose settings file is a value in memory.
class ChooseGameFolderTest : public ControllerFixture {
 protected:
  // Empty until the controller writes settings, so it also tells whether anything was saved.
  std::optional<WindowSettings> stored;
  // Each folder the controller asked about, in order, whether or not it was accepted.
  std::vector<std::filesystem::path> checked;
  // The one folder the check accepts. It is compared as a path, so nothing has to exist on disk.
  std::filesystem::path game = "/mnt/games/Quorvel Showdown";

  // The callbacks look at the fixture's members when they are called, so a test can fill stored
  // beforehand as if an earlier window had saved it. The controller reports to the fixture's own
  // screen and queue.
  std::unique_ptr<DesktopController> make_controller() {
    DesktopOperations ops = fake.operations();
    // Nothing stored reads as default settings, like a first start.
    ops.read_settings = [this]() { return stored.value_or(WindowSettings{}); };
    ops.write_settings = [this](const WindowSettings& settings) { stored = settings; };
    ops.check_game_folder =
        [this](const std::filesystem::path& folder) -> std::optional<DiscoveryResult> {
      checked.push_back(folder);
      // An empty result means that the folder does not hold the game; it is an answer and not a
      // failure.
      if (folder != game) return std::nullopt;
      return DiscoveryResult{folder, supported_build()};
    };
    return std::make_unique<DesktopController>(std::move(ops), screen, tasks);
  }
};

// Follows one choice from the first start to the next window. A refused folder must leave both the
// settings and the state as they were; an accepted one changes both and is found again by a second
// controller that has just the stored settings.
TEST_F(ChooseGameFolderTest, AFolderThatHoldsTheGameIsUsedAndRememberedAnotherIsRefused) {
  controller = make_controller();
  controller->start();
  tasks.finish("discover");  // nothing in the Steam libraries
  tasks.finish("read");
  ASSERT_TRUE(screen.runtime);
  EXPECT_EQ(screen.runtime->title, "QUORVEL SHOWDOWN NOT FOUND");
  EXPECT_TRUE(screen.runtime->offer_choose_folder);

  // A folder without the game: said, nothing kept, still not found.
  controller->choose_game_folder("/home/player/Downloads");
  // A chosen folder is checked in a "discover" task too, so the notice is there after this and not
  // after the press.
  tasks.finish("discover");
  EXPECT_EQ(screen.last_notice(),
            "That folder does not hold Quorvel Showdown: quorvel_showdown.exe and "
            "quorvel_showdown.pck were not both found in /home/player/Downloads. Choose the "
            "folder that holds them.");
  EXPECT_FALSE(stored);
  EXPECT_EQ(controller->runtime_state(), RuntimeState::game_missing);

  controller->choose_game_folder(game);
  tasks.finish_all();
  EXPECT_EQ(controller->game_dir(), std::optional<std::filesystem::path>(game));
  EXPECT_EQ(controller->runtime_state(), RuntimeState::ready);
  EXPECT_FALSE(screen.runtime->offer_choose_folder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->game_folder, std::optional<std::filesystem::path>(game));
  // The settings are written as a whole, so saving the folder must carry the other setting along
  // unchanged.
  EXPECT_TRUE(stored->notifications);
  bool said = false;
  // Searches all notices, since the accepted folder sets off further work and its notice need not
  // be the last.
  for (const Notice& notice : screen.notices) {
    said = said || notice.text ==
                       "Game folder chosen: /mnt/games/Quorvel Showdown. Recorder "
                       "looks there first from now on.";
  }
  EXPECT_TRUE(said);

  // The next window looks there first, without the Steam libraries.
  NotingScreen next_screen;
  QueuedTasks next_tasks;
  fake.discovery = DiscoveryResult{};
  DesktopOperations ops = fake.operations();
  ops.read_settings = [this]() { return *stored; };
  // Captured by reference in the discover callback, so it has to outlive the controller; being
  // declared before it does that.
  int steam_scans = 0;
  ops.discover = [&steam_scans]() {
    ++steam_scans;
    return DiscoveryResult{};
  };
  ops.check_game_folder = [this](const std::filesystem::path& folder) {
    // The folder is right but the build is unknown. This separates the two answers: game_dir is
    // set while the state is build_unsupported, and another folder can still be chosen.
    return folder == game ? std::optional<DiscoveryResult>(DiscoveryResult{folder, unknown_build()})
                          : std::nullopt;
  };
  DesktopController next(std::move(ops), next_screen, next_tasks);
  next.start();
  next_tasks.finish("discover");
  EXPECT_EQ(steam_scans, 0);
  EXPECT_EQ(next.game_dir(), std::optional<std::filesystem::path>(game));
  next_tasks.finish("read");
  EXPECT_EQ(next.runtime_state(), RuntimeState::build_unsupported);
  EXPECT_TRUE(next_screen.runtime->offer_choose_folder);
}

// The remembered folder is asked first and refused, then the ordinary discovery supplies the game,
// all within one "discover" task.
TEST_F(ChooseGameFolderTest, ARememberedFolderThatNoLongerHoldsTheGameFallsBackToSteam) {
  stored = WindowSettings{true, std::filesystem::path("/mnt/gone")};
  fake.discovery = DiscoveryResult{game, supported_build()};
  controller = make_controller();
  controller->start();
  tasks.finish("discover");
  // Exactly one entry: the folder found by discovery is taken with its build as it is and does not
  // go through the check.
  EXPECT_EQ(checked, std::vector<std::filesystem::path>{"/mnt/gone"});
  EXPECT_EQ(controller->game_dir(), std::optional<std::filesystem::path>(game));
  // A cancelled choice asks nothing of the folder.
  controller->choose_game_folder_pressed();
  // The count is still the one from the start.
  EXPECT_EQ(checked.size(), 1u);
}

}  // namespace
}  // namespace dl::desktop::test

namespace dl::desktop::test {
namespace {

TEST(WindowSettingsGameFolder, TheChosenFolderReadsBackAndABadOneFails) {
  dl::test::ScratchDir scratch;
  const std::filesystem::path file = scratch / "window-settings.json";
  // The space and the letter outside ASCII check that the path survives being written as JSON and
  // read back.
  const std::filesystem::path folder = scratch / "Spiele ü" / "Quorvel Showdown";
  // Notifications are switched off here because on is the default; reading back false proves that
  // the value came from the file.
  write_window_settings(file, WindowSettings{false, folder});
  const WindowSettings back = read_window_settings(file);
  EXPECT_FALSE(back.notifications);
  EXPECT_EQ(back.game_folder, std::optional<std::filesystem::path>(folder));
  // Without a choice the member is left out, as the file was before.
  write_window_settings(file, WindowSettings{true, std::nullopt});
  // Compares the whole file, so the indentation, the final newline and the absence of gameFolder
  // are all fixed.
  EXPECT_EQ(dl::test::read_text(file), "{\n  \"desktopNotifications\": true\n}\n");
  EXPECT_FALSE(read_window_settings(file).game_folder);
  for (const char* bad : {R"({"gameFolder": 3})", R"({"gameFolder": ""})"}) {
    dl::test::write_text(file, bad);
    // A folder that cannot be used fails the reading and is not treated as if no choice had been
    // made. The streamed text shows which input did not throw.
    EXPECT_THROW(read_window_settings(file), Failure) << bad;
  }
}

}  // namespace
}  // namespace dl::desktop::test
