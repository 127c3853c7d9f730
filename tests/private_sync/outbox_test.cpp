// The upload outbox: what a pass queues, and every outcome of an upload
// attempt against the fake service (success, retry schedule, tombstones,
// error answers, transport failures), with the sync status they leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "private_sync/outbox.h"
#include "tests/private_sync/sync_fixtures.h"

namespace fs = std::filesystem;

namespace dl::private_sync {
namespace {

using fake::DeviceOperation;
using fake::ServiceAnswer;
using sync_test::failure_of;

// Seconds between a row's last change and its next attempt.
double retry_delay_of(const Row& row) {
  // Both stamps come from the stored row, so the time the test itself takes does not enter the
  // result. The exact comparisons with 2.0 and its doublings hold because the two stamps lie a
  // whole delay apart.
  return std::chrono::duration<double>(parse_utc(row.text("next_attempt_at")) -
                                       parse_utc(row.text("updated_at")))
      .count();
}

// Gives the tests two steps on top of SyncTest: one leaves a single pending revision, the other
// runs one upload against an answer chosen by the test. Tests that need a different start, such as
// no device or sync switched off, call the single steps themselves.
class OutboxTest : public sync_test::SyncTest {
 protected:
  // Recorded, registered, enabled and queued: revision 1 is pending.
  void queue_first_revision() {
    // The Showdown must be recorded and sync switched on before enqueue(), which otherwise returns
    // 0. The device matters for the upload alone: without one, a revision is still queued but
    // upload_once() answers "disabled".
    record_showdown();
    register_device();
    set_sync_enabled(true);
    // A failed ASSERT returns from this helper and not from the calling test, which then runs on
    // without its queued row.
    ASSERT_EQ(enqueue(), 1);
  }
  // Runs one upload attempt against the given answer and returns what upload_once() reports. The
  // answer has to be scripted before the attempt is made.
  Json failing_attempt(ServiceAnswer answer) {
    api().script(DeviceOperation::upload, std::move(answer));
    // After a failure the next attempt lies seconds or minutes ahead, and upload_once() would
    // answer "idle" without sending. Making the row due lets a test run many attempts in a row
    // without waiting.
    make_due();
    return upload_once();
  }
};

TEST_F(OutboxTest, NothingHappensWhilePausedOrWithoutAJournal) {
  // With no journal file, each of the three calls answers as for an empty, switched-off journal.
  EXPECT_EQ(enqueue_syncable_showdowns(scratch_ / "none.sqlite3", data_dir()), 0);
  EXPECT_EQ(sync_status(scratch_ / "none.sqlite3"),
            parse_json(R"({"enabled":false,"pending":0,"lastUploadedAt":null,"lastError":null})"));
  EXPECT_EQ(pending_upload_count(scratch_ / "none.sqlite3"), 0);
  // Checked after all three calls, because opening a SQLite database by default creates a missing
  // file; reading the status must not leave an empty journal behind.
  EXPECT_FALSE(fs::exists(scratch_ / "none.sqlite3"));

  record_showdown();
  register_device();
  EXPECT_EQ(enqueue(), 0);  // never switched on
  set_sync_enabled(false);
  EXPECT_EQ(enqueue(), 0);
  // The device is registered here, so the reason names the pause and not a missing device.
  EXPECT_EQ(upload_once(), parse_json(R"({"status":"disabled","reason":"private-sync-paused"})"));
  EXPECT_TRUE(sync_test::table_rows(database(), "SELECT * FROM upload_outbox").empty());
  EXPECT_TRUE(api().uploads().empty());
}

TEST_F(OutboxTest, WithoutADeviceRevisionsAreQueuedButNeverSent) {
  record_showdown();
  set_sync_enabled(true);
  EXPECT_EQ(enqueue(), 1);
  // Whole rows are compared, so waiting for a device may not count as an attempt, set an error or
  // move the next attempt time.
  const auto before = sync_test::table_rows(database(), "SELECT * FROM upload_outbox");
  EXPECT_EQ(upload_once(), parse_json(R"({"status":"disabled","reason":"device-not-registered"})"));
  EXPECT_EQ(sync_test::table_rows(database(), "SELECT * FROM upload_outbox"), before);
  EXPECT_EQ(pending_upload_count(database()), 1);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(OutboxTest, AShowdownIsQueuedOnceItsSummariesArriveAndAgainOnlyWhenItChanges) {
  journal().play(game_sim::ShowdownScript{.days = 2});
  set_sync_enabled(true);
  EXPECT_EQ(enqueue(), 0);  // no battle summaries yet: skipped silently
  // A skipped Showdown leaves no sync state row either, so its first queued revision is 1.
  EXPECT_TRUE(sync_test::table_rows(database(), "SELECT * FROM showdown_sync_state").empty());

  journal().summarize_all_days();
  EXPECT_EQ(enqueue(), 1);
  const Row first = outbox_row(1);
  const Json payload = parse_json(first.text("payload_json"));
  // The payload is stored in canonical form, and the digest below is taken over exactly that
  // stored text.
  EXPECT_EQ(first.text("payload_json"), canonical_json(payload));
  EXPECT_EQ(first.text("archive_sha256"), sha256_bytes(first.text("payload_json")));
  EXPECT_EQ(first.text("cloud_showdown_id"), journal().id());
  EXPECT_EQ(first.text("status"), "pending");
  EXPECT_EQ(first.integer("attempts"), 0);
  // A new row is due from the moment it is created; a delay comes in only after a failed attempt.
  EXPECT_EQ(first.text("next_attempt_at"), first.text("created_at"));
  EXPECT_EQ(state_row().integer("revision"), 1);
  // The state keeps the fingerprint, which leaves out the top-level export time, while
  // archive_sha256 covers the whole payload. Comparing fingerprints is what lets an unchanged
  // Showdown be recognised although each export may carry a new time.
  EXPECT_EQ(state_row().text("content_sha256"), archive_fingerprint(payload));

  EXPECT_EQ(enqueue(), 0);  // nothing changed

  journal().add("note:1", "player_note", 2, Json::object({{"text", "a new lifecycle event"}}));
  EXPECT_EQ(enqueue(), 1);
  // The newer revision replaces the unsent one: row 1 stays in the table but no longer counts as
  // pending, so the count below is 1 and not 2.
  EXPECT_EQ(outbox_row(1).text("status"), "superseded");
  EXPECT_EQ(outbox_row(2).text("status"), "pending");
  EXPECT_EQ(state_row().integer("revision"), 2);
  EXPECT_EQ(pending_upload_count(database()), 1);
}

TEST_F(OutboxTest, AnAcceptedUploadIsRecordedWithTheRevisionAndDigestItCarried) {
  queue_first_revision();
  // Read before the upload, so that the request is compared with what was queued and not with the
  // row as the attempt leaves it.
  const Row row = outbox_row(1);
  const Json result = upload_once();
  EXPECT_EQ(result, Json::object(
                        {{"status", "uploaded"}, {"revision", 1}, {"showdownId", journal().id()}}));
  // The names are compared as a list, which also fixes the order of the members.
  EXPECT_EQ(test::member_names(result),
            (std::vector<std::string>{"status", "revision", "showdownId"}));

  const auto uploads = api().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The body must be the stored text byte for byte; writing the JSON anew could change its bytes,
  // and the digest sent along would no longer match.
  EXPECT_EQ(uploads[0].body, row.text("payload_json"));
  EXPECT_EQ(uploads[0].revision, 1);
  EXPECT_EQ(uploads[0].archive_sha256, row.text("archive_sha256"));
  const fake::ServiceRequest request = service().requests().back();
  EXPECT_EQ(request.path, "/api/recorder/devices/" +
                              load_credentials(credentials_path())->device_id() + "/showdowns/" +
                              journal().id());
  EXPECT_EQ(request.header("X-DuskLedger-Revision"), "1");
  EXPECT_EQ(request.header("X-DuskLedger-Archive-Sha256"), row.text("archive_sha256"));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");

  const Row uploaded = outbox_row(1);
  EXPECT_EQ(uploaded.text("status"), "uploaded");
  EXPECT_EQ(uploaded.integer("last_http_status"), 201);
  EXPECT_TRUE(uploaded.is_null("last_error"));
  EXPECT_EQ(uploaded.text("uploaded_at"), uploaded.text("updated_at"));
  EXPECT_EQ(state_row().integer("last_uploaded_revision"), 1);
  const Json status = sync_status(database());
  EXPECT_EQ(status.get("enabled"), Json(true));
  EXPECT_EQ(status.get("pending"), Json(0));
  EXPECT_EQ(status.get("lastUploadedAt"), Json(uploaded.text("uploaded_at")));
  // An uploaded row is not picked up a second time.
  EXPECT_EQ(upload_once(), parse_json(R"({"status":"idle"})"));
}

TEST_F(OutboxTest, FailuresAreRetriedOnTheDoublingScheduleCappedAt1024Seconds) {
  queue_first_revision();
  // The body is HTML and holds no error text to quote, so the stored message falls back to the
  // status number.
  EXPECT_EQ(failing_attempt({503, "<html>busy</html>", "text/html"}),
            parse_json(R"({"status":"retrying","error":"RuntimeError"})"));
  Row row = outbox_row(1);
  EXPECT_EQ(row.text("status"), "pending");
  EXPECT_EQ(row.integer("attempts"), 1);
  EXPECT_EQ(row.integer("last_http_status"), 503);
  EXPECT_EQ(row.text("last_error"), "RuntimeError: Private sync failed (503)");
  EXPECT_DOUBLE_EQ(retry_delay_of(row), 2.0);
  EXPECT_EQ(state_row().text("last_error"), "RuntimeError: Private sync failed (503)");
  // Not yet due: nothing is sent.
  const std::size_t requests = service().requests().size();
  // The first failure put the next attempt 2 seconds ahead, so an immediate call finds nothing
  // due; the request count shows that the service was not contacted.
  EXPECT_EQ(upload_once(), parse_json(R"({"status":"idle"})"));
  EXPECT_EQ(service().requests().size(), requests);

  // These are the delays after attempts 2 to 12. Attempt 2 gives 4 seconds, attempt 10 reaches
  // 1024, and attempts 11 and 12 stay there.
  const double expected[] = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024};
  for (double delay : expected) {
    failing_attempt({503, ""});
    row = outbox_row(1);
    EXPECT_DOUBLE_EQ(retry_delay_of(row), delay) << "attempt " << row.integer("attempts");
  }
  // One attempt before the loop and eleven in it.
  EXPECT_EQ(row.integer("attempts"), 12);
  // Then an accepted attempt clears the error everywhere.
  make_due();
  EXPECT_EQ(upload_once().get("status"), Json("uploaded"));
  EXPECT_TRUE(outbox_row(1).is_null("last_error"));
  EXPECT_TRUE(state_row().is_null("last_error"));
}

TEST_F(OutboxTest, EveryOtherAnswerIsAFailureWithTheServicesTextOrTheStatus) {
  queue_first_revision();
  // An empty last_error means that the exact text is not compared; the kind at its start and the
  // length limit are still checked.
  struct Case {
    ServiceAnswer answer;
    std::string kind;
    std::string last_error;
    std::optional<std::int64_t> last_http_status;
  };
  // With the 14 characters of "RuntimeError: " in front, the message would be 614 characters long,
  // past the limit of 500, so this case shows the cut.
  const std::string long_message(600, 'm');
  // The near misses matter most: an "error" that is not text is not quoted, a "tombstone" holding
  // the text "true" does not count as a deletion, and 202 and 204 are failures although they are
  // success codes.
  const std::vector<Case> cases = {
      {{409, R"({"error":"Revision conflict"})"},
       "RuntimeError",
       "RuntimeError: Revision conflict",
       409},
      {{409, R"({"error":["not","text"]})"},
       "RuntimeError",
       "RuntimeError: Private sync failed (409)",
       409},
      {{410, R"({"error":"Gone"})"}, "RuntimeError", "RuntimeError: Gone", 410},
      {{410, R"({"tombstone":"true"})"},
       "RuntimeError",
       "RuntimeError: Private sync failed (410)",
       410},
      {{204, ""}, "RuntimeError", "RuntimeError: Private sync failed (204)", 204},
      {{202, R"({"queued":true})"}, "RuntimeError", "RuntimeError: Private sync failed (202)", 202},
      {{500, compact_json(Json::object({{"error", long_message}}))},
       "RuntimeError",
       cut_text("RuntimeError: " + long_message, 500),
       500},
      // Unreadable success answers and transport failures carry no status.
      {{200, "<html>stored</html>", "text/html"}, "JSONDecodeError", "", std::nullopt},
      {{200, R"({"stored":)", "application/json", {}, 0.0, true}, "URLError", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failing_attempt(c.answer), Json::object({{"status", "retrying"}, {"error", c.kind}}))
        << c.answer.status << " " << c.answer.body;
    const Row row = outbox_row(1);
    EXPECT_EQ(row.text("status"), "pending");
    // The cases share one row, and the last two follow a 500, so an empty status here also shows
    // that the earlier one was cleared.
    EXPECT_EQ(row.optional_integer("last_http_status"), c.last_http_status) << c.answer.body;
    if (!c.last_error.empty()) {
      EXPECT_EQ(row.text("last_error"), c.last_error);
    }
    EXPECT_TRUE(row.text("last_error").starts_with(c.kind + ": ")) << row.text("last_error");
    EXPECT_LE(row.text("last_error").size(), 500u);
  }
  // Each case is one more attempt on the same row, nine in all; no answer reset the count or
  // started a new revision.
  EXPECT_EQ(outbox_row(1).integer("attempts"), static_cast<std::int64_t>(cases.size()));
  EXPECT_TRUE(api().uploads().empty());
}

TEST_F(OutboxTest, ATimeOutIsRecordedWithoutAStatus) {
  queue_first_revision();
  // The service answers after 3 seconds and the client waits 0.3, so the attempt ends well before
  // an answer can arrive.
  api().set_delay(DeviceOperation::upload, 3.0);
  EXPECT_EQ(upload_once(0.3), parse_json(R"({"status":"retrying","error":"TimeoutError"})"));
  EXPECT_TRUE(outbox_row(1).is_null("last_http_status"));
  EXPECT_TRUE(outbox_row(1).text("last_error").starts_with("TimeoutError: timed out"));
}

TEST_F(OutboxTest, ATombstoneEndsQueuingOfThatShowdownForGood) {
  queue_first_revision();
  api().delete_showdown(journal().id());
  EXPECT_EQ(upload_once(),
            Json::object({{"status", "remote-deleted"}, {"showdownId", journal().id()}}));
  // The outbox row is removed, so this flag in the sync state is what remembers the deletion and
  // keeps later passes from queuing the Showdown.
  EXPECT_EQ(state_row().integer("remote_deleted"), 1);
  EXPECT_TRUE(state_row().is_null("last_error"));
  EXPECT_TRUE(sync_test::table_rows(database(), "SELECT * FROM upload_outbox").empty());

  // Without the flag this new event would change the archive and queue another revision.
  journal().add("note:after", "player_note", 2, Json::object({{"text", "changed afterwards"}}));
  EXPECT_EQ(enqueue(), 0);
  EXPECT_EQ(pending_upload_count(database()), 0);
  EXPECT_EQ(upload_once(), parse_json(R"({"status":"idle"})"));
}

TEST_F(OutboxTest, LastErrorBelongsToTheMostRecentlyUploadedShowdown) {
  queue_first_revision();
  EXPECT_EQ(upload_once().get("status"), Json("uploaded"));
  const std::string second = sync_test::clone_showdown(database(), data_dir(), journal().id());
  EXPECT_EQ(enqueue(), 1);
  // Three failures in a row for the second Showdown; the first is already uploaded, so each
  // attempt goes to the second.
  api().script(DeviceOperation::upload, {503, ""}, 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    make_due();
    EXPECT_EQ(upload_once().get("status"), Json("retrying"));
  }
  const Json status = sync_status(database());
  EXPECT_EQ(status.get("pending"), Json(1));
  EXPECT_TRUE(status.get("lastUploadedAt").is_string());
  // The second Showdown's failure shows up as one pending upload but not as lastError, which is
  // read from the first, the latest to be uploaded, and that one has no error.
  EXPECT_EQ(status.get("lastError"), Json());
}

TEST_F(OutboxTest, AnUnusableCredentialEndsTheAttemptAndChangesNothing) {
  queue_first_revision();
  test::write_text(credentials_path(), "{\"schemaVersion\": 2}\n");
  const auto before = sync_test::table_rows(database(), "SELECT * FROM upload_outbox");
  // The failure is thrown to the caller and not turned into a "retrying" result, so the row keeps
  // its attempt count and due time.
  EXPECT_EQ(failure_of([&] { upload_once(); }),
            "ValueError: Recorder private-sync credentials are invalid");
  EXPECT_EQ(sync_test::table_rows(database(), "SELECT * FROM upload_outbox"), before);
}

TEST_F(OutboxTest, ATokenEchoedByTheServiceIsNeverStored) {
  // Set before the device is registered, so that the token the service repeats below is the one
  // this device holds.
  api().set_next_upload_token("canary-9d1e4b7a");
  queue_first_revision();
  failing_attempt({400, R"({"error":"token canary-9d1e4b7a is not valid here"})"});
  // The token is replaced inside the message and the rest of the text is kept, in the outbox row
  // and the sync state alike.
  EXPECT_EQ(outbox_row(1).text("last_error"), "RuntimeError: token [redacted] is not valid here");
  EXPECT_EQ(state_row().text("last_error"), "RuntimeError: token [redacted] is not valid here");
}

TEST_F(OutboxTest, AFailureOfAnotherKindEndsThePassWithNothingWritten) {
  queue_first_revision();
  const std::string second = sync_test::clone_showdown(database(), data_dir(), journal().id());
  // The first Showdown changes (it would be queued) and the second has a recap
  // of an unexpected shape (a TypeError, not a reason to skip).
  journal().sql(
      "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
      "confidence, observed_at, payload_json) SELECT id, archive_showdown_id || ':note', "
      "'player_note', 1, 'observed', 'high', '2026-01-01T00:00:00Z', '{}' FROM showdowns "
      "WHERE id = 1");
  journal().sql(
      "UPDATE battle_summaries SET payload_json = '{\"units\": 5, \"teams\": []}' "
      "WHERE showdown_id = (SELECT id FROM showdowns WHERE archive_showdown_id = ?)",
      {second});
  // Taken after both changes and just before the pass, so any difference afterwards comes from the
  // pass itself.
  const auto outbox = sync_test::table_rows(database(), "SELECT * FROM upload_outbox");
  const auto state = sync_test::table_rows(database(), "SELECT * FROM showdown_sync_state");
  // The first Showdown alone would have been queued, but the second one's failure leaves both
  // tables as they were: a pass is written whole or not at all.
  EXPECT_TRUE(failure_of([&] { enqueue(); }).starts_with("TypeError: "));
  EXPECT_EQ(sync_test::table_rows(database(), "SELECT * FROM upload_outbox"), outbox);
  EXPECT_EQ(sync_test::table_rows(database(), "SELECT * FROM showdown_sync_state"), state);
}

TEST(RetrySchedule, DoublesFromTwoSecondsAndStaysAt1024) {
  const std::int64_t expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024};
  for (std::int64_t attempts = 1; attempts <= 12; ++attempts) {
    // Attempts count from 1 and the array from 0: attempt 3 reads expected[2], which is 8.
    EXPECT_EQ(retry_delay_seconds(attempts), expected[attempts - 1]);
  }
  // A plain power of two would overflow 64 bits long before this count, so the limit has to apply
  // to the exponent and not to the finished result.
  EXPECT_EQ(retry_delay_seconds(1000000), 1024);
}

TEST(ArchiveFingerprint, LeavesOutOnlyTheTopLevelExportTime) {
  // a and b differ in the top-level export time and in member order, which must not matter; c
  // differs from a in the nested "exportedAt", which must.
  const Json a =
      parse_json(R"({"exportedAt":"2026-01-01T00:00:00Z","showdown":{"exportedAt":1},"k":2})");
  const Json b =
      parse_json(R"({"k":2,"showdown":{"exportedAt":1},"exportedAt":"2027-05-05T00:00:00Z"})");
  const Json c =
      parse_json(R"({"k":2,"showdown":{"exportedAt":2},"exportedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(archive_fingerprint(a), archive_fingerprint(b));
  EXPECT_NE(archive_fingerprint(a), archive_fingerprint(c));
  // Fixes the exact text that is hashed: sorted members, no spaces, the top-level time gone and
  // the nested one kept. Another form would change every stored fingerprint and make unchanged
  // Showdowns look changed.
  EXPECT_EQ(archive_fingerprint(a), sha256_bytes(R"({"k":2,"showdown":{"exportedAt":1}})"));
}

}  // namespace
}  // namespace dl::private_sync
