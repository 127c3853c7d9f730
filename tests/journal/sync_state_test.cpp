/*
 * Checks the upload queue's status calls against a real journal file in a scratch directory. Where
 * rows are needed, SQL writes them through an open connection, while sync_status, failing_upload
 * and pending_upload_count get only the path and so see nothing but committed data. Writes must
 * therefore be committed before a test asks by path. The cases also cover a journal, or its sync
 * tables, being absent.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::ScratchDir;

class SyncStateTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Must stay declared after dir, since members are initialised in declaration order and this one
  // is built from it.
  std::filesystem::path path = dir / "recorder.sqlite3";

  // The digit repeated 64 times is the digest, so another digit gives another Showdown. Keep it
  // lower-case: connect_database refuses a journal holding a digest of 64 'A'.
  std::int64_t add_showdown(Database& db, char digit) {
    return ensure_showdown(db, std::string(64, digit), 1, 1, "e", "p").id;
  }
  // The row is left uncommitted for the caller to commit. Its next attempt lies in 2099, so a
  // pending row counts as waiting but is not yet due.
  void add_outbox_row(Database& db, std::int64_t showdown, int revision, const char* status) {
    db.execute(
        "INSERT INTO upload_outbox(showdown_id, revision, cloud_showdown_id, archive_sha256, "
        "payload_json, status, next_attempt_at, created_at, updated_at) "
        "VALUES (?, ?, 'c', 'd', '{}', ?, '2099-01-01T00:00:00Z', 't', 't')",
        {showdown, static_cast<std::int64_t>(revision), std::string(status)});
  }
};

TEST_F(SyncStateTest, MissingJournalReportsDefaultsAndCreatesNothing) {
  EXPECT_EQ(canonical_json(sync_status(path)),
            R"({"enabled":false,"lastError":null,"lastUploadedAt":null,"pending":0})");
  // Sixteen characters reach just past the first value's first letter: brace, line break, two
  // spaces, nine for the quoted name, colon, space, 'f'.
  EXPECT_EQ(indented_json(sync_status(path)).substr(0, 16), "{\n  \"enabled\": f");
  EXPECT_EQ(pending_upload_count(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SyncStateTest, AFailedPendingUploadIsFoundAlsoForAShowdownNeverUploaded) {
  EXPECT_FALSE(failing_upload(path));
  Database db = connect_database(path, dl::test::journal_meta());
  const auto uploaded = add_showdown(db, 'a');
  const auto fresh = add_showdown(db, 'b');
  ensure_sync_schema(db);
  // The most recently uploaded Showdown is fine: its lastError is empty.
  db.execute(
      "INSERT INTO showdown_sync_state(showdown_id, revision, last_uploaded_at) VALUES "
      "(?, 1, '2027-01-05T03:28:14Z')",
      {uploaded});
  add_outbox_row(db, fresh, 1, "pending");
  db.commit();
  EXPECT_TRUE(sync_status(path).get("lastError").is_null());
  EXPECT_FALSE(failing_upload(path));  // pending, never tried

  // No WHERE is needed, as the outbox holds only the row of `fresh` at this point.
  db.execute(
      "UPDATE upload_outbox SET attempts = 6, last_error = 'URLError: refused', "
      "last_http_status = NULL, updated_at = '2027-01-05T04:00:00Z'");
  db.commit();
  // Still null, because sync_status follows the Showdown uploaded last, and the failure belongs to
  // one that was never uploaded. Only failing_upload looks at the outbox row itself.
  EXPECT_TRUE(sync_status(path).get("lastError").is_null());
  auto failing = failing_upload(path);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->error, "URLError: refused");
  EXPECT_FALSE(failing->http_status);
  EXPECT_EQ(failing->attempts, 6);
  EXPECT_EQ(failing->failed_at, "2027-01-05T04:00:00Z");

  // The newest failure is the one said, with the service's answer.
  add_outbox_row(db, uploaded, 2, "pending");
  // Revision 2 picks out the row of `uploaded`. It wins by its later time, 04:10 against 04:00,
  // although it has 1 attempt against 6.
  db.execute(
      "UPDATE upload_outbox SET attempts = 1, last_error = 'RuntimeError: Unauthorized', "
      "last_http_status = 401, updated_at = '2027-01-05T04:10:00Z' WHERE revision = 2");
  // Besides showing the rows to others, this ends the write transaction of `db`. SQLite allows one
  // writer at a time, and make_pending_uploads_due writes through its own path.
  db.commit();
  failing = failing_upload(path);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->error, "RuntimeError: Unauthorized");
  EXPECT_EQ(failing->http_status, 401);

  // SYNC NOW makes every pending row due at once; rows already due stay as they are.
  EXPECT_EQ(make_pending_uploads_due(path, "2027-01-05T04:20:00Z"), 2);
  // Both rows now stand at exactly 04:20, and a time equal to the given one already counts as due.
  EXPECT_EQ(make_pending_uploads_due(path, "2027-01-05T04:20:00Z"), 0);
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM upload_outbox WHERE next_attempt_at = "
                         "'2027-01-05T04:20:00Z'")
                ->integer("n"),
            2);

  // Uploaded (no longer pending): nothing fails any more.
  db.execute("UPDATE upload_outbox SET status = 'uploaded'");
  db.commit();
  EXPECT_FALSE(failing_upload(path));
}

TEST_F(SyncStateTest, EnableFlagIsOnOnlyForExactlyOne) {
  Database db = connect_database(path, dl::test::journal_meta());
  EXPECT_FALSE(private_sync_enabled(db));
  set_private_sync_enabled(db, true);
  // The setter commits by itself, which is why sync_status can see the flag below without a commit
  // here.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(private_sync_enabled(db));
  EXPECT_EQ(sync_status(path).get("enabled"), Json(true));
  set_private_sync_enabled(db, false);
  EXPECT_FALSE(private_sync_enabled(db));
  db.execute("UPDATE recorder_meta SET value = 'yes' WHERE key = 'private_sync_enabled'");
  EXPECT_FALSE(private_sync_enabled(db));
  // connect_database refreshes its own four rows but leaves the flag alone.
  db.execute("UPDATE recorder_meta SET value = '1' WHERE key = 'private_sync_enabled'");
  // Ends the transaction that also held 'yes', so the second connection only ever meets '1'.
  db.commit();
  Database again = connect_database(path, dl::test::journal_meta());
  EXPECT_TRUE(private_sync_enabled(again));
}

TEST_F(SyncStateTest, PendingCountsOnlyPendingRowsDueOrNot) {
  Database db = connect_database(path, dl::test::journal_meta());
  const auto a = add_showdown(db, 'a');
  const auto b = add_showdown(db, 'b');
  add_outbox_row(db, a, 1, "superseded");
  add_outbox_row(db, a, 2, "pending");
  add_outbox_row(db, b, 1, "uploaded");
  add_outbox_row(db, b, 2, "pending");
  db.commit();
  // One pending row from each Showdown, both dated 2099; the superseded and uploaded rows are left
  // out.
  EXPECT_EQ(pending_upload_count(path), 2);
  EXPECT_EQ(sync_status(path).get("pending"), Json(2));
}

TEST_F(SyncStateTest, LastErrorBelongsToTheMostRecentlyUploadedShowdown) {
  Database db = connect_database(path, dl::test::journal_meta());
  const auto uploaded = add_showdown(db, 'a');
  const auto failing = add_showdown(db, 'b');
  db.execute(
      "INSERT INTO showdown_sync_state(showdown_id, revision, last_uploaded_revision, "
      "last_uploaded_at, last_error) VALUES (?, 1, 1, '2026-01-02T03:04:05Z', NULL)",
      {uploaded});
  db.execute(
      "INSERT INTO showdown_sync_state(showdown_id, revision, last_error) VALUES (?, 1, "
      "'URLError: offline')",
      {failing});
  db.commit();
  Json status = sync_status(path);
  EXPECT_EQ(status.get("lastUploadedAt"), Json("2026-01-02T03:04:05Z"));
  EXPECT_TRUE(status.get("lastError").is_null());

  // Before any upload, the newest Showdown's state decides.
  db.execute("UPDATE showdown_sync_state SET last_uploaded_at = NULL");
  db.commit();
  status = sync_status(path);
  EXPECT_TRUE(status.get("lastUploadedAt").is_null());
  // With no upload time left to choose by, the Showdown added second supplies the error.
  EXPECT_EQ(status.get("lastError"), Json("URLError: offline"));
}

TEST_F(SyncStateTest, SchemaIsCreatedOnJournalsThatLackIt) {
  {
    Database db = connect_database(path, dl::test::journal_meta());
    db.execute_script("DROP INDEX upload_outbox_ready; DROP TABLE upload_outbox;");
  }
  EXPECT_EQ(pending_upload_count(path), 0);
  // A plain connection, because connect_database sets up the sync tables itself and would hide
  // whether the count had put them back.
  Database db = open_plain_connection(path);
  EXPECT_TRUE(db.query_one("SELECT name FROM sqlite_master WHERE name = 'upload_outbox_ready'"));
}

}  // namespace
}  // namespace dl
