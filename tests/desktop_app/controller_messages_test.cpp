// The window never says the wrong thing: messages answer on the view where
// their action was started, busy buttons keep their busy text through
// refreshes, a press ignored for another action says so, the card keeps
// looking until the first discovery has answered, and successes are moss.
#include <gtest/gtest.h>

#include <memory>

#include "tests/desktop_app/controller_harness.h"

namespace dl::desktop::test {
namespace {

class ControllerMessagesTest : public ControllerFixture {
 protected:
  // Takes a scan through both of its background steps, so the card reflects the given build on
  // return; nullopt stands for no game found. The fake's facts have to be set before the call to
  // be part of that read.
  void discovered(std::optional<BuildResult> build) {
    fake.discovery = build
                         ? DiscoveryResult{std::filesystem::path("/games/Quorvel Showdown"), build}
                         : DiscoveryResult{};
    controller->scan_again();
    tasks.finish("discover");
    tasks.finish("read");
  }
  // Needs at least one notice, as back() on an empty vector is undefined.
  const Notice& last() const { return screen.notices.back(); }
};

TEST_F(ControllerMessagesTest, TheCardKeepsLookingUntilTheFirstDiscoveryHasAnswered) {
  controller->start();  // discovery out, checking a large pack
  // The screen only stores timers, so the first is called by hand. Discovery is still queued at
  // this point, which makes the read below answer before it.
  screen.timers[0].second();
  tasks.finish("read");
  ASSERT_TRUE(screen.runtime);
  EXPECT_EQ(screen.runtime->title, "LOOKING FOR QUORVEL SHOWDOWN");
  EXPECT_EQ(controller->runtime_state(), RuntimeState::looking);
  tasks.finish("discover");  // nothing found
  tasks.finish("read");
  EXPECT_EQ(screen.runtime->title, "QUORVEL SHOWDOWN NOT FOUND");

  // A first discovery that fails has answered too: the card says what is known.
  FakeOperations failing;
  // A second set of fakes is needed because the fixture's controller has already had its first
  // discovery.
  NotingScreen other;
  QueuedTasks queue;
  DesktopOperations ops = failing.operations();
  // Replaces one operation and leaves the others bound to failing. The exception leaves the task's
  // work, and finish hands it to the task's failure handler, which leads to the notice checked
  // below.
  ops.discover = []() -> DiscoveryResult { throw Failure(kind::PermissionError, "registry"); };
  DesktopController second(ops, other, queue);
  second.start();
  queue.finish("discover");
  EXPECT_EQ(other.notices.back().text, "PermissionError: registry");
  queue.finish("read");
  EXPECT_EQ(other.runtime->title, "QUORVEL SHOWDOWN NOT FOUND");
}

TEST_F(ControllerMessagesTest, BusyButtonsKeepTheirBusyTextThroughRefreshesUntilTheActionEnds) {
  discovered(supported_build());
  // The start: every refresh while it runs keeps "PREPARING…".
  controller->toggle_recording();
  tasks.finish("read");
  controller->refresh_runtime(true);
  tasks.finish("read");
  // The read has refreshed the card, yet the button keeps its busy text. The title follows the
  // facts, where no recording is running yet.
  EXPECT_EQ(screen.runtime->button_text, "PREPARING\u2026");
  EXPECT_EQ(screen.runtime->title, "READY FOR YOUR NEXT SHOWDOWN");
  tasks.finish("start-watcher");
  // No read is finished in between, so the new text comes from the end of the action itself.
  EXPECT_EQ(screen.runtime->button_text, "STOP RECORDING");
  // Empties the queue. finish takes the first task of a name, so a leftover read would be run in
  // place of the ones queued below.
  tasks.finish_all();

  // The registration keeps "CONNECTING…"; the handoff keeps its button disabled.
  controller->toggle_private_sync();
  // The fake is not connected, so the switch reports that and the controller goes on to register,
  // which is the task finished further down.
  tasks.finish("sync-switch");
  controller->refresh_runtime();
  tasks.finish("read");
  EXPECT_EQ(screen.sync->toggle_text, std::optional<std::string>("CONNECTING\u2026"));
  // The fake's registration changes connected and sync_enabled but not the facts, so the state
  // that the next read should find is set by hand.
  fake.facts.sync = SyncFacts{std::nullopt, std::string("BIND-7788"),
                              Json::object({{"enabled", true}, {"pending", 0}})};
  tasks.finish("register");
  tasks.finish("read");
  EXPECT_EQ(screen.sync->toggle_text, std::optional<std::string>("PAUSE PRIVATE SYNC"));

  controller->open_my_showdowns();
  controller->refresh_runtime();
  tasks.finish("read");
  EXPECT_FALSE(screen.sync->library_enabled);  // left as the handoff set it: disabled
  tasks.finish("handoff");
  // The end of the handoff gives the button back through show_button, before another read has come
  // in. The refresh after it must then agree that the button is enabled.
  EXPECT_EQ(screen.buttons.back().text, std::optional<std::string>("OPEN MY SHOWDOWNS"));
  EXPECT_EQ(screen.buttons.back().enabled, true);
  controller->refresh_runtime();
  tasks.finish("read");
  EXPECT_EQ(screen.sync->library_enabled, true);
}

TEST_F(ControllerMessagesTest, APressIgnoredForAnotherActionSaysSoWhereItWasPressed) {
  discovered(supported_build());
  // This handoff is left unfinished on purpose: it keeps the controller busy through all three
  // cases. The last case presses the very action that is running.
  controller->open_my_showdowns(ViewPlace::showdowns);  // a handoff holds `busy`
  struct Case {
    const char* name;
    std::function<void()> press;
    ViewPlace place;
  };
  for (const Case& c : std::vector<Case>{
           {"record", [&] { controller->toggle_recording(); }, ViewPlace::overview},
           {"sync", [&] { controller->toggle_private_sync(); }, ViewPlace::overview},
           {"library on the list", [&] { controller->open_my_showdowns(ViewPlace::showdowns); },
            ViewPlace::showdowns},
       }) {
    SCOPED_TRACE(c.name);
    c.press();
    EXPECT_EQ(last().text, "Another action is still running. Try again once it has finished.");
    EXPECT_EQ(last().place, c.place);
  }
  // The ignored presses have queued nothing; the handoff is still the one task waiting.
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"handoff"});
}

TEST_F(ControllerMessagesTest, MessagesAnswerOnTheViewWhereTheirActionWasStarted) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string text;
    std::string tone;
    ViewPlace place;
  };
  const std::string id = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  // The cases share one controller and run in order. Each finishes the task it starts and resets
  // the failure it sets; otherwise the next press would be ignored as busy or get the wrong
  // answer.
  for (const Case& c : std::vector<Case>{
           {"export",
            [&] {
              controller->export_archive(id);
              tasks.finish("export");
            },
            "Exported " + id + ".duskledger.json", "moss", ViewPlace::showdowns},
           {"export that fails",
            [&] {
              fake.export_failure = Failure(kind::ValueError, "Recorder Showdown was not found");
              controller->export_archive(id);
              tasks.finish("export");
              fake.export_failure.reset();
            },
            "ValueError: Recorder Showdown was not found", "coral", ViewPlace::showdowns},
           {"library from the list without credentials",
            [&] {
              fake.service_failure = Failure(kind::RuntimeError, ENABLE_SYNC_FIRST);
              controller->open_my_showdowns(ViewPlace::showdowns);
              tasks.finish("handoff");
              fake.service_failure.reset();
            },
            "RuntimeError: Enable private sync before opening My Showdowns", "coral",
            ViewPlace::showdowns},
           {"forget without credentials", [&] { controller->forget_device(); },
            "This Recorder is not connected to private sync.", "muted", ViewPlace::settings},
           {"update check from the record button",
            [&] {
              // Stays set after this case, and the check from Settings below relies on it for its
              // answer.
              fake.update.evaluation = Json::object({{"status", "up-to-date"}});
              controller->check_updates(ViewPlace::overview);
              tasks.finish("update-check");
            },
            "You're up to date.", "moss", ViewPlace::overview},
       }) {
    SCOPED_TRACE(c.name);
    c.act();
    ASSERT_FALSE(screen.notices.empty());
    EXPECT_EQ(last().text, c.text);
    EXPECT_EQ(last().tone, std::optional<std::string>(c.tone));
    EXPECT_EQ(last().place, c.place);
  }
  // A check started on Settings answers on its own line only.
  const std::size_t notices = screen.notices.size();
  // The outcome is the same as in the last case and just the place differs. There it gave a
  // notice; here the number of notices must stay as it was and the text appears on the update
  // line.
  controller->check_updates(ViewPlace::settings);
  tasks.finish("update-check");
  EXPECT_EQ(screen.notices.size(), notices);
  EXPECT_EQ(screen.update_lines.back().text, "You're up to date.");
}

}  // namespace
}  // namespace dl::desktop::test

namespace dl::desktop::test {
namespace {

TEST(FailureWords, HealthErrorsAndFailingUploadsAreSaidInWordsWithTheTechnicalTextBeside) {
  struct Case {
    ProblemView shown;
    std::string text;
    std::string technical;
  };
  // For health errors the technical text is the code, a colon and the detail, and "day=3" in the
  // detail supplies the day in the words. The upload cases cover three wordings: URLError for a
  // service not reached, HTTPError for a refusal, and ValueError for the general sentence.
  for (const Case& c : std::vector<Case>{
           {health_problem_view({"replay-failed", "day=3;RuntimeError: runner exited with 2"}),
            "Battles are not being replayed: the replay of day 3 failed. Its battle is kept and "
            "can be replayed later.",
            "replay-failed: day=3;RuntimeError: runner exited with 2"},
           {health_problem_view({"capture-failed", "OSError: [Errno 13] Permission denied"}),
            "The game's save files could not be read on the last try. Recording goes on trying.",
            "capture-failed: OSError: [Errno 13] Permission denied"},
           {upload_problem_view("URLError: <urlopen error timed out>"),
            "Uploads are failing: the DuskLedger service could not be reached. They are retried "
            "automatically.",
            "URLError: <urlopen error timed out>"},
           {upload_problem_view("HTTPError: HTTP Error 503: Service Unavailable"),
            "Uploads are failing: the DuskLedger service refused the upload. They are retried "
            "automatically.",
            "HTTPError: HTTP Error 503: Service Unavailable"},
           {upload_problem_view("ValueError: archive too large"),
            "Uploads are failing: an upload could not be completed. They are retried "
            "automatically.",
            "ValueError: archive too large"},
       }) {
    EXPECT_EQ(c.shown.text, c.text);
    EXPECT_EQ(c.shown.technical, c.technical);
  }
  // The sync card keeps the Part's detail and adds the words; without an error, nothing.
  const SyncView failing = sync_view_connected(
      "BIND", Json::object({{"enabled", true}, {"pending", 2}, {"lastError", "URLError: x"}}));
  // The detail mentions the retry but not the error, whose raw text is found in problem alone.
  EXPECT_EQ(failing.detail,
            "2 pending \u00b7 last sync waiting for the first sync \u00b7 retry scheduled");
  ASSERT_TRUE(failing.problem);
  EXPECT_EQ(failing.problem->technical, "URLError: x");
  EXPECT_FALSE(
      sync_view_connected("BIND", Json::object({{"enabled", true}, {"pending", 0}})).problem);
}

TEST_F(ControllerMessagesTest, AHealthErrorShowsOnTheStatusCardWhileTheGameIsThere) {
  // Set before the discovery so that its read picks them up. The worker is given twice because
  // find_worker and read_facts answer separately.
  fake.facts.health = HealthProblem{"replay-failed", "day=2;RuntimeError: boom"};
  fake.worker = ProcessId{77};
  fake.facts.worker_running = true;
  discovered(supported_build());
  EXPECT_EQ(screen.runtime->title, "YOUR SHOWDOWNS ARE BEING RECORDED");
  ASSERT_TRUE(screen.runtime->problem);
  EXPECT_EQ(screen.runtime->problem->technical, "replay-failed: day=2;RuntimeError: boom");
  // Fixed meanwhile: the line goes.
  fake.facts.health.reset();
  // Changing the fake does not touch the card; a refresh has to be asked for and its read
  // finished.
  controller->refresh_runtime();
  tasks.finish("read");
  EXPECT_FALSE(screen.runtime->problem);
  // Without the game the card has other things to say.
  fake.facts.health = HealthProblem{"replay-failed", "day=2;RuntimeError: boom"};
  // The health problem is set again first, so its absence from the card must come from the missing
  // game and not from the reset above.
  discovered(std::nullopt);
  EXPECT_FALSE(screen.runtime->problem);
}

}  // namespace
}  // namespace dl::desktop::test
