// What the window's actions and refreshes do, decided without a window: the
// record button by state, pause, resume or registration, the busy flag's
// guard, forgetting the device, the browser handoff, export, the update
// line, and refreshes that come back late or fail.
#include <gtest/gtest.h>

#include <memory>

#include "tests/desktop_app/controller_harness.h"

namespace dl::desktop::test {
namespace {

// Tests drive the controller through the fixture's fake operations, noting screen and task queue.
// An action only queues named background work, and its result arrives when the test finishes that
// task by name, so each test decides when and in which order answers come back.
class ControllerTest : public ControllerFixture {
 protected:
  // A discovery that found `build` (or no game at all) has come back, with the
  // refresh that follows it.
  void discovered(std::optional<BuildResult> build) {
    // A found build brings the folder with it, even when the build is unknown; no build means no
    // folder either. That difference lets later tests tell a missing game from an unsupported one.
    fake.discovery = build
                         ? DiscoveryResult{std::filesystem::path("/games/Quorvel Showdown"), build}
                         : DiscoveryResult{};
    // The running flag that a refresh reads is a separate value from the worker's PID in the fake.
    // Copying it here keeps the two in agreement before the refresh runs.
    fake.facts.worker_running = fake.worker.has_value();
    controller->scan_again();
    // The order matters: the read is queued only when the discovery comes back, so finishing
    // "read" first would find nothing to finish.
    tasks.finish("discover");
    tasks.finish("read");
  }
};

// A press does not decide at once. It queues a fresh read, and only when that is back does the
// controller start, stop or refuse. A worker outranks the game: with no game but PID 78 left over,
// the outcome is still a stop.
TEST_F(ControllerTest, TheRecordButtonStartsStopsOrRefusesByWhatTheGameAndThePidFileSay) {
  struct Case {
    const char* name;
    std::optional<BuildResult> build;
    std::optional<ProcessId> worker;
    // "start", "stop" or the failure shown
    std::string outcome;
  };
  // A missing game and an unknown build share this one refusal, shown as the failure's kind, a
  // colon and its message.
  const std::string refused = "RuntimeError: A supported Quorvel Showdown installation is required";
  const std::vector<Case> cases = {
      {"no game", std::nullopt, std::nullopt, refused},
      {"unknown build", unknown_build(), std::nullopt, refused},
      {"supported, idle", supported_build(), std::nullopt, "start"},
      {"supported, recording", supported_build(), ProcessId{77}, "stop"},
      // A worker started earlier can be stopped whatever the game looks like now.
      {"no game, worker left", std::nullopt, ProcessId{78}, "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt for each row, because the checks look at the last notice, button or
    // timer and a leftover from the row before could satisfy them. The queue is emptied as well,
    // so that finishing "read" cannot pick up older work.
    fake = FakeOperations{};
    screen = NotingScreen{};
    tasks.queue.clear();
    controller = std::make_unique<DesktopController>(fake.operations(), screen, tasks);
    fake.worker = c.worker;
    discovered(c.build);
    controller->toggle_recording();
    // This is the read queued by the press. It is asserted, since without it no decision has been
    // made and the checks below would mean nothing.
    ASSERT_TRUE(tasks.finish("read"));
    if (c.outcome == "start") {
      // The flag goes up before the start itself has run, and the button is renamed and disabled
      // with it. Both are undone when "start-watcher" comes back.
      EXPECT_TRUE(controller->busy());
      EXPECT_EQ(screen.last_notice(),
                "Preparing the isolated replay runtime. The original game files are not modified.");
      EXPECT_EQ(screen.last_tone(), std::optional<std::string>("muted"));
      ASSERT_FALSE(screen.buttons.empty());
      EXPECT_EQ(screen.buttons.back().text, std::string("PREPARING\u2026"));
      EXPECT_EQ(screen.buttons.back().enabled, false);
      tasks.finish("start-watcher");
      // The start receives the folder that the discovery found, which ties the launch to the game
      // that was checked.
      EXPECT_EQ(fake.started_in, std::vector<std::string>{"/games/Quorvel Showdown"});
      EXPECT_FALSE(controller->busy());
      EXPECT_EQ(screen.buttons.back().enabled, true);
      EXPECT_EQ(screen.last_notice(), "Recorder is active in the background \u00b7 PID 4242");
      // The state follows at once, and a refresh reads the rest.
      EXPECT_EQ(controller->runtime_state(), RuntimeState::recording);
      EXPECT_TRUE(tasks.has("read"));
    } else if (c.outcome == "stop") {
      // Unlike a start, a stop does not raise the busy flag. Repeated presses are held back in
      // another way, which the test of the failing stop shows.
      EXPECT_FALSE(controller->busy());
      tasks.finish("stop-watcher");
      // Only rows that have a worker expect "stop", so dereferencing the optional is valid here.
      EXPECT_EQ(fake.stopped, std::vector<ProcessId>{*c.worker});
      EXPECT_EQ(screen.last_notice(),
                "Recording stopped. Existing Showdowns remain safely stored.");
      // A success is moss, never the colour an earlier failure left.
      EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));
      ASSERT_FALSE(screen.timers.empty());
      // The refresh after a stop goes through a screen timer with a delay of 400 instead of being
      // queued straight away.
      EXPECT_EQ(screen.timers.back().first, 400);
      EXPECT_TRUE(fake.started_in.empty());
    } else {
      EXPECT_EQ(screen.last_notice(), c.outcome);
      EXPECT_EQ(screen.last_tone(), std::optional<std::string>("coral"));
      EXPECT_FALSE(controller->busy());
      // A refusal ends the press completely: no start, no stop and no further refresh is left
      // waiting.
      EXPECT_TRUE(tasks.queue.empty());
    }
  }
}

// The main button leads to a different action in each state: a new scan when the game is missing,
// an update check when the build is unknown, and the recording toggle when ready. The toggle shows
// up here as "read", its first step.
TEST_F(ControllerTest, TheRecordButtonDoesWhatItsStateOffers) {
  struct Case {
    std::optional<BuildResult> build;
    RuntimeState state;
    const char* queued;  // the background work the press starts
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, RuntimeState::game_missing, "discover"},
                         {unknown_build(), RuntimeState::build_unsupported, "update-check"},
                         {supported_build(), RuntimeState::ready, "read"}}) {
    discovered(c.build);
    EXPECT_EQ(controller->runtime_state(), c.state);
    controller->record_pressed();
    // The whole list is compared, so a press that queued its work twice, or queued something
    // extra, would fail. The work is then dropped without being run, since only the choice
    // matters.
    EXPECT_EQ(tasks.names(), std::vector<std::string>{c.queued});
    tasks.queue.clear();
  }
}

// The guard against a second press during a stop must be released on the failure path too, or the
// button would stay dead after one refused stop.
TEST_F(ControllerTest, AStopThatFailsKeepsTheButtonFreeAndShowsWhy) {
  fake.worker = 77;
  discovered(supported_build());
  fake.stop_failure = Failure(kind::RuntimeError, "Unable to stop Recorder worker: denied");
  controller->toggle_recording();
  tasks.finish("read");
  // A second press while the stop runs does nothing.
  controller->toggle_recording();
  // Only the stop is queued. Had the second press been accepted, a "read" would stand behind it,
  // because a press begins with one.
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"stop-watcher"});
  tasks.finish("stop-watcher");
  EXPECT_EQ(screen.last_notice(), "RuntimeError: Unable to stop Recorder worker: denied");
  // No refresh is arranged after a stop that did not happen.
  EXPECT_TRUE(screen.timers.empty());
  // The press is taken again, as its new "read" shows, so the failed stop has released the guard.
  controller->toggle_recording();
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
}

// A press first queues "sync-switch", which looks at the credentials. With credentials it flips
// the setting and is done; without them it goes on to a registration, a second task with its own
// label and busy flag.
TEST_F(ControllerTest, TheSyncButtonPausesResumesOrRegistersByTheCredentials) {
  struct Case {
    bool connected;
    bool enabled;
    std::string notice;
    std::optional<std::string> tone;
  };
  for (const Case& c : std::vector<Case>{
           {true, true, "Private sync paused. Local recording continues.", "amber"},
           {true, false, "Private sync resumed.", "moss"},
       }) {
    fake.connected = c.connected;
    fake.sync_enabled = c.enabled;
    controller->toggle_private_sync();
    tasks.finish("sync-switch");
    EXPECT_EQ(screen.last_notice(), c.notice);
    EXPECT_EQ(screen.last_tone(), c.tone);
    // The stored setting itself must have changed, not just the notice. In the first row it goes
    // from true to false, in the second from false to true.
    EXPECT_EQ(fake.sync_enabled, !c.enabled);
    EXPECT_FALSE(controller->busy());
    // The card follows.
    EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
    // Running the queued read empties the queue, so the next row's comparison of the whole list
    // starts from nothing.
    tasks.finish_all();
  }

  // Without credentials: a registration.
  fake.connected = false;
  controller->toggle_private_sync();
  tasks.finish("sync-switch");
  // The flag is up only after the switch has found no credentials; in the two rows above it was
  // down at this same point.
  EXPECT_TRUE(controller->busy());
  EXPECT_EQ(screen.buttons.back().text, std::string("CONNECTING\u2026"));
  EXPECT_EQ(screen.buttons.back().enabled, false);
  tasks.finish("register");
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(screen.buttons.back().enabled, true);
  EXPECT_EQ(screen.last_notice(), "Private sync connected \u00b7 binding code BIND-7788");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
}

// The failure has to undo what the registration set, the flag and the disabled button, and still
// queue the read. Otherwise one refused connection would lock the guarded actions.
TEST_F(ControllerTest, AFailedRegistrationClearsBusyReenablesTheButtonAndRefreshesTheCard) {
  fake.service_failure = Failure(kind::URLError, "connection refused");
  controller->toggle_private_sync();
  tasks.finish("sync-switch");
  tasks.finish("register");
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(screen.buttons.back().enabled, true);
  EXPECT_EQ(screen.last_notice(), "URLError: connection refused");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("coral"));
  // The card is filled by this read and not by the failed attempt itself, so it shows the state as
  // it really stands: still not connected.
  tasks.finish("read");
  ASSERT_TRUE(screen.sync);
  EXPECT_EQ(screen.sync->state, SyncState::not_connected);
}

TEST_F(ControllerTest, WhileBusyTheGuardedActionsDoNothingAndTheOthersGoOn) {
  discovered(supported_build());
  controller->toggle_recording();
  tasks.finish("read");
  ASSERT_TRUE(controller->busy());  // the start waits in the queue
  // The start is dropped without being finished, so nothing lowers the flag and it stays up
  // through the whole table.
  tasks.queue.clear();

  struct Action {
    const char* name;
    std::function<void()> press;
    std::vector<std::string> queued;
  };
  // With credentials present, forgetting gets past its "not connected" answer further down and
  // reaches the question.
  fake.connected = true;
  // An empty list means that the busy flag turned the action away. Recording, sync and the browser
  // handoff are guarded; listing, export, update check and scan queue their work regardless.
  const std::vector<Action> actions = {
      {"record", [&] { controller->toggle_recording(); }, {}},
      {"sync", [&] { controller->toggle_private_sync(); }, {}},
      {"library", [&] { controller->open_my_showdowns(); }, {}},
      {"list", [&] { controller->refresh_showdowns(); }, {"read"}},
      {"export", [&] { controller->export_archive("showdown-1"); }, {"export"}},
      {"updates", [&] { controller->check_updates(); }, {"update-check"}},
      {"scan", [&] { controller->scan_again(); }, {"discover"}},
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    action.press();
    EXPECT_EQ(tasks.names(), action.queued);
    tasks.queue.clear();
  }
  // Forgetting does not look at the flag: it asks.
  screen.answers = {true};
  controller->forget_device();
  EXPECT_EQ(screen.questions.size(), 1u);
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"revoke"});
}

TEST_F(ControllerTest, ForgetAsksFirstAndDoesWhatTheCredentialsAndTheServiceAllow) {
  // The optional answer also says how many questions are expected: one when it is set, none when
  // it is not. The service's failure outranks its reply, so the "unreachable" row ends in an error
  // although its revoked value is true.
  struct Case {
    const char* name;
    bool connected;
    std::optional<Failure> unreadable;
    std::optional<bool> answer;  // nothing: no question expected
    std::optional<Failure> service;
    bool revoked;
    std::string notice;  // "" : nothing shown
    bool forgotten;
  };
  // With unreadable credentials the question is still asked. A yes removes them locally and counts
  // as forgotten; a no shows why they could not be read, whereas declining with readable
  // credentials shows nothing.
  const Failure damaged(kind::OSError, "the token could not be unprotected");
  const std::vector<Case> cases = {
      {"not connected", false, std::nullopt, std::nullopt, std::nullopt, true,
       "This Recorder is not connected to private sync.", false},
      {"declined", true, std::nullopt, false, std::nullopt, true, "", false},
      {"revoked", true, std::nullopt, true, std::nullopt, true,
       "This device was forgotten. Local Showdowns remain on this PC.", true},
      {"refused", true, std::nullopt, true, std::nullopt, false,
       "RuntimeError: The device could not be revoked; credentials were kept so you can retry",
       false},
      {"unreachable", true, std::nullopt, true, Failure(kind::URLError, "timed out"), true,
       "URLError: timed out", false},
      {"unreadable, removed", true, damaged, true, std::nullopt, true,
       "This device was forgotten. Local Showdowns remain on this PC.", true},
      {"unreadable, kept", true, damaged, false, std::nullopt, true,
       "OSError: the token could not be unprotected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeOperations{};
    screen = NotingScreen{};
    tasks.queue.clear();
    controller = std::make_unique<DesktopController>(fake.operations(), screen, tasks);
    fake.connected = c.connected;
    fake.credentials_failure = c.unreadable;
    fake.service_failure = c.service;
    fake.revoked = c.revoked;
    if (c.answer) screen.answers = {*c.answer};
    controller->forget_device();
    EXPECT_EQ(screen.questions.size(), c.answer ? 1u : 0u);
    // The flag is checked only where a revocation must be under way: credentials that can be read
    // and a yes. The other rows either stop early or have no revocation to wait for.
    if (!c.unreadable && c.answer && *c.answer) {
      EXPECT_TRUE(controller->busy());
    }
    // The revocation, then the local clean-up and the card's refresh.
    tasks.finish_all();
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(screen.last_notice(), c.notice);
    // The local clean-up runs exactly once or not at all. For "refused" and "unreachable" it stays
    // at 0, which is what keeps the credentials available for another try.
    EXPECT_EQ(fake.forgotten, c.forgotten ? 1 : 0);
  }
}

TEST_F(ControllerTest, ALocalCleanUpThatFailsShowsItsFailureAndStillRefreshesTheCard) {
  fake.connected = true;
  fake.forget_failure = Failure(kind::PermissionError, "[Errno 13] Permission denied");
  screen.answers = {true};
  controller->forget_device();
  // The revocation and the local clean-up are separate tasks in this order. When the clean-up
  // fails here, the service has already let go of the device, so the card still has to be read
  // again.
  tasks.finish("revoke");
  tasks.finish("forget");
  EXPECT_EQ(screen.last_notice(), "PermissionError: [Errno 13] Permission denied");
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
}

TEST_F(ControllerTest, TheHandoffOpensOnlyWhatTheScreenAcceptsAndAlwaysFreesItsButton) {
  struct Case {
    std::optional<Failure> service;
    std::optional<Failure> open;
    std::string notice;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "Browser connected with a one-time private handoff."},
           {std::nullopt,
            Failure(kind::ValueError, "Refusing to open an address that is not HTTPS"),
            "ValueError: Refusing to open an address that is not HTTPS"},
           {Failure(kind::RuntimeError, "Enable private sync before opening My Showdowns"),
            std::nullopt, "RuntimeError: Enable private sync before opening My Showdowns"},
       }) {
    // Both failures are set in every row, including to nothing, so that the refused address of the
    // second row does not carry over into the third.
    fake.service_failure = c.service;
    screen.open_failure = c.open;
    controller->open_my_showdowns();
    EXPECT_TRUE(controller->busy());
    EXPECT_EQ(screen.buttons.back().text, std::string("CONNECTING BROWSER\u2026"));
    tasks.finish("handoff");
    EXPECT_FALSE(controller->busy());
    // The label must return together with the enabled state on success, on a refused address and
    // on a failing service alike.
    EXPECT_EQ(screen.buttons.back().text, std::string("OPEN MY SHOWDOWNS"));
    EXPECT_EQ(screen.buttons.back().enabled, true);
    EXPECT_EQ(screen.last_notice(), c.notice);
  }
}

TEST_F(ControllerTest, ExportOpensTheExportsFolderAndNamesTheFileOrShowsTheFailure) {
  controller->export_archive("showdown-abc");
  // An export in progress counts as unsettled work until its result has been handled.
  EXPECT_FALSE(controller->settled());
  tasks.finish("export");
  EXPECT_TRUE(controller->settled());
  EXPECT_EQ(screen.opened, std::vector<std::string>{"/data/exports"});
  EXPECT_EQ(screen.last_notice(), "Exported showdown-abc.duskledger.json");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));

  fake.export_failure =
      Failure(kind::ValueError, "Archive contains a private field (local account path)");
  controller->export_archive("showdown-abc");
  tasks.finish("export");
  EXPECT_EQ(screen.last_notice(),
            "ValueError: Archive contains a private field (local account path)");
  // Still the one folder from the first export: a failed export opens nothing.
  EXPECT_EQ(screen.opened.size(), 1u);

  // Only the opening of the folder fails from here on, which separates a written file from a
  // folder that cannot be shown.
  fake.export_failure.reset();
  screen.open_failure = Failure(kind::OSError, "The folder could not be opened: /data/exports");
  controller->export_archive("showdown-abc");
  tasks.finish("export");
  // The file was written: that is said, and the folder problem apart.
  EXPECT_EQ(screen.last_notice(), "Exported showdown-abc.duskledger.json");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));
  EXPECT_EQ(screen.notices.back().advice,
            "The file is written. No file browser could open its folder here: find it in "
            "/data/exports. (OSError: The folder could not be opened: /data/exports)");
}

TEST_F(ControllerTest, ExportAsWritesWhereThePlayerChoseAndACancelledDialogDoesNothing) {
  // Cancelled: nothing runs, nothing is said.
  controller->export_archive_as("showdown-abc");
  // The noted question joins title, proposed path and file filter. The proposal is the exports
  // folder plus the Showdown's id and the ending, so "showdown-abc" gives
  // "showdown-abc.duskledger.json".
  EXPECT_EQ(screen.save_questions,
            std::vector<std::string>{"Export the archive as | "
                                     "/data/exports/showdown-abc.duskledger.json | "
                                     "DuskLedger archives (*.duskledger.json)"});
  EXPECT_FALSE(tasks.has("export"));
  EXPECT_TRUE(screen.notices.empty());

  // Chosen: the archive of that Showdown goes to that file; no folder is opened.
  screen.save_answers.push_back("/home/player/Desktop/first run.duskledger.json");
  controller->export_archive_as("showdown-abc");
  EXPECT_FALSE(controller->settled());
  tasks.finish("export");
  EXPECT_TRUE(controller->settled());
  ASSERT_EQ(fake.exported_to.size(), 1u);
  EXPECT_EQ(fake.exported_to[0].first, "showdown-abc");
  EXPECT_EQ(fake.exported_to[0].second, "/home/player/Desktop/first run.duskledger.json");
  EXPECT_TRUE(screen.opened.empty());
  // The notice takes the name from the chosen file, not from the Showdown's id.
  EXPECT_EQ(screen.last_notice(), "Exported first run.duskledger.json");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("moss"));
  EXPECT_EQ(screen.notices.back().advice,
            "Written to /home/player/Desktop/first run.duskledger.json.");

  // A folder that cannot be written is the chosen one, named.
  screen.save_answers.push_back("/media/stick/showdown-abc.duskledger.json");
  fake.export_failure = Failure(kind::OSError, "[Errno 30] Read-only file system");
  controller->export_archive_as("showdown-abc", ViewPlace::overview);
  tasks.finish("export");
  EXPECT_EQ(screen.last_notice(), "OSError: [Errno 30] Read-only file system");
  EXPECT_EQ(screen.last_tone(), std::optional<std::string>("coral"));
  // Only this part of the advice is fixed. The full stop right after the folder matters: it would
  // not match if the advice named the whole file path or the default exports folder.
  EXPECT_NE(screen.notices.back().advice.find("written to /media/stick."), std::string::npos)
      << screen.notices.back().advice;
  EXPECT_EQ(fake.exported_to.size(), 1u);
}

TEST_F(ControllerTest, TheUpdateLineFollowsTheOnlineCheckThenThePackagedManifest) {
  struct Case {
    UpdateOutcome outcome;
    std::string line;
    std::string tone;
  };
  // An answer from the online check decides first. If that check failed, the packaged manifest's
  // status is shown in amber; with neither, the line turns coral and carries the bare message
  // "timed out" without the failure's kind.
  const Failure offline(kind::URLError, "timed out");
  const std::vector<Case> cases = {
      {{Json::object({{"status", "update-available"}, {"latestVersion", "0.2.0"}}), std::nullopt,
        std::nullopt},
       "Recorder 0.2.0 is available.",
       "amber"},
      {{std::nullopt, offline, "up-to-date"},
       "Online check unavailable. Bundled manifest: up-to-date.",
       "amber"},
      {{std::nullopt, offline, std::nullopt}, "Update check failed: timed out", "coral"},
  };
  for (const Case& c : cases) {
    fake.update = c.outcome;
    controller->check_updates();
    // This line must appear as soon as the check is asked for, before the background task has run.
    EXPECT_EQ(screen.update_lines.back().text, "Checking the DuskLedger release manifest\u2026");
    EXPECT_EQ(screen.update_lines.back().tone, "cyan");
    tasks.finish("update-check");
    EXPECT_EQ(screen.update_lines.back().text, c.line);
    EXPECT_EQ(screen.update_lines.back().tone, c.tone);
  }
}

TEST_F(ControllerTest, ARefreshThatComesBackLateNeverOverwritesANewerOne) {
  discovered(supported_build());
  fake.facts.worker_running = false;
  controller->refresh_runtime();
  fake.facts.worker_running = true;  // read by the second refresh only
  controller->refresh_runtime();
  // The second comes back first, the first after it.
  BackgroundTask first = std::move(tasks.queue.front());
  // Both tasks are called "read", so the older one is taken out by hand; that leaves the newer one
  // as the only match for the next finish.
  tasks.queue.pop_front();
  tasks.finish("read");
  EXPECT_EQ(controller->runtime_state(), RuntimeState::recording);
  // The late refresh will now read "not running". If its result were applied, the state would fall
  // back from recording, so the check below can tell the difference.
  fake.facts.worker_running = false;
  // The first call does the background part and returns the step that delivers the result; the
  // second call runs that step.
  first.work()();
  EXPECT_EQ(controller->runtime_state(), RuntimeState::recording);
  // A result that is thrown away still counts as having come back, or the controller would wait
  // for it for good.
  EXPECT_TRUE(controller->settled());
}

TEST_F(ControllerTest, OnePeriodicCycleArrangesItsNextRefreshOnlyOnceItCameBack) {
  controller->start();
  ASSERT_EQ(screen.timers.size(), 1u);
  EXPECT_EQ(screen.timers[0].first, 1500);
  // The timer is fired by hand. It queues a read but sets no new timer yet, so a slow read cannot
  // make periodic refreshes pile up.
  screen.timers[0].second();
  EXPECT_EQ(screen.timers.size(), 1u);  // not before the read is back
  tasks.finish("read");
  ASSERT_EQ(screen.timers.size(), 2u);
  EXPECT_EQ(screen.timers[1].first, 2500);
  EXPECT_EQ(controller->periodic_refresh_count(), 1);
  // Refreshes of other kinds arrange nothing.
  controller->refresh_runtime();
  tasks.finish("read");
  EXPECT_EQ(screen.timers.size(), 2u);
  // One refresh came from the timer and one was asked for directly. The periodic count checked
  // above covers only the first kind.
  EXPECT_EQ(controller->refresh_count(), 2);
}

TEST_F(ControllerTest, FailedReadsKeepTheLatestCardAndTurnTheSyncCardToAttention) {
  fake.facts.latest =
      LatestFacts{true, ShowdownSummary{"showdown-x-0123456789ab", "complete", 4}, 2};
  controller->refresh_runtime();
  tasks.finish("read");
  ASSERT_TRUE(screen.latest);
  // The title combines two sources: day 4 comes from the summary and the 2 battles from the count
  // beside it.
  EXPECT_EQ(screen.latest->title, "Day 4 \u00b7 2 battles saved");

  fake.facts.latest = LatestFacts{false, std::nullopt, 0};
  fake.facts.sync = SyncFacts{"PermissionError", std::nullopt, Json()};
  controller->refresh_runtime();
  tasks.finish("read");
  // The card has been shown once in all, so the failed read did not replace it with an empty one.
  EXPECT_EQ(screen.latest_shown, 1);
  EXPECT_EQ(screen.sync->title, "PRIVATE SYNC NEEDS ATTENTION");

  // The list: rows, or nothing and the failure on the notice line.
  fake.showdowns = {ShowdownSummary{"showdown-1", "capturing", 1}};
  controller->refresh_showdowns();
  tasks.finish("read");
  ASSERT_TRUE(screen.lists.back());
  EXPECT_EQ(screen.lists.back()->size(), 1u);
  fake.showdowns_failure = Failure(kind::SqliteDatabaseError, "file is not a database");
  controller->refresh_showdowns();
  tasks.finish("read");
  // A failed read hands over no list at all, which differs from a list with no rows: the screen
  // can tell "unknown" from "no Showdowns yet".
  EXPECT_FALSE(screen.lists.back());
  EXPECT_EQ(screen.last_notice(), "sqlite3.DatabaseError: file is not a database");
}

}  // namespace
}  // namespace dl::desktop::test
