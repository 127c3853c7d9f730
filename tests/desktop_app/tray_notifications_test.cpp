// The tray and the desktop notifications, decided without a window: what the
// tray says in each state, the texts of the two notifications, when each is
// due (once per event, not on every refresh), the player's switch for them,
// and the journal read that tells a Showdown recorded whole.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/digest.h"
#include "desktop_app/window/journal_reads.h"
#include "desktop_app/window/notification_watch.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/desktop_app/controller_harness.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_support.h"

namespace dl::desktop::test {
namespace {

using std::chrono::minutes;

// The texts show only the last group of an id, so the two ids differ there and can be told apart
// in a notification.
const char* const ID_A = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-00000000000a";
const char* const ID_B = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-00000000000b";

// Ended and completeness are set separately, because a Showdown can have ended while its account
// is still partial or absent. The default of day 4 is what later gives "4 days" in a text.
ShowdownSummary showdown(const std::string& id, bool ended, const std::string& completeness,
                         std::int64_t day = 4) {
  ShowdownSummary summary;
  summary.archive_showdown_id = id;
  summary.status = ended ? "complete" : "capturing";
  summary.latest_day = day;
  summary.ended = ended;
  summary.outcome = ended ? "victory" : "";
  summary.completeness = completeness;
  return summary;
}

// ---- texts ------------------------------------------------------------------------------

TEST(TrayTexts, TheTraySaysTheStateAndOffersTheRecordItemOnlyWhereTheButtonRecords) {
  struct Case {
    RuntimeState state;
    bool starting, stopping;
    const char* status;
    const char* record_text;
    bool enabled, recording;
  };
  // Only ready and recording offer the item. While a stop is under way the recording flag stays
  // true, since the recording has not ended yet.
  const std::vector<Case> cases = {
      {RuntimeState::looking, false, false, "Looking for Quorvel Showdown\u2026", "Start recording",
       false, false},
      {RuntimeState::game_missing, false, false, "Quorvel Showdown not found", "Start recording",
       false, false},
      {RuntimeState::build_unsupported, false, false, "Game update needs Recorder support",
       "Start recording", false, false},
      {RuntimeState::ready, false, false, "Not recording", "Start recording", true, false},
      {RuntimeState::recording, false, false, "Recording your Showdowns", "Stop recording", true,
       true},
      // A start or a stop under way holds the item until it ends.
      {RuntimeState::ready, true, false, "Not recording", "Preparing\u2026", false, false},
      {RuntimeState::recording, false, true, "Recording your Showdowns", "Stopping\u2026", false,
       true},
  };
  for (const Case& c : cases) {
    // One side has to be a std::string, as two plain C strings cannot be added.
    SCOPED_TRACE(c.status + std::string(" / ") + c.record_text);
    const TrayView view = tray_view(c.state, latest_view_empty(), c.starting, c.stopping);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.record_text, c.record_text);
    EXPECT_EQ(view.record_enabled, c.enabled);
    EXPECT_EQ(view.recording, c.recording);
  }
}

TEST(TrayTexts, TheLatestLineAndTheTooltipCarryTheLatestCardsWords) {
  // The tooltip is three lines: the name, the status and the latest line. The "Latest:" prefix
  // appears only when there is a Showdown to speak of.
  const TrayView none = tray_view(RuntimeState::ready, latest_view_empty());
  EXPECT_EQ(none.latest, "No Showdown captured yet");
  EXPECT_EQ(none.tooltip, "DuskLedger Recorder\nNot recording\nNo Showdown captured yet");

  const ShowdownSummary newest{"showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4};
  const TrayView some = tray_view(RuntimeState::recording, latest_view(newest, 2));
  EXPECT_EQ(some.latest,
            "Latest: Day 4 \u00b7 2 battles saved \u00b7 Complete \u00b7 0123456789ab");
  EXPECT_EQ(some.tooltip,
            "DuskLedger Recorder\nRecording your Showdowns\nLatest: Day 4 \u00b7 2 battles saved "
            "\u00b7 Complete \u00b7 0123456789ab");
}

TEST(TrayTexts, TheNotificationsNameTheShowdownOrTheUploadsProblem) {
  ShowdownSummary won =
      showdown("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", true, "complete", 7);
  // Wins and lives appear in the text because they are set here. The lost Showdown below has
  // neither, and its text goes straight from the result to the closing sentence.
  won.wins = 10;
  won.lives = 1;
  const DesktopNotification whole = recorded_whole_notification(won);
  EXPECT_EQ(whole.kind, NotificationKind::recorded_whole);
  EXPECT_EQ(whole.title, "Showdown recorded whole");
  EXPECT_EQ(whole.text,
            "Showdown 0123456789ab \u00b7 7 days \u00b7 Won \u00b7 10 wins \u00b7 1 life. Every "
            "battle is saved on this PC.");
  EXPECT_FALSE(whole.warning);
  ShowdownSummary lost = showdown(ID_A, true, "complete", 1);
  lost.outcome = "defeat";
  EXPECT_EQ(recorded_whole_notification(lost).text,
            "Showdown 00000000000a \u00b7 1 day \u00b7 Lost. Every battle is saved on this PC.");

  // The sentence is chosen by the kind of the stored error, and the raw details, such as
  // "connection refused", do not reach the player. An error of another kind gets the general
  // wording of the third case.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"URLError: connection refused",
       "Uploads are failing: the DuskLedger service could not be reached. They are retried "
       "automatically. Local recording continues."},
      {"HTTPError: 503 Service Unavailable",
       "Uploads are failing: the DuskLedger service refused the upload. They are retried "
       "automatically. Local recording continues."},
      {"ValueError: archive too large",
       "Uploads are failing: an upload could not be completed. They are retried automatically. "
       "Local recording continues."},
  };
  for (const auto& [stored, text] : failures) {
    const DesktopNotification failing = sync_failing_notification(stored);
    EXPECT_EQ(failing.kind, NotificationKind::sync_failing);
    EXPECT_EQ(failing.title, "Private sync has failed for an hour");
    EXPECT_EQ(failing.text, text) << stored;
    EXPECT_TRUE(failing.warning);
  }
}

TEST(TrayTexts, OnlyAnEndedShowdownWithACompleteAccountIsRecordedWhole) {
  // Both conditions are needed: the Showdown has ended and its account is complete. Each line
  // below takes one or both away.
  EXPECT_TRUE(recorded_whole(showdown(ID_A, true, "complete")));
  EXPECT_FALSE(recorded_whole(showdown(ID_A, true, "partial")));
  // An old terminal record without an account is no proof.
  EXPECT_FALSE(recorded_whole(showdown(ID_A, true, "")));
  EXPECT_FALSE(recorded_whole(showdown(ID_A, false, "")));
}

// ---- when a notification is due ------------------------------------------------------

std::vector<std::string> ids(const std::vector<ShowdownSummary>& rows) {
  // The order is kept, since the tests also check in which order the news is told.
  std::vector<std::string> result;
  for (const ShowdownSummary& row : rows) result.push_back(row.archive_showdown_id);
  return result;
}

TEST(NotificationWatch, EachShowdownRecordedWholeIsToldOnceAndWhatWasWholeAtTheFirstReadNever) {
  // One watch runs through the whole test, because it remembers what it has seen between calls.
  // The first call only sets what is already known, so the order of the calls is part of the test.
  NotificationWatch watch;
  // Whole before the window opened: no news.
  EXPECT_TRUE(watch.newly_whole({showdown(ID_A, true, "complete")}).empty());
  // B is played, ends partial, and its replays complete the account later.
  EXPECT_TRUE(
      watch.newly_whole({showdown(ID_B, false, ""), showdown(ID_A, true, "complete")}).empty());
  // An end with a partial account is no news yet, and it must not mark B as told, or the completed
  // account would go unannounced.
  EXPECT_TRUE(watch.newly_whole({showdown(ID_B, true, "partial"), showdown(ID_A, true, "complete")})
                  .empty());
  EXPECT_EQ(
      ids(watch.newly_whole({showdown(ID_B, true, "complete"), showdown(ID_A, true, "complete")})),
      std::vector<std::string>{ID_B});
  // The refreshes that follow read the same rows: nothing again.
  EXPECT_TRUE(
      watch.newly_whole({showdown(ID_B, true, "complete"), showdown(ID_A, true, "complete")})
          .empty());
}

TEST(NotificationWatch, ShowdownsThatBecameWholeBetweenTwoReadsAreToldOldestFirst) {
  NotificationWatch watch;
  // An empty first read still counts as the first. Both Showdowns that follow are therefore news
  // and not taken for old ones.
  EXPECT_TRUE(watch.newly_whole({}).empty());
  // The read is newest first.
  EXPECT_EQ(
      ids(watch.newly_whole({showdown(ID_B, true, "complete"), showdown(ID_A, true, "complete")})),
      (std::vector<std::string>{ID_A, ID_B}));
}

TEST(NotificationWatch, AFailingSyncIsToldOnceAfterAnHourWithoutASuccessBetween) {
  using H = SyncHealth;
  // Minutes are counted from the start of the case, and the last member says whether this very
  // reading has to bring the notice.
  struct Step {
    H health;
    int minute;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The hour runs from the first failure of a streak and is reached at exactly 60 minutes. In the
  // second case the success at 30 ends the first streak, the next begins at 40, so 99 is 59
  // minutes in and 100 is due. In the fourth, the unknown reading at 70 brings no notice although
  // the hour is over; the failure at 71 does, still counted from 0.
  const std::vector<Case> cases = {
      {"an hour of failures",
       {{H::failing, 0, false},
        {H::failing, 59, false},
        {H::failing, 60, true},
        {H::failing, 61, false},
        {H::failing, 600, false}}},
      {"a success restarts the hour",
       {{H::failing, 0, false},
        {H::fine, 30, false},
        {H::failing, 40, false},
        {H::failing, 99, false},
        {H::failing, 100, true}}},
      {"a success after the notice allows the next one",
       {{H::failing, 0, false},
        {H::failing, 60, true},
        {H::fine, 61, false},
        {H::failing, 62, false},
        {H::failing, 122, true}}},
      // Unreadable credentials or status prove nothing either way.
      {"an unknown reading keeps the streak",
       {{H::failing, 0, false},
        {H::unknown, 30, false},
        {H::unknown, 70, false},
        {H::failing, 71, true}}},
      {"unknown alone never starts one",
       {{H::unknown, 0, false},
        {H::unknown, 120, false},
        {H::failing, 121, false},
        {H::failing, 180, false},
        {H::failing, 181, true}}},
  };
  // The time is handed to the watch and not read from a clock inside it, so hours pass here
  // without waiting.
  const MonotonicTime start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh watch, or a streak or a notice already given would carry over from
    // the case before.
    NotificationWatch watch;
    for (const Step& step : c.steps) {
      EXPECT_EQ(watch.sync_failure_due(step.health, start + minutes(step.minute)), step.due)
          << "minute " << step.minute;
    }
  }
}

TEST(NotificationWatch, TheUploadsFailOnlyWhileSyncIsOnWithAStoredError) {
  // The error is passed as Json so that null and an empty string can both be tried; both mean that
  // there is no error.
  auto status = [](bool enabled, Json last_error) {
    return Json::object({{"enabled", enabled},
                         {"pending", 2},
                         {"lastUploadedAt", nullptr},
                         {"lastError", std::move(last_error)}});
  };
  struct Case {
    const char* name;
    SyncFacts facts;
    SyncHealth health;
  };
  // Paused and not connected count as fine even with an old error stored. As the watch takes fine
  // for a success, pausing sync also ends a running streak. Only a status that could not be read
  // is unknown.
  const std::vector<Case> cases = {
      {"on, error",
       {std::nullopt, "BIND-1", status(true, "URLError: refused")},
       SyncHealth::failing},
      {"on, no error", {std::nullopt, "BIND-1", status(true, nullptr)}, SyncHealth::fine},
      {"on, empty error", {std::nullopt, "BIND-1", status(true, "")}, SyncHealth::fine},
      {"paused, error",
       {std::nullopt, "BIND-1", status(false, "URLError: refused")},
       SyncHealth::fine},
      {"not connected",
       {std::nullopt, std::nullopt, status(true, "URLError: refused")},
       SyncHealth::fine},
      {"unreadable", {"OSError", std::nullopt, Json()}, SyncHealth::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_health(c.facts), c.health) << c.name;
}

// ---- through the controller -------------------------------------------------------------

class TrayScreen : public NotingScreen {
 public:
  // Everything shown is kept in order, so a test can ask for the latest view, for the number of
  // notices or for the whole sequence.
  std::vector<TrayView> trays;
  std::vector<DesktopNotification> notifications;
  std::vector<bool> settings_shown;

  void show_tray(const TrayView& view) override { trays.push_back(view); }
  void show_notification(const DesktopNotification& notification) override {
    notifications.push_back(notification);
  }
  void show_notifications_setting(bool enabled) override { settings_shown.push_back(enabled); }

  std::vector<std::string> titles() const {
    std::vector<std::string> result;
    for (const DesktopNotification& notification : notifications)
      result.push_back(notification.title);
    return result;
  }
};

class TrayControllerTest : public ::testing::Test {
 protected:
  FakeOperations fake;
  TrayScreen screen;
  QueuedTasks tasks;
  MonotonicTime now{};
  std::optional<WindowSettings> stored;  // what the settings file holds
  // While this is set, reading and writing the settings both fail. A test that wants only the
  // write to fail sets it after make().
  std::optional<Failure> settings_failure;
  std::vector<WindowSettings> written;
  // The controller is declared last and so destroyed first, while the screen, the tasks and the
  // members its callbacks use still exist.
  std::unique_ptr<DesktopController> controller;

  void SetUp() override {
    // With a supported game found the controller comes to ready, where the record item is enabled.
    // Building it is left to make(), so that a test can first set the facts and the stored
    // settings.
    fake.discovery =
        DiscoveryResult{std::filesystem::path("/games/Quorvel Showdown"), supported_build()};
  }

  void make() {
    DesktopOperations ops = fake.operations();
    ops.read_settings = [this]() {
      if (settings_failure) throw *settings_failure;
      // Without a stored choice the default settings apply, as with a missing file.
      return stored.value_or(WindowSettings{});
    };
    ops.write_settings = [this](const WindowSettings& settings) {
      // The failure comes before anything is noted, so a failed write leaves both the list of
      // writes and the stored choice as they were.
      if (settings_failure) throw *settings_failure;
      written.push_back(settings);
      stored = settings;
    };
    // The clock returns the fixture's own time, which stands still until a test moves it.
    controller = std::make_unique<DesktopController>(std::move(ops), screen, tasks, RefreshTiming{},
                                                     utc_time_text, [this]() { return now; });
    controller->start();
    tasks.finish("discover");
    // This first read settles what counts as old: Showdowns whole by now are never announced.
    // Facts meant to be old news must therefore be set before make().
    tasks.finish("read");
  }

  // One refresh that reads the facts as they are now, `at` minutes after the start.
  void refresh_at(int minute) {
    // The time is moved before the refresh, because the reading is judged by the time the
    // controller is given. Finishing the queued read then brings its result to the screen.
    now = MonotonicTime{} + minutes(minute);
    controller->refresh_runtime();
    tasks.finish("read");
  }

  void sync_failing(bool failing) {
    // Sync stays enabled and connected in both cases, and only the stored error differs, so
    // failing and fine are told apart by that alone.
    fake.facts.sync =
        SyncFacts{std::nullopt, "BIND-7788",
                  Json::object({{"enabled", true},
                                {"pending", 3},
                                {"lastUploadedAt", nullptr},
                                {"lastError", failing ? Json("URLError: refused") : Json()}})};
  }
};

TEST_F(TrayControllerTest, TheTrayFollowsTheStateTheLatestCardAndAStartUnderWay) {
  make();
  ASSERT_FALSE(screen.trays.empty());
  EXPECT_EQ(screen.trays.back().status, "Not recording");
  EXPECT_TRUE(screen.trays.back().record_enabled);

  fake.facts.latest.newest = showdown(ID_A, false, "", 3);
  fake.facts.latest.battles = 2;
  refresh_at(0);
  EXPECT_EQ(screen.trays.back().latest,
            "Latest: Day 3 \u00b7 2 battles saved \u00b7 Capturing \u00b7 00000000000a");

  // The tray's item runs the record button's path: a start, held while it runs.
  controller->record_pressed();
  // A press first reads the facts again and only then queues the start. Between the two tasks the
  // item is held and says that it is preparing.
  tasks.finish("read");
  EXPECT_EQ(screen.trays.back().record_text, "Preparing\u2026");
  EXPECT_FALSE(screen.trays.back().record_enabled);
  tasks.finish("start-watcher");
  EXPECT_EQ(screen.trays.back().status, "Recording your Showdowns");
  EXPECT_TRUE(screen.trays.back().recording);
  EXPECT_EQ(screen.trays.back().record_text, "Stop recording");
  // The latest line stays through the start.
  EXPECT_EQ(screen.trays.back().latest,
            "Latest: Day 3 \u00b7 2 battles saved \u00b7 Capturing \u00b7 00000000000a");
}

TEST_F(TrayControllerTest, AShowdownRecordedWholeIsAnnouncedOnceAcrossRefreshes) {
  // A is whole before the first read, so it must stay unannounced.
  fake.facts.latest.recent = {showdown(ID_A, true, "complete")};
  make();
  refresh_at(1);
  EXPECT_TRUE(screen.notifications.empty());

  fake.facts.latest.recent = {showdown(ID_B, true, "complete"), showdown(ID_A, true, "complete")};
  refresh_at(2);
  ASSERT_EQ(screen.notifications.size(), 1u);
  EXPECT_EQ(screen.notifications[0].text,
            "Showdown 00000000000b \u00b7 4 days \u00b7 Won. Every battle is saved on this PC.");
  refresh_at(3);
  refresh_at(4);
  EXPECT_EQ(screen.notifications.size(), 1u);

  // A read that fails tells nothing and forgets nothing.
  fake.facts.latest = LatestFacts{false, std::nullopt, 0, {}};
  refresh_at(5);
  fake.facts.latest.read = true;
  fake.facts.latest.recent = {showdown(ID_B, true, "complete"), showdown(ID_A, true, "complete")};
  refresh_at(6);
  EXPECT_EQ(screen.notifications.size(), 1u);
}

TEST_F(TrayControllerTest, AFailingSyncIsAnnouncedAfterAnHourOfRefreshesAndOnlyOnce) {
  make();
  sync_failing(true);
  // The streak begins at minute 0 and the loop ends at 55, so the reading at 60 is the first that
  // is a full hour in.
  for (int minute = 0; minute < 60; minute += 5) refresh_at(minute);
  EXPECT_TRUE(screen.notifications.empty());
  refresh_at(60);
  EXPECT_EQ(screen.titles(), std::vector<std::string>{"Private sync has failed for an hour"});
  EXPECT_TRUE(screen.notifications.back().warning);
  refresh_at(200);
  EXPECT_EQ(screen.notifications.size(), 1u);
  // The sync card's own refresh counts as a reading too.
  sync_failing(false);
  now = MonotonicTime{} + minutes(201);
  // Without this success at 201 the old streak would go on, its notice already given, and the
  // failures from 202 would stay silent.
  controller->refresh_sync_status();
  tasks.finish("read");
  sync_failing(true);
  refresh_at(202);
  // The new streak began at 202, so 261 is 59 minutes in and 262 is the full hour.
  refresh_at(261);
  EXPECT_EQ(screen.notifications.size(), 1u);
  refresh_at(262);
  EXPECT_EQ(screen.notifications.size(), 2u);
}

TEST_F(TrayControllerTest, TurnedOffNothingIsAnnouncedAndTurnedOnAgainOldNewsStayUntold) {
  make();
  EXPECT_EQ(screen.settings_shown, std::vector<bool>{true});
  controller->set_notifications(false);
  tasks.finish("settings");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].notifications);
  EXPECT_FALSE(controller->notifications_enabled());

  // Both kinds of news come up while the switch is off: B becomes whole, and the failure passes
  // its hour at 61.
  fake.facts.latest.recent = {showdown(ID_B, true, "complete")};
  sync_failing(true);
  refresh_at(0);
  refresh_at(61);
  EXPECT_TRUE(screen.notifications.empty());

  controller->set_notifications(true);
  tasks.finish("settings");
  // The watch keeps following while the switch is off, so B and the failing streak count as told.
  // Turning the switch on brings no backlog, even at 200 with the sync still failing.
  refresh_at(62);
  refresh_at(200);
  EXPECT_TRUE(screen.notifications.empty());
  // A is new after the switch was turned on and is announced alone; the failing streak adds
  // nothing.
  fake.facts.latest.recent = {showdown(ID_A, true, "complete"), showdown(ID_B, true, "complete")};
  refresh_at(201);
  EXPECT_EQ(screen.titles(), std::vector<std::string>{"Showdown recorded whole"});
}

TEST_F(TrayControllerTest, TheStoredChoiceHoldsFromTheStartAndAFailedWriteKeepsTheOldOne) {
  stored = WindowSettings{false};
  make();
  EXPECT_EQ(screen.settings_shown, std::vector<bool>{false});
  EXPECT_FALSE(controller->notifications_enabled());

  // Set only now, so the read at the start has succeeded and just the write fails.
  settings_failure = Failure(kind::OSError, "disk full");
  controller->set_notifications(true);
  tasks.finish("settings");
  EXPECT_FALSE(controller->notifications_enabled());
  // The switch shows the stored false, then the new choice at once, before it is written, and goes
  // back to false when the write fails.
  EXPECT_EQ(screen.settings_shown, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(screen.last_notice(), "OSError: disk full");
  EXPECT_EQ(screen.notices.back().place, ViewPlace::settings);
}

TEST_F(TrayControllerTest, ChoicesMadeWhileAWriteIsOutAreWrittenAfterItTheLatestLast) {
  make();
  // The first choice goes out as a write at once. The other three come while it is out, and only
  // the last of them is kept, so four choices make two writes: false, then true.
  controller->set_notifications(false);
  controller->set_notifications(true);
  controller->set_notifications(false);
  controller->set_notifications(true);
  // One write at a time.
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"settings"});
  tasks.finish_all();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].notifications);
  EXPECT_TRUE(written[1].notifications);
  EXPECT_TRUE(stored->notifications);
  // The controller is settled only when no write is out and no choice is waiting.
  EXPECT_TRUE(controller->settled());
}

TEST_F(TrayControllerTest, AnUnreadableSettingsFileKeepsNotificationsOnAndSaysWhy) {
  settings_failure = Failure(kind::ValueError, "The window settings are not a JSON object");
  make();
  // Settings that cannot be read leave the default in force, and the reason goes to the player as
  // a notice.
  EXPECT_TRUE(controller->notifications_enabled());
  EXPECT_EQ(screen.settings_shown, std::vector<bool>{true});
  ASSERT_FALSE(screen.notices.empty());
  EXPECT_EQ(screen.notices.front().text, "ValueError: The window settings are not a JSON object");
}

// ---- the settings file and the journal read ---------------------------------------------

TEST(WindowSettingsFile, AMissingFileGivesTheDefaultsAndAWrittenChoiceReadsBack) {
  dl::test::ScratchDir scratch;
  // The test does not make the data folder itself; writing the settings has to work all the same.
  const std::filesystem::path file = scratch / "data" / "window-settings.json";
  EXPECT_TRUE(read_window_settings(file).notifications);
  write_window_settings(file, WindowSettings{false});
  EXPECT_FALSE(read_window_settings(file).notifications);
  // The exact bytes are compared, with the indent of two spaces and the newline at the end, so a
  // change of format shows up here.
  EXPECT_EQ(dl::test::read_text(file), "{\n  \"desktopNotifications\": false\n}\n");
  write_window_settings(file, WindowSettings{true});
  EXPECT_TRUE(read_window_settings(file).notifications);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "data"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WindowSettingsFile, AFifoOrDeviceUnderItsNameFailsAtOnceNamingIt) {
  dl::test::ScratchDir scratch;
  const std::filesystem::path fifo = scratch / "fifo" / "window-settings.json";
  const std::filesystem::path device = scratch / "device" / "window-settings.json";
  // Opening a FIFO for reading normally waits until someone writes to it, and a device of zeros
  // never comes to an end. The kind of file must be checked before its content is read, or the
  // window would hang here.
  dl::test::make_fifo(fifo);
  dl::test::link_to_dev_zero(device);
  for (const auto& file : {fifo, device}) {
    EXPECT_EQ(dl::test::failure_of([&] { read_window_settings(file); }),
              "ValueError: " + file.string() + " is not a regular file");
  }
}

TEST(WindowSettingsFile, AFileThatIsNoObjectOrHasTheWrongTypeFails) {
  dl::test::ScratchDir scratch;
  const std::filesystem::path file = scratch / "window-settings.json";
  struct Case {
    const char* text;
    const char* kind;
  };
  // A wrong type is refused and not converted: 0 is not taken for false, nor "no" for a choice.
  // Text that is not whole JSON fails with a kind of its own.
  for (const Case& c : std::vector<Case>{{"[true]", "ValueError"},
                                         {"{\"desktopNotifications\": \"no\"}", "ValueError"},
                                         {"{\"desktopNotifications\": 0}", "ValueError"},
                                         {"{\"desktopNotifications\": fal", "JSONDecodeError"}}) {
    dl::test::write_text(file, c.text);
    try {
      read_window_settings(file);
      // Reached only when the read did not throw, so a file accepted by mistake fails the test.
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.text;
    }
  }
  // Other members are left to later versions.
  dl::test::write_text(file, "{\"desktopNotifications\": false, \"later\": 1}");
  EXPECT_FALSE(read_window_settings(file).notifications);
}

TEST(RecordedWholeRead, TheJournalReadTellsTheCaptureAccountAsReplaysBringItUpToDate) {
  dl::test::ScratchDir scratch;
  const std::filesystem::path journal = scratch / "recorder.sqlite3";
  const JournalMeta meta =
      journal_meta(load_recorder_config(dl::test::bin_dir() / CONFIG_FILE_NAME));
  // The row's id is kept outside the blocks, because the event added later has to name the same
  // Showdown.
  std::int64_t id = 0;
  {
    // Each block closes its connection at its end, so the read that follows opens the journal anew
    // and sees only what was committed.
    Database db = connect_database(journal, meta);
    // The last argument supplies the id for a new Showdown. A fixed one is given here in place of
    // a random one.
    id = ensure_showdown(db, sha256_bytes(ID_A), 3, 20251201, std::string(64, 'a'),
                         std::string(64, 'b'), [] { return std::string(ID_A); })
             .id;
    db.commit();
  }
  // A Showdown without an end has no account, which reads as an empty completeness and not as
  // partial.
  EXPECT_EQ(latest_rows(journal).at(0).summary.completeness, "");
  {
    Database db = connect_database(journal, meta);
    add_event(db, id, std::string(ID_A) + ":showdown-ended:x", "showdown_ended", 3, "observed",
              "high", Json::object({{"outcome", "won"}, {"captureCompleteness", "partial"}}));
    db.commit();
  }
  ShowdownSummary read = latest_rows(journal).at(0).summary;
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.completeness, "partial");
  EXPECT_FALSE(recorded_whole(read));
  {
    Database db = connect_database(journal, meta);
    // The existing event is changed in place and no second one is added, so the read has to take
    // the account from the payload as it stands now and not from an earlier result.
    db.execute(
        "UPDATE events SET payload_json = ? WHERE event_type = 'showdown_ended'",
        {canonical_json(Json::object({{"outcome", "won"}, {"captureCompleteness", "complete"}}))});
    db.commit();
  }
  // The same Showdown that was refused above now counts as whole, with nothing changed but the
  // completeness in its event.
  EXPECT_TRUE(recorded_whole(latest_rows(journal).at(0).summary));
}

}  // namespace
}  // namespace dl::desktop::test
