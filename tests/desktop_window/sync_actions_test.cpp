// The private-sync card and its actions against the device API of the
// loopback service: connect, pause, resume, the browser handoff, forget with
// its question, and every way these fail: an unreachable service, error
// answers, credentials this user cannot open, a journal that cannot be
// written.
#include <QMessageBox>
#include <QTimer>
#include <fstream>

#include "common/digest.h"
#include "desktop_app/window/palette.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "private_sync/credentials.h"
#include "recorder/config.h"
#include "tests/desktop_window/window_fixture.h"
#include "tests/migration/fixtures.h"
#include "tools/fake_service/device_api.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;
using fake::DeviceOperation;

// Holds what a question box showed. The asked flag stays false when no box appeared, so a test can
// also check that nothing was asked.
struct Question {
  std::string title;
  std::string text;
  bool asked = false;
};

// Answers the next modal question box with yes or no, noting what it asked.
void answer_next_question(bool yes, Question& seen) {
  // The timer has to be armed before the click that opens the box, because a modal box keeps that
  // click from returning until it is answered. The callback writes through the reference, so the
  // Question must live until the 50 ms have passed and events have been processed.
  QTimer::singleShot(50, [yes, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The timer fires once and does not try again. If no message box is the active modal widget at
    // that moment, the Question stays untouched.
    if (box == nullptr) return;
    seen.asked = true;
    seen.title = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
  });
}

// Adds a loopback service with a device API to the window fixture, and helpers that look at the
// same state from outside the window: the credentials file, the journal and the devices the
// service knows. Most checks compare the card with one of these, so a card that merely looks right
// does not pass.
class SyncActionsTest : public WindowTest {
 protected:
  // The service must be declared before the device API, which is built on it and has to be
  // destroyed first. The window is gone before either of them, since TearDown runs before the
  // members are destroyed.
  LoopbackService service{scratch.path()};
  fake::DeviceApi devices{*service};

  fs::path credentials() const { return data / "private-sync-credentials.json"; }
  fs::path journal() const { return data / "recorder.sqlite3"; }
  // Tests that write journal rows themselves open it with this metadata, taken from the same
  // configuration the window gets.
  JournalMeta meta() const { return journal_meta(options().config); }

  // The fixture's default API address has no listener; this copy points to the loopback service
  // instead.
  WindowOptions sync_options() const {
    WindowOptions result = options();
    result.api_base_url = service.base_url();
    return result;
  }
  RecorderDesktop& open_sync() { return open(sync_options()); }

  // Expects an open window whose card is not connected, because the same button pauses or resumes
  // in the other states. A failed ASSERT leaves only this helper: the calling test goes on, and
  // its later checks fail as well.
  void connect() {
    click("sync_toggle_button");
    ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
    ASSERT_EQ(text("sync_title"), "PRIVATE SYNC ON") << notice();
  }
  // Reads the code back from the stored credentials, not from the card, and gives an empty text
  // when there are none.
  std::string binding_code() const {
    const auto loaded = private_sync::load_credentials(credentials());
    return loaded ? loaded->binding_code() : std::string();
  }
  // Opens its own connection on each call, so it sees what has been committed and not what the
  // window holds in memory.
  bool journal_sync_enabled() const {
    Database db = open_plain_connection(journal());
    return private_sync_enabled(db);
  }
  // Checks the whole card as it looks without credentials. The tests use it before connecting,
  // after a failed registration and after forgetting, so a leftover of an earlier state, such as
  // an old binding code or an enabled library button, is noticed.
  void expect_not_connected() {
    EXPECT_EQ(text("sync_title"), "NOT CONNECTED");
    EXPECT_EQ(tone("sync_title"), "white");
    EXPECT_EQ(
        text("sync_detail"),
        "Enable private sync to keep sanitized Showdowns in your private DuskLedger library.");
    EXPECT_EQ(text("binding_label"), "Binding code appears after this PC is connected.");
    EXPECT_EQ(text("sync_toggle_button"), "ENABLE PRIVATE SYNC");
    EXPECT_EQ(fill("sync_toggle_button"), "amber");
    EXPECT_TRUE(button("sync_toggle_button")->isEnabled());
    EXPECT_FALSE(button("open_library_button")->isEnabled());
  }
};

// One window goes through the full cycle, and each step starts from the state the previous one
// left. Reordering the steps changes what the toggle button does.
TEST_F(SyncActionsTest, ConnectPauseResumeAndForgetThisDevice) {
  open_sync();
  expect_not_connected();

  // Half a second of delay keeps the registration under way while the busy state is checked.
  // Without it the answer could arrive before the button's text is read.
  devices.set_delay(DeviceOperation::register_device, 0.5);
  click("sync_toggle_button");
  EXPECT_TRUE(window->busy());
  EXPECT_EQ(text("sync_toggle_button"), "CONNECTING\u2026");
  EXPECT_FALSE(button("sync_toggle_button")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  devices.set_delay(DeviceOperation::register_device, 0);

  // The size is asserted first because the lines below index the first device. Its code, as the
  // service recorded it, is then compared with the credentials file, the notice and the card.
  ASSERT_EQ(devices.devices().size(), 1u);
  EXPECT_EQ(devices.devices()[0].recorder_version, "0.1.0-alpha.4");
  const std::string code = devices.devices()[0].binding_code;
  EXPECT_EQ(binding_code(), code);
  EXPECT_EQ(notice(), "Private sync connected \u00b7 binding code " + code);
  EXPECT_EQ(tone("notice"), "moss");
  EXPECT_TRUE(journal_sync_enabled());
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");
  EXPECT_EQ(tone("sync_title"), "moss");
  EXPECT_EQ(text("sync_detail"), "0 pending \u00b7 last sync waiting for the first sync");
  EXPECT_EQ(tone("sync_detail"), "muted");
  EXPECT_EQ(text("binding_label"),
            "Binding code " + code + " \u00b7 keep this code for account recovery");
  EXPECT_EQ(text("sync_toggle_button"), "PAUSE PRIVATE SYNC");
  EXPECT_EQ(fill("sync_toggle_button"), "panel_alt");
  // The property checked above only names a fill. This reads the painted pixels, so a style that
  // was not applied again after the change would be caught.
  EXPECT_EQ(drawn_fill_color(button("sync_toggle_button")), COLORS.panel_alt);
  EXPECT_TRUE(button("sync_toggle_button")->isEnabled());
  EXPECT_TRUE(button("open_library_button")->isEnabled());
  // The token is never shown.
  EXPECT_EQ(notice().find(devices.devices()[0].upload_token), std::string::npos);

  // Pausing is finished when the click returns, so its results are checked without waiting for the
  // window to stop being busy.
  click("sync_toggle_button");
  EXPECT_EQ(notice(), "Private sync paused. Local recording continues.");
  EXPECT_EQ(tone("notice"), "amber");
  EXPECT_FALSE(journal_sync_enabled());
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC PAUSED");
  EXPECT_EQ(tone("sync_title"), "amber");
  EXPECT_EQ(text("sync_detail"), "Local recording continues \u00b7 0 upload(s) waiting");
  EXPECT_EQ(text("sync_toggle_button"), "RESUME PRIVATE SYNC");
  EXPECT_EQ(fill("sync_toggle_button"), "amber");
  EXPECT_FALSE(window->busy());

  // The same button now resumes. The journal flag is read again through a separate connection,
  // which shows that the change was stored and not just displayed.
  click("sync_toggle_button");
  EXPECT_EQ(notice(), "Private sync resumed.");
  EXPECT_EQ(tone("notice"), "moss");
  EXPECT_TRUE(journal_sync_enabled());
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");

  // Forget: "no" changes nothing.
  click("nav_buttons_settings");
  // Each question gets a fresh record, so an answer noted earlier cannot pass for a new one.
  Question asked;
  answer_next_question(false, asked);
  click("forget_device_button");
  EXPECT_TRUE(asked.asked);
  EXPECT_EQ(asked.title, "Forget this device");
  EXPECT_EQ(asked.text,
            "Revoke this Recorder's upload access? Local Showdowns will not be deleted.");
  EXPECT_TRUE(fs::exists(credentials()));
  EXPECT_FALSE(devices.devices()[0].revoked);

  Question again;
  answer_next_question(true, again);
  click("forget_device_button");
  EXPECT_TRUE(again.asked);
  // Agreeing starts a request to the service in the background, so the results can be checked only
  // after the window is no longer busy.
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_TRUE(devices.devices()[0].revoked);
  EXPECT_EQ(notice(), "This device was forgotten. Local Showdowns remain on this PC.");
  EXPECT_EQ(tone("notice"), "moss");
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_FALSE(journal_sync_enabled());
  // Forgetting removes the credentials and turns sync off, but the journal file with the local
  // Showdowns has to survive.
  EXPECT_TRUE(fs::exists(journal()));
  expect_not_connected();

  // Forgetting again asks nothing.
  Question none;
  answer_next_question(true, none);
  click("forget_device_button");
  // Running events for 200 ms lets the 50 ms timer fire while its record still exists, and gives
  // an unexpected box the time to be noticed.
  pump(0.2);
  EXPECT_FALSE(none.asked);
  EXPECT_EQ(notice(), "This Recorder is not connected to private sync.");
  EXPECT_EQ(tone("notice"), "muted");
}

// Rows are written straight into the journal and the window is told to read them again, so the
// card's texts are tested without real uploads.
TEST_F(SyncActionsTest, PendingUploadsAndALastErrorShowOnTheCard) {
  open_sync();
  connect();
  {
    Database db = connect_database(journal(), meta());
    // The sync tables must exist before the inserts below.
    ensure_sync_schema(db);
    // Hashing "showdown 1" to "showdown 3" gives three different identities. The repeated letters
    // merely fill the places of other hashes.
    for (int n = 1; n <= 3; ++n) {
      const ShowdownRow row = ensure_showdown(db, sha256_bytes("showdown " + std::to_string(n)), 1,
                                              20251201, std::string(64, 'a'), std::string(64, 'b'));
      db.execute(
          "INSERT INTO upload_outbox (showdown_id, revision, cloud_showdown_id, archive_sha256, "
          "payload_json, status, next_attempt_at, created_at, updated_at) "
          "VALUES (?, 1, ?, ?, '{}', 'pending', '2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', "
          "'2026-03-01T10:00:00Z')",
          {row.id, row.archive_showdown_id, std::string(64, 'c')});
      // This state row names neither an upload time nor an error, so the card still waits for the
      // first sync.
      db.execute("INSERT INTO showdown_sync_state (showdown_id, revision) VALUES (?, 1)", {row.id});
    }
    // The window reads through a connection of its own and would not see the rows before this
    // commit.
    db.commit();
  }
  window->refresh_runtime();
  EXPECT_EQ(text("sync_detail"), "3 pending \u00b7 last sync waiting for the first sync");

  {
    Database db = connect_database(journal(), meta());
    // The newest Showdown stands for the card while none has been uploaded.
    db.execute(
        "UPDATE showdown_sync_state SET last_error = 'URLError: timed out' WHERE showdown_id = 3");
    db.commit();
  }
  window->refresh_runtime();
  EXPECT_EQ(text("sync_detail"),
            "3 pending \u00b7 last sync waiting for the first sync \u00b7 retry scheduled");
  {
    Database db = connect_database(journal(), meta());
    // The upload is noted on Showdown 2 while the error stays on Showdown 3. The card now follows
    // the uploaded one, so the time appears and "retry scheduled" disappears.
    db.execute(
        "UPDATE showdown_sync_state SET last_uploaded_at = '2026-03-02T08:30:00Z' "
        "WHERE showdown_id = 2");
    db.commit();
  }
  window->refresh_runtime();
  EXPECT_EQ(text("sync_detail"), "3 pending \u00b7 last sync 2026-03-02T08:30:00Z");

  // Pausing leaves the queue alone: the same three uploads are now counted as waiting.
  click("sync_toggle_button");
  EXPECT_EQ(text("sync_detail"), "Local recording continues \u00b7 3 upload(s) waiting");
}

// Two failures are followed by a success on the same data folder, so anything a failed attempt
// left behind would disturb the last step.
TEST_F(SyncActionsTest, ARegistrationThatFailsShowsWhyClearsBusyAndLeavesTheCardNotConnected) {
  // No service listens on this port.
  WindowOptions unreachable = sync_options();
  unreachable.api_base_url = "https://127.0.0.1:9";
  open(unreachable);
  click("sync_toggle_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  // Finding the prefix at position 0 is a test for how the text starts. The rest of the message
  // depends on the system's network error and is not fixed.
  EXPECT_EQ(notice().rfind("URLError: ", 0), 0u) << notice();
  EXPECT_EQ(tone("notice"), "coral");
  expect_not_connected();
  EXPECT_FALSE(fs::exists(credentials()));

  // An error answer of the service: its message.
  window.reset();
  open_sync();
  // A scripted answer serves one request: connect() at the end gets the normal reply without
  // anything being reset.
  devices.script(DeviceOperation::register_device,
                 {503, "{\"error\": \"Registration is paused for maintenance\"}"});
  click("sync_toggle_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice(), "RuntimeError: Registration is paused for maintenance");
  expect_not_connected();
  // Every button works again: the next try connects.
  connect();
  EXPECT_TRUE(fs::exists(credentials()));
}

// The fixture records opened addresses instead of starting a browser, so the test can count them
// and look at their parts.
TEST_F(SyncActionsTest, TheBrowserHandoffOpensItsOneTimeAddressAndReportsFailures) {
  open_sync();
  // Without credentials the My Showdowns view's button says what is missing.
  click("nav_buttons_showdowns");
  // This button is in another view than the card's own library button but starts the same handoff,
  // and it can be clicked without credentials.
  click("showdowns_open_library_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice(), "RuntimeError: Enable private sync before opening My Showdowns");
  EXPECT_TRUE(opened->urls.empty());
  EXPECT_EQ(text("open_library_button"), "OPEN MY SHOWDOWNS");

  click("nav_buttons_overview");
  connect();
  // The delay keeps the handoff under way while the button's busy text and disabled state are
  // checked.
  devices.set_delay(DeviceOperation::handoff, 0.5);
  click("open_library_button");
  EXPECT_TRUE(window->busy());
  EXPECT_EQ(text("open_library_button"), "CONNECTING BROWSER\u2026");
  EXPECT_FALSE(button("open_library_button")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  devices.set_delay(DeviceOperation::handoff, 0);
  EXPECT_EQ(text("open_library_button"), "OPEN MY SHOWDOWNS");
  EXPECT_TRUE(button("open_library_button")->isEnabled());
  ASSERT_EQ(opened->urls.size(), 1u);
  EXPECT_EQ(opened->urls[0].scheme().toStdString(), "https");
  // Nine characters are the length of "/connect/". What follows differs with each handoff and is
  // not compared.
  EXPECT_EQ(opened->urls[0].path().left(9).toStdString(), "/connect/");
  EXPECT_EQ(notice(), "Browser connected with a one-time private handoff.");
  EXPECT_EQ(tone("notice"), "moss");
  // The one-time address is a secret of this moment: it is not shown.
  EXPECT_EQ(notice().find("/connect/"), std::string::npos);

  // An error answer.
  devices.script(DeviceOperation::handoff, {500, "{}"});
  // The scripted body has no error message, so the notice falls back to the status code, 500.
  click("open_library_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice(), "RuntimeError: Browser connection failed (500)");
  EXPECT_TRUE(button("open_library_button")->isEnabled());

  // An answer naming anything but a web address is never opened.
  devices.script(DeviceOperation::handoff, {200, "{\"connectUrl\": \"file:///etc/passwd\"}"});
  click("open_library_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice(), "ValueError: Refusing to open an address that is not HTTPS");
  // The count is still 1. The fixture records file addresses as well as https ones, so opening
  // this one would have raised it to 2.
  EXPECT_EQ(opened->urls.size(), 1u);
}

TEST_F(SyncActionsTest,
       ARefusedRevocationKeepsTheCredentialsAndAnAlreadyGoneDeviceCountsAsForgotten) {
  open_sync();
  connect();
  click("nav_buttons_settings");
  // The service's own words, "try later", are not shown. The notice says instead that the
  // credentials were kept, which is what the user needs for another try.
  devices.script(DeviceOperation::revoke, {500, "{\"error\": \"try later\"}"});
  Question asked;
  answer_next_question(true, asked);
  click("forget_device_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(
      notice(),
      "RuntimeError: The device could not be revoked; credentials were kept so you can retry");
  EXPECT_TRUE(fs::exists(credentials()));
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");

  // Status 410 means the device is already gone at the service. There is nothing left to revoke,
  // so the credentials are removed as after a success.
  devices.script(DeviceOperation::revoke, {410, "{}"});
  Question again;
  answer_next_question(true, again);
  click("forget_device_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice(), "This device was forgotten. Local Showdowns remain on this PC.");
  EXPECT_FALSE(fs::exists(credentials()));

  // A revocation that cannot reach the service fails like a registration.
  connect();
  // The fixture's destructor stops the service again, so stopping it twice must be harmless.
  service->stop();
  Question third;
  answer_next_question(true, third);
  click("forget_device_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(notice().rfind("URLError: ", 0), 0u) << notice();
  EXPECT_TRUE(fs::exists(credentials()));
  EXPECT_TRUE(button("sync_toggle_button")->isEnabled());
}

TEST_F(SyncActionsTest, CredentialsThisUserCannotOpenNeedAttentionAndCanBeRemovedFromThisPc) {
  open_sync();
  connect();
  // Taken before the key is replaced, to check later that the binding line has not changed.
  const std::string binding = text("binding_label");
  // Another user's key: the protected token no longer opens.
  const fs::path key = scratch / "local" / "DuskLedger" / "protection.key";
  // Without this check a wrong path would create an unrelated file, the real key would stay valid
  // and the test would fail in a misleading place.
  ASSERT_TRUE(fs::exists(key));
  {
    std::ofstream out(key, std::ios::binary | std::ios::trunc);
    out << std::string(32, '\x5a');
  }
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  window->refresh_runtime();
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC NEEDS ATTENTION");
  EXPECT_EQ(tone("sync_title"), "coral");
  const std::string detail = text("sync_detail");
  const std::string suffix = ": credentials could not be opened for this Windows user";
  // Both sizes are unsigned. If the detail were shorter than the suffix, the subtraction below
  // would wrap to a huge position and substr would throw.
  ASSERT_GT(detail.size(), suffix.size());
  EXPECT_EQ(detail.substr(detail.size() - suffix.size()), suffix);
  // What stands before the suffix is the name of the error's kind. It may differ between systems,
  // so any kind that counts as an OSError is accepted.
  EXPECT_TRUE(kind_is_a(detail.substr(0, detail.size() - suffix.size()), kind::OSError)) << detail;
  // Binding line and buttons stay as they were.
  EXPECT_EQ(text("binding_label"), binding);
  EXPECT_EQ(text("sync_toggle_button"), "PAUSE PRIVATE SYNC");
  EXPECT_TRUE(button("open_library_button")->isEnabled());

  // Pause cannot read them either: the notice says so and nothing changes.
  click("sync_toggle_button");
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_TRUE(journal_sync_enabled());

  // Forget offers to remove them from this PC; "no" keeps them.
  click("nav_buttons_settings");
  Question keep;
  answer_next_question(false, keep);
  click("forget_device_button");
  EXPECT_TRUE(keep.asked);
  EXPECT_EQ(keep.title, "Forget this device");
  EXPECT_TRUE(fs::exists(credentials()));
  // Here the results are checked right after the click, with no wait for background work as in the
  // ordinary forget.
  Question remove;
  answer_next_question(true, remove);
  click("forget_device_button");
  EXPECT_TRUE(remove.asked);
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_FALSE(journal_sync_enabled());
  expect_not_connected();
  // The device can be connected afresh.
  connect();
}

TEST_F(SyncActionsTest, APauseOnAJournalOfAnObsoleteSchemeFailsIntoTheNoticeLine) {
  open_sync();
  connect();
  // The journal is replaced by one of the earlier identity scheme.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(journal().string() + suffix);
  // The new file holds one entry under the older identity. The files with the endings -wal and
  // -shm were removed too, since they belong to the database that was replaced.
  dl::test::create_old_journal(journal(), {{dl::test::FULL_ID, dl::test::DIGEST_1}});
  // Noted before the failing click, so that a higher count afterwards shows the refresh has
  // survived the failure.
  const int periodic = window->periodic_refresh_count();
  click("sync_toggle_button");
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_EQ(notice().rfind("RuntimeError: ", 0), 0u) << notice();
  EXPECT_FALSE(window->busy());
  // The periodic refresh goes on.
  EXPECT_TRUE(wait_until([&] { return window->periodic_refresh_count() > periodic; }, 10));
}

TEST_F(SyncActionsTest, APauseWhileAnotherProcessHoldsTheJournalsWriteLockFailsAndReadsGoOn) {
  open_sync();
  connect();
  // Another writer keeps its write transaction open: readers go on (the
  // write-ahead log), a writer waits out its busy time and gives up.
  Database holder = open_plain_connection(journal());
  // An immediate transaction takes the write lock at once, not at its first write. The lock stays
  // held until the rollback below.
  holder.begin_immediate();
  holder.execute(
      "INSERT INTO health_events (recorded_at, severity, code, detail) "
      "VALUES ('2026-03-01T10:00:00Z', 'info', 'test-lock', 'held')");
  // The refresh only reads, so it succeeds beside the open write transaction and the card stays
  // connected.
  window->refresh_runtime();
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");
  click("sync_toggle_button");
  EXPECT_EQ(notice(), "sqlite3.OperationalError: database is locked");
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_FALSE(window->busy());
  // The rollback frees the lock and discards the inserted event, so the journal is as it was
  // before.
  holder.rollback();
  holder.close();
  EXPECT_TRUE(journal_sync_enabled());
  // Once the lock is gone the same button works.
  click("sync_toggle_button");
  EXPECT_EQ(notice(), "Private sync paused. Local recording continues.");
  EXPECT_FALSE(journal_sync_enabled());
}

}  // namespace
}  // namespace dl::desktop::test
