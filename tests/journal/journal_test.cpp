/*
 * Runs the journal's SQLite layer on real database files in scratch folders: opening and checking
 * a journal, creating Showdown rows, storing events, choosing the latest Showdown and wording
 * failures. Failures are turned into text by failure_message, so the kind, the words and the path
 * are compared together. Two rules about transactions run through the tests: ensure_showdown
 * commits its own row, while add_event leaves the commit to its caller. A second connection, or a
 * reopened file, serves to tell stored rows from pending ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/json.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::ScratchDir;

// 64 lower-case hex digits, the form that the check of the source fingerprint accepts. The two
// differ so that they stand for two Showdowns.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// Only a Failure is turned into text; another kind of exception passes through and fails the test.
// Success gives a text of its own, so a table of cases can expect it like an error.
std::string failure_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "no failure";
}

// Sorted by name, so the result can be compared with a list whatever the order in which the schema
// creates things.
std::vector<std::string> names_of(Database& db, const char* type) {
  std::vector<std::string> names;
  for (const Row& row : db.query("SELECT name FROM sqlite_master WHERE type = ? ORDER BY name",
                                 {std::string(type)})) {
    names.push_back(row.text("name"));
  }
  return names;
}

TEST(ConnectDatabase, CreatesFolderFileTablesIndexAndMetaRows) {
  ScratchDir dir;
  // Neither "deep" nor "er" exists yet, so connect_database has to make both.
  const auto path = dir / "deep/er/recorder.sqlite3";
  Database db = connect_database(path, dl::test::journal_meta());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The whole list is compared, so a table added to the schema has to be added here. SQLite would
  // also list sqlite_sequence if a table used AUTOINCREMENT. The tables of the history index are
  // not made on connecting.
  EXPECT_EQ(names_of(db, "table"),
            (std::vector<std::string>{"battle_summaries", "events", "health_events",
                                      "recorder_meta", "replay_jobs", "showdown_sync_state",
                                      "showdowns", "snapshots", "upload_outbox"}));
  EXPECT_NE(
      std::find(names_of(db, "index").begin(), names_of(db, "index").end(), "upload_outbox_ready"),
      names_of(db, "index").end());
  std::map<std::string, std::string> meta;
  for (const Row& row : db.query("SELECT key, value FROM recorder_meta")) {
    meta[row.text("key")] = row.text("value");
  }
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"recorder_version", "0.1.0-alpha.4"},
                                                      {"release_channel", "alpha"},
                                                      {"schema_version", "3"},
                                                      {"showdown_archive_schema_version", "2"}}));
  // WAL lets a reader on another connection go on while a write is pending, which later tests rely
  // on. The mode is kept in the file.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  // SQLite keeps this setting per connection and not in the file, so it has to be turned on at
  // each connect.
  EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  // Connecting must commit the rows it writes; an open transaction would hold up other writers.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(table_columns(db, "replay_jobs"),
            (std::vector<std::string>{"id", "showdown_id", "day", "input_sha256", "status",
                                      "evidence_path", "attempts", "created_at", "updated_at",
                                      "last_error"}));
}

TEST(ConnectDatabase, ObsoleteShowdownsTableStopsBeforeMetaRows) {
  ScratchDir dir;
  const auto path = dir / "recorder.sqlite3";
  {
    // The block ends this connection before connect_database opens the same file.
    Database old = Database::open(path);
    old.execute_script("CREATE TABLE showdowns (id INTEGER PRIMARY KEY, run_digest TEXT);");
  }
  EXPECT_EQ(
      failure_message([&] { connect_database(path, dl::test::journal_meta()); }),
      "RuntimeError: Recorder data schema is obsolete; run the one-time Showdown v2 migration");
  // Opened without the checks of connect_database, which would refuse this file again. The new
  // tables were created before the check stopped it, but recorder_meta is empty, so the old
  // journal has not been marked with the current schema version.
  Database db = Database::open(path);
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM recorder_meta")->integer("n"), 0);
  EXPECT_TRUE(db.query_one("SELECT name FROM sqlite_master WHERE name = 'events'"));
}

// The checks run in the order scheme, digest, id. The second case has all three wrong and must
// report the scheme; the third has a wrong digest and a wrong id, and must report the digest.
TEST(RequireShowdownIdentitySchema, FirstFailingCheckOfFirstFailingRowDecides) {
  const std::string good_id = "showdown-0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c4";
  // The ids break the form of a version 4 UUID in turn: upper-case hex, 6 as the version digit, c
  // as the variant digit, one character too many. The NUL cases build their strings from a count,
  // since a literal would end at the NUL. The id cut to 44 characters plus a NUL has the right
  // length, 45. The last case replaces the final digit by a letter of two bytes: 45 characters,
  // but 46 bytes.
  const struct {
    std::string scheme, digest, archive_id, expected;
  } cases[] = {
      {FINGERPRINT_SCHEME, DIGEST_A, good_id, "no failure"},
      {"other-scheme", "XYZ", "bad",
       "RuntimeError: Recorder database has an unsupported source fingerprint scheme"},
      {FINGERPRINT_SCHEME, std::string(64, 'A'), "bad",
       "RuntimeError: Recorder database has an invalid source fingerprint digest"},
      {FINGERPRINT_SCHEME, std::string(63, 'a'), good_id,
       "RuntimeError: Recorder database has an invalid source fingerprint digest"},
      {FINGERPRINT_SCHEME, DIGEST_A, "showdown-0F8E2B1C-3d4a-4b5c-8d6e-7f8091a2b3c4",
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
      {FINGERPRINT_SCHEME, DIGEST_A, "showdown-0f8e2b1c-3d4a-6b5c-8d6e-7f8091a2b3c4",
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
      {FINGERPRINT_SCHEME, DIGEST_A, "showdown-0f8e2b1c-3d4a-4b5c-cd6e-7f8091a2b3c4",
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
      {FINGERPRINT_SCHEME, DIGEST_A, good_id + "0",
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
      // A NUL inside the text, where a text pattern would stop looking.
      {FINGERPRINT_SCHEME, std::string(63, 'a') + std::string(1, '\0'), good_id,
       "RuntimeError: Recorder database has an invalid source fingerprint digest"},
      {FINGERPRINT_SCHEME, DIGEST_A + std::string(1, '\0') + "a", good_id,
       "RuntimeError: Recorder database has an invalid source fingerprint digest"},
      {FINGERPRINT_SCHEME, DIGEST_A, good_id.substr(0, 44) + std::string(1, '\0'),
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
      {FINGERPRINT_SCHEME, DIGEST_A, "showdown-0f8e2b1c-3d4a-4b5c-8d6e-7f8091a2b3c\u00e9",
       "RuntimeError: Recorder database has an invalid Archive Showdown ID"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // A new file for each case, so that a bad row left by one cannot decide the next.
    const auto path = dir / "recorder.sqlite3";
    { connect_database(path, dl::test::journal_meta()); }
    {
      // The schema comes from the connection before. This one skips the identity checks, so that
      // the bad row can be stored at all and is first met by the connect below.
      Database db = Database::open(path);
      db.execute(
          "INSERT INTO showdowns(source_fingerprint_scheme, source_fingerprint_digest, "
          "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
          "source_steam_build, "
          "source_exe_sha256, source_pack_sha256) VALUES (?, ?, ?, 'capturing', 't', 't', 0, 1, "
          "'e', 'p')",
          {c.scheme, c.digest, c.archive_id});
      db.commit();
    }
    EXPECT_EQ(failure_message([&] { connect_database(path, dl::test::journal_meta()); }),
              c.expected)
        << c.archive_id;
  }
}

// Index 23 is the version digit: 9 characters of "showdown-", then 8 digits, a hyphen, 4 digits
// and a hyphen make 23 before it.
TEST(ArchiveShowdownId, FreshIdsAreVersion4AndDistinct) {
  const std::string a = new_archive_showdown_id(), b = new_archive_showdown_id();
  EXPECT_TRUE(is_archive_showdown_id(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a[23], '4');
}

// Gives each test its own folder and an open connection to a new journal. The members are
// initialised in this order, each from the one before, and destroyed in reverse, so the connection
// closes before the folder goes.
class JournalTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path path = dir / "recorder.sqlite3";
  Database db = connect_database(path, dl::test::journal_meta());
};

TEST_F(JournalTest, EnsureShowdownCreatesThenRefreshesWithoutChangingIdentity) {
  ShowdownRow created = ensure_showdown(db, DIGEST_A, 3, 42, "ABCDEF", "FEDCBA");
  EXPECT_EQ(created.status, "capturing");
  EXPECT_EQ(created.latest_day, 3);
  // The hashes were given in upper case and are stored in lower case.
  EXPECT_EQ(created.source_exe_sha256, "abcdef");
  EXPECT_EQ(created.source_pack_sha256, "fedcba");
  // Both come from one reading of the clock; two readings could differ.
  EXPECT_EQ(created.first_seen_at, created.last_seen_at);
  EXPECT_TRUE(is_archive_showdown_id(created.archive_showdown_id));
  EXPECT_FALSE(db.in_transaction());

  // A status other than the initial one shows whether a later call resets it.
  db.execute("UPDATE showdowns SET status = 'complete' WHERE id = ?", {created.id});
  db.commit();
  // Every argument but the digest differs from the first call. The digest alone finds the row, and
  // the build stays at 42.
  ShowdownRow again = ensure_showdown(db, DIGEST_A, 1, 99, "00", "11");
  EXPECT_EQ(again.id, created.id);
  EXPECT_EQ(again.archive_showdown_id, created.archive_showdown_id);
  EXPECT_EQ(again.latest_day, 3);  // a smaller day keeps the stored one
  EXPECT_EQ(again.status, "complete");
  EXPECT_EQ(again.source_steam_build, 42);
  EXPECT_EQ(again.first_seen_at, created.first_seen_at);
  // Only says that a time is there, since the two calls may fall at the same clock reading.
  EXPECT_GT(again.last_seen_at, "");
  // A greater day is taken, so together with the call above the stored day only grows.
  EXPECT_EQ(ensure_showdown(db, DIGEST_A, 7, 42, "", "").latest_day, 7);

  // Committed: another connection sees it.
  Database other = open_plain_connection(path);
  EXPECT_EQ(other.query_one("SELECT latest_day FROM showdowns")->integer("latest_day"), 7);
}

TEST_F(JournalTest, EnsureShowdownRetriesCollidingIdsAndGivesUpAfterEight) {
  // The digest of this row differs from the one used below, so the clash is over the archive id
  // alone.
  const ShowdownRow first = ensure_showdown(db, DIGEST_A, 0, 1, "e", "p");
  int calls = 0;
  // Stands in for the id generator and returns an id that is already stored, which makes each
  // insert clash.
  auto always_taken = [&] {
    ++calls;
    return first.archive_showdown_id;
  };
  EXPECT_EQ(failure_message([&] { ensure_showdown(db, DIGEST_B, 0, 1, "e", "p", always_taken); }),
            "RuntimeError: Unable to allocate a unique Archive Showdown ID");
  // The generator is asked once for each attempt, so the count of calls is the count of attempts.
  EXPECT_EQ(calls, 8);
  // Looks at the file afresh, so that only committed rows count. The eight attempts must have left
  // nothing behind.
  db.close();
  Database fresh = connect_database(path, dl::test::journal_meta());
  EXPECT_EQ(fresh.query_one("SELECT COUNT(*) AS n FROM showdowns")->integer("n"), 1);

  calls = 0;
  // Clashes once and then gives a new id: the second attempt must succeed and no third be made.
  auto taken_once = [&] {
    return ++calls == 1 ? first.archive_showdown_id : new_archive_showdown_id();
  };
  ShowdownRow second = ensure_showdown(fresh, DIGEST_B, 0, 1, "e", "p", taken_once);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(second.archive_showdown_id, first.archive_showdown_id);
}

TEST_F(JournalTest, EnsureShowdownTakesTheRowAnotherProcessCreatedMeanwhile) {
  std::string winner_id;
  // The generator serves as a hook, since it runs after the look-up has found no row and before
  // the insert. The other connection writes and commits in that gap, which works only while db
  // holds no write lock there.
  auto race = [&] {
    // Another process creates the same Showdown between our look-up and our insert.
    Database other = connect_database(path, dl::test::journal_meta());
    winner_id = ensure_showdown(other, DIGEST_A, 2, 5, "e", "p").archive_showdown_id;
    return new_archive_showdown_id();
  };
  // The insert now fails on the digest and not on the id, so another id would not help; the stored
  // row has to be read instead. The day 9 given here is not merged into it, although it is greater
  // than 2.
  ShowdownRow taken = ensure_showdown(db, DIGEST_A, 9, 6, "x", "y", race);
  EXPECT_EQ(taken.archive_showdown_id, winner_id);
  EXPECT_EQ(taken.latest_day, 2);  // the winner's row is taken as it is
  EXPECT_EQ(taken.source_steam_build, 5);
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM showdowns")->integer("n"), 1);
}

TEST_F(JournalTest, AddEventIsIdempotentByKeyAndKeepsTheFirstPayload) {
  const ShowdownRow showdown = ensure_showdown(db, DIGEST_A, 0, 1, "e", "p");
  const std::string key = showdown.archive_showdown_id + ":round_result:1";
  EXPECT_TRUE(add_event(db, showdown.id, key, "round_result", 1, "observed", "high",
                        Json::object({{"result", "win"}, {"a", 1}})));
  // The same key with another payload: the answer is false, and the first payload has to stay as
  // it was.
  EXPECT_FALSE(add_event(db, showdown.id, key, "round_result", 1, "observed", "high",
                         Json::object({{"result", "loss"}})));
  // An event without a day is stored with NULL there, not with 0, which a row may hold as a real
  // day.
  EXPECT_TRUE(add_event(db, showdown.id, showdown.archive_showdown_id + ":x", "capture_gap",
                        std::nullopt, "derived", "high", Json::object()));
  EXPECT_TRUE(db.in_transaction());  // the caller commits
  db.commit();
  auto rows = db.query("SELECT * FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // Stored in canonical form: keys sorted and no spaces, though "result" was given before "a".
  EXPECT_EQ(rows[0].text("payload_json"), R"({"a":1,"result":"win"})");
  EXPECT_TRUE(rows[1].is_null("day"));
  // No Showdown has this id. SQLite refuses it only because connect_database turned foreign keys
  // on.
  EXPECT_EQ(
      failure_message([&] { add_event(db, 999, "k", "t", 1, "observed", "high", Json::object()); }),
      "sqlite3.IntegrityError: FOREIGN KEY constraint failed");
}

TEST_F(JournalTest, ClosingWithoutCommitDiscardsChanges) {
  const ShowdownRow showdown = ensure_showdown(db, DIGEST_A, 0, 1, "e", "p");
  // The Showdown above is already committed, so the event is the only thing pending.
  add_event(db, showdown.id, "k", "t", 1, "observed", "high", Json::object());
  {
    // A reader outside the transaction sees only committed rows.
    Database reader = open_plain_connection(path);
    EXPECT_EQ(reader.query_one("SELECT COUNT(*) AS n FROM events")->integer("n"), 0);
  }
  // Closing with an open transaction rolls it back. Code that adds events has to commit them
  // before its connection ends.
  db.close();
  Database reopened = connect_database(path, dl::test::journal_meta());
  // The event is gone and the Showdown is still there, which shows where the boundary between the
  // two transactions lies.
  EXPECT_EQ(reopened.query_one("SELECT COUNT(*) AS n FROM events")->integer("n"), 0);
  EXPECT_EQ(reopened.query_one("SELECT COUNT(*) AS n FROM showdowns")->integer("n"), 1);
}

TEST_F(JournalTest, NewRowsNumberOneAboveTheGreatest) {
  add_health_event(db, "info", "capture-ok", "a");
  add_health_event(db, "info", "capture-ok", "b");
  // Frees id 1 while id 2 stays the greatest, so the next row gets 3 and the gap is not filled.
  db.execute("DELETE FROM health_events WHERE detail = 'a'");
  add_health_event(db, "info", "capture-ok", "c");
  db.commit();
  auto rows = db.query("SELECT id FROM health_events ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].integer("id"), 3);
}

// Under a wall clock moved a year ahead and back, an ended Showdown touched
// during the jump keeps a last_seen_at a year ahead. Such a time never decides
// which Showdown is the latest: the one being recorded now is.
TEST(LatestShowdown, ATimeFarAheadOfNowNeverDecides) {
  ScratchDir dir;
  Database db = connect_database(dir / "recorder.sqlite3", dl::test::journal_meta());
  // Handed to each query instead of the real clock, so that the limit of what is too far ahead is
  // the same on each run.
  const SystemTime now = parse_utc("2026-06-01T12:00:00Z");
  const std::string ahead_digest(64, 'c');
  const std::int64_t jumped = ensure_showdown(db, DIGEST_A, 3, 42, "", "").id;
  const std::int64_t recording = ensure_showdown(db, DIGEST_B, 1, 42, "", "").id;
  const std::int64_t older = ensure_showdown(db, ahead_digest, 1, 42, "", "").id;
  db.commit();
  // Overwrites the time that ensure_showdown took from the real clock.
  auto seen = [&](std::int64_t id, const std::string& at) {
    db.execute("UPDATE showdowns SET last_seen_at = ? WHERE id = ?", {at, id});
    db.commit();
  };
  // The limit of 10 is more than the three rows, so the whole order is seen, not just the first
  // place.
  auto order = [&] {
    std::vector<std::int64_t> ids;
    for (const Row& row : latest_showdown_rows(db, 10, now)) ids.push_back(row.integer("id"));
    return ids;
  };
  struct Case {
    const char* jumped_at;
    const char* recording_at;
    const char* older_at;
    std::vector<std::int64_t> expected;
  };
  // The two cases around the limit lie at 4 minutes 59 seconds and at one microsecond past 5
  // minutes. The last case expects the same list as the first for another reason: the first ranks
  // older as a plausible time before a far one, while the last has both far ahead and puts 2028
  // before 2027.
  const Case cases[] = {
      // A year ahead loses to every plausible time.
      {"2027-06-01T12:00:00Z",
       "2026-06-01T11:59:59Z",
       "2026-01-01T00:00:00Z",
       {recording, older, jumped}},
      // Within the allowance (a few minutes of skew between processes) it counts.
      {"2026-06-01T12:04:59Z",
       "2026-06-01T11:59:59Z",
       "2026-01-01T00:00:00Z",
       {jumped, recording, older}},
      // Just beyond it, it does not.
      {"2026-06-01T12:05:00.000001Z",
       "2026-06-01T11:59:59Z",
       "2026-01-01T00:00:00Z",
       {recording, older, jumped}},
      // Among times far ahead, the newest comes first, after all others.
      {"2027-06-01T12:00:00Z",
       "2026-06-01T11:59:59Z",
       "2028-01-01T00:00:00Z",
       {recording, older, jumped}},
  };
  // Each case sets all three times again, so nothing carries over from the one before.
  for (const Case& c : cases) {
    seen(jumped, c.jumped_at);
    seen(recording, c.recording_at);
    seen(older, c.older_at);
    EXPECT_EQ(order(), c.expected) << c.jumped_at << " " << c.older_at;
  }
  // Alone, a Showdown seen far ahead is still the latest there is.
  db.execute("DELETE FROM showdowns WHERE id <> ?", {jumped});
  db.commit();
  // A far time only ranks a row lower and does not remove it, so a journal with no other row still
  // has a latest Showdown.
  ASSERT_TRUE(latest_showdown_row(db, now).has_value());
  EXPECT_EQ(latest_showdown_row(db, now)->integer("id"), jumped);
}

// "unable to open database file" alone does not tell the player what to fix:
// the failure names the journal's path and the reason.
TEST(ConnectDatabase, AJournalThatCannotBeOpenedIsNamedWithTheReason) {
  ScratchDir dir;
  // Each folder name of 200 characters is within the usual limit for one name, but together they
  // go beyond the length of path that SQLite accepts.
  const auto long_path = dir / std::string(200, 'a') / std::string(200, 'b') /
                         std::string(200, 'c') / "recorder.sqlite3";
  const std::string long_failure =
      failure_message([&] { connect_database(long_path, dl::test::journal_meta()); });
  EXPECT_TRUE(long_failure.starts_with("sqlite3.OperationalError: unable to open database file: '" +
                                       long_path.string() + "': the path is "))
      << long_failure;
  // The numbers in the message are not compared, as they depend on the scratch folder and on how
  // SQLite was built.
  EXPECT_NE(long_failure.find("bytes long, and SQLite opens paths of fewer than"),
            std::string::npos)
      << long_failure;

  // A folder that cannot be written (immutable, so that even root is refused).
  const auto locked = dir / "locked";
  std::filesystem::create_directories(locked);
  connect_database(locked / "recorder.sqlite3", dl::test::journal_meta()).close();
  // A journal in WAL mode needs these two files beside it. With them gone, opening even the
  // existing journal has to create files in the folder, which the immutable flag refuses. Removing
  // a file that is not there is no error.
  std::filesystem::remove(locked / "recorder.sqlite3-wal");
  std::filesystem::remove(locked / "recorder.sqlite3-shm");
  // Setting the flag needs root and a file system that supports it, so the rest is skipped where
  // it fails.
  if (test::run_program("/usr/bin/chattr", {"+i", locked.string()}).exit_status != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  // Both messages are collected before anything is checked. The flag is then cleared first,
  // whatever the checks say, because the scratch folder could not be deleted with it set.
  const std::string existing = failure_message(
      [&] { connect_database(locked / "recorder.sqlite3", dl::test::journal_meta()); });
  const std::string missing =
      failure_message([&] { connect_database(locked / "new.sqlite3", dl::test::journal_meta()); });
  test::run_program("/usr/bin/chattr", {"-i", locked.string()});
  // The existing and the missing journal have to fail with the same wording, each naming its own
  // file. The error number is left open and only its text is compared.
  for (const auto& [failure, file] : {std::pair{existing, locked / "recorder.sqlite3"},
                                      std::pair{missing, locked / "new.sqlite3"}}) {
    EXPECT_TRUE(failure.starts_with("sqlite3.OperationalError: unable to open database file: '" +
                                    file.string() + "': [Errno "))
        << failure;
    EXPECT_NE(failure.find("Operation not permitted"), std::string::npos) << failure;
  }
}

// SQLite's "file is not a database", "disk I/O error" and "attempt to write a
// readonly database" name no file: the failure adds the journal's path and
// what the player can do, one line each.
TEST(ConnectDatabase, WhatIsWrongWithTheJournalFileIsNamedWithThePath) {
  ScratchDir dir;
  struct Case {
    // Serves as a folder name as well, which keeps the files of the cases apart.
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string expected;  // after "<kind>: <SQLite's words>: '<path>': "
  };
  const std::string move_aside = ", not a journal file: move it aside or name another file";
  // Each make puts something else at the journal's path. The first must write content, since
  // SQLite takes an empty file for a new database.
  const Case cases[] = {
      {"not a database", [](const auto& path) { test::write_text(path, std::string(4096, 'x')); },
       "sqlite3.DatabaseError: file is not a database: '{}': the file holds something other than "
       "a journal: move it aside (a new journal is then made in its place) or name another file"},
      {"a folder", [](const auto& path) { std::filesystem::create_directories(path); },
       "sqlite3.OperationalError: disk I/O error: '{}': it is a folder" + move_aside},
      {"a device", [](const auto& path) { test::link_to_dev_zero(path); },
       "sqlite3.OperationalError: disk I/O error: '{}': it is a device, a FIFO or a socket" +
           move_aside},
      {"a FIFO", [](const auto& path) { test::make_fifo(path); },
       "sqlite3.OperationalError: disk I/O error: '{}': it is a device, a FIFO or a socket" +
           move_aside},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name / "recorder.sqlite3";
    // The makers create only the last part of the path, so its folder has to exist first.
    std::filesystem::create_directories(path.parent_path());
    c.make(path);
    std::string expected = c.expected;
    // The path is known only once the scratch folder exists, so it is filled in here.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(failure_message([&] { connect_database(path, dl::test::journal_meta()); }), expected)
        << c.name;
  }

  // Writing through a connection opened for reading only.
  const auto journal = dir / "journal" / "recorder.sqlite3";
  connect_database(journal, dl::test::journal_meta()).close();
  // Opening succeeds, and the failure comes with the first write. The reason names the way the
  // journal was opened, unlike the case below, where the file itself cannot be written.
  Database reader = Database::open(journal, {.read_only = true});
  EXPECT_EQ(failure_message(
                [&] { reader.execute("INSERT INTO recorder_meta(key, value) VALUES ('k', 'v')"); }),
            "sqlite3.OperationalError: attempt to write a readonly database: '" + journal.string() +
                "': the journal was opened for reading only");
  reader.close();

  // A journal file that may not be written (immutable, so that even root is refused).
  if (test::run_program("/usr/bin/chattr", {"+i", journal.string()}).exit_status != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  // Connecting and writing share one action, so the message is caught whichever of the two steps
  // meets the read-only file.
  const std::string read_only = failure_message([&] {
    Database db = connect_database(journal, dl::test::journal_meta());
    db.execute("INSERT INTO recorder_meta(key, value) VALUES ('k', 'v')");
    db.commit();
  });
  // Cleared before the checks, so that the scratch folder can be removed even when one of them
  // fails.
  test::run_program("/usr/bin/chattr", {"-i", journal.string()});
  // The text in the brackets is left open; only what stands before and after it is compared.
  EXPECT_TRUE(
      read_only.starts_with("sqlite3.OperationalError: attempt to write a readonly "
                            "database: '" +
                            journal.string() + "': the file is read-only ("))
      << read_only;
  EXPECT_TRUE(read_only.ends_with("): make it writable")) << read_only;
}

}  // namespace
}  // namespace dl
