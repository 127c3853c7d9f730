// The journal's quiet paths: transactions that change nothing are not
// committed, openings that change nothing write nothing, kept statements hold
// no read open, and a kept connection sees what other processes do exactly as
// a fresh opening would.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "failure/failure.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

// Counts the commits of one connection.
struct CommitCounter {
  explicit CommitCounter(Database& db) {
    sqlite3_commit_hook(db.handle(), &CommitCounter::hook, this);
  }
  static int hook(void* self) {
    ++static_cast<CommitCounter*>(self)->commits;
    return 0;
  }
  int commits = 0;
};

std::int64_t data_version(Database& db) {
  return db.query_one("PRAGMA data_version")->integer("data_version");
}

// The kind of the failure an action raises, or "no failure".
template <typename Action>
std::string failure_of_kind(Action action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.kind();
  }
  return "no failure";
}

std::string meta_value(Database& db, const std::string& key) {
  return db.query_one("SELECT value FROM recorder_meta WHERE key = ?", {key})->text("value");
}

class QuietJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_ = test::journal_meta();
    connect_database(path_, meta_).close();
  }

  test::ScratchDir dir_;
  fs::path path_ = dir_ / "data" / "recorder.sqlite3";
  JournalMeta meta_;
};

TEST_F(QuietJournalTest, AnOpeningWritesOnlyTheMetaRowsThatDiffer) {
  Database observer = open_plain_connection(path_);
  const std::int64_t before = data_version(observer);
  connect_database(path_, meta_).close();
  EXPECT_EQ(data_version(observer), before) << "an opening that changes nothing committed";

  JournalMeta newer = meta_;
  newer.recorder_version = "9.9.9";
  connect_database(path_, newer).close();
  EXPECT_NE(data_version(observer), before);
  EXPECT_EQ(meta_value(observer, "recorder_version"), "9.9.9");
  EXPECT_EQ(meta_value(observer, "schema_version"), std::to_string(meta_.schema_version));

  // A row removed by hand is put back.
  observer.execute("DELETE FROM recorder_meta WHERE key = 'release_channel'");
  observer.commit();
  connect_database(path_, newer).close();
  EXPECT_EQ(meta_value(observer, "release_channel"), meta_.release_channel);
}

TEST_F(QuietJournalTest, ATransactionThatChangedNothingIsNotCommitted) {
  Database db = connect_database(path_, meta_);
  Database observer = open_plain_connection(path_);
  CommitCounter counter(db);
  const std::int64_t before = data_version(observer);

  // Ignored inserts and an update that matches no row begin a transaction but change nothing.
  db.execute("INSERT OR IGNORE INTO recorder_meta(key, value) VALUES ('schema_version', 'x')");
  db.execute("UPDATE showdowns SET status = 'complete' WHERE id = 12345");
  EXPECT_TRUE(db.in_transaction());
  EXPECT_FALSE(db.has_uncommitted_changes());
  db.commit();
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(counter.commits, 0);
  EXPECT_EQ(data_version(observer), before);

  // A row change is committed.
  db.execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'c', "
      "'d')");
  EXPECT_TRUE(db.has_uncommitted_changes());
  db.commit();
  EXPECT_EQ(counter.commits, 1);
  EXPECT_NE(data_version(observer), before);

  // So is a schema change made inside a transaction, though it changes no row.
  db.execute("INSERT OR IGNORE INTO recorder_meta(key, value) VALUES ('schema_version', 'x')");
  db.execute("CREATE TABLE made_inside(x INTEGER)");
  EXPECT_TRUE(db.has_uncommitted_changes());
  db.commit();
  EXPECT_EQ(counter.commits, 2);
  EXPECT_EQ(table_columns(observer, "made_inside"), std::vector<std::string>{"x"});
}

TEST_F(QuietJournalTest, KeptStatementsHoldNoReadOpen) {
  Database db = connect_database(path_, meta_);
  Database other = open_plain_connection(path_);
  other.execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'c', "
      "'d')");
  other.commit();
  // A read that returns several rows, a read that fails after its first rows
  // and a failed write.
  db.query_one("SELECT * FROM recorder_meta");
  EXPECT_EQ(failure_of_kind([&] {
              db.query(
                  "SELECT json(CASE WHEN key = 'schema_version' THEN 'bad' ELSE '1' END) "
                  "FROM recorder_meta ORDER BY key");
            }),
            "sqlite3.OperationalError");
  EXPECT_EQ(failure_of_kind([&] {
              db.execute("INSERT INTO recorder_meta(key, value) VALUES ('schema_version', '1')");
            }),
            "sqlite3.IntegrityError");
  db.rollback();
  db.query_one("SELECT * FROM recorder_meta");

  // Another connection can move every page of the log into the file and empty
  // it: no statement of `db` is holding a read snapshot.
  const Row result = *other.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(result.at(0), SqlValue(std::int64_t{0})) << "checkpoint was blocked";
  EXPECT_EQ(fs::file_size(fs::path(path_.string() + "-wal")), 0u);
}

TEST_F(QuietJournalTest, AMovedConnectionTakesItsKeptStatementsAndTransaction) {
  std::optional<Database> first(connect_database(path_, meta_));
  first->query_one("SELECT value FROM recorder_meta WHERE key = 'schema_version'");
  first->execute("INSERT OR IGNORE INTO recorder_meta(key, value) VALUES ('schema_version', 'x')");
  Database second = std::move(*first);
  first.reset();  // the moved-from object ends without touching the connection
  EXPECT_TRUE(second.in_transaction());
  EXPECT_FALSE(second.has_uncommitted_changes());
  second.commit();
  EXPECT_EQ(second.query_one("SELECT value FROM recorder_meta WHERE key = 'schema_version'")
                ->text("value"),
            std::to_string(meta_.schema_version));
}

TEST_F(QuietJournalTest, AnUnsyncedCommitIsSeenByOthersAndRestoresTheSyncLevel) {
  Database db = connect_database(path_, meta_);
  Database observer = open_plain_connection(path_);
  const std::int64_t level = db.query_one("PRAGMA synchronous")->integer("synchronous");
  db.commit_unsynced([&] {
    db.execute(
        "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'c', "
        "'d')");
  });
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(observer.query_one("SELECT COUNT(*) AS n FROM health_events")->integer("n"), 1);
  EXPECT_EQ(db.query_one("PRAGMA synchronous")->integer("synchronous"), level);

  // A failing write is rolled back, and the level restored all the same.
  EXPECT_THROW(db.commit_unsynced([&] {
    db.execute(
        "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'c', "
        "'d')");
    throw Failure(kind::ValueError, "half-way");
  }),
               Failure);
  EXPECT_EQ(observer.query_one("SELECT COUNT(*) AS n FROM health_events")->integer("n"), 1);
  EXPECT_EQ(db.query_one("PRAGMA synchronous")->integer("synchronous"), level);
}

TEST_F(QuietJournalTest, AKeptConnectionChecksWhatOthersChangedAsAnOpeningWould) {
  KeptJournal kept(path_, meta_);
  Database& db = kept.connection();
  EXPECT_EQ(&kept.connection(), &db) << "the connection is kept while nothing changes";

  // Another process changes a meta row: the next use writes it back.
  {
    Database other = open_plain_connection(path_);
    other.execute("UPDATE recorder_meta SET value = 'old' WHERE key = 'recorder_version'");
    other.commit();
  }
  kept.connection();
  EXPECT_EQ(meta_value(db, "recorder_version"), meta_.recorder_version);

  // Another process stores a Showdown with a malformed identity: the next use
  // fails as connect_database fails, and the connection is closed.
  {
    Database other = open_plain_connection(path_);
    other.execute(
        "INSERT INTO showdowns(source_fingerprint_scheme, source_fingerprint_digest, "
        "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, source_steam_build, "
        "source_exe_sha256, source_pack_sha256) VALUES (?, ?, ?, 'capturing', 't', 't', 1, 1, 'a', "
        "'b')",
        {std::string(FINGERPRINT_SCHEME), std::string(64, 'A'), new_archive_showdown_id()});
    other.commit();
  }
  try {
    kept.connection();
    ADD_FAILURE() << "the identity check did not run";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(),
              "RuntimeError: Recorder database has an invalid source fingerprint digest");
  }
  EXPECT_FALSE(kept.is_open());
}

TEST_F(QuietJournalTest, AKeptConnectionFollowsAReplacedJournalFile) {
  KeptJournal kept(path_, meta_);
  kept.connection().execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'old', "
      "'d')");
  kept.connection().commit();

  // The journal is removed (by hand, or a restore puts another file there).
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  Database& db = kept.connection();
  db.execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'new', "
      "'d')");
  db.commit();

  // What was written is in the file at the path, with the schema and meta rows.
  Database reader = open_plain_connection(path_);
  EXPECT_EQ(
      reader.query_one("SELECT group_concat(code) AS codes FROM health_events")->text("codes"),
      "new");
  EXPECT_EQ(meta_value(reader, "recorder_version"), meta_.recorder_version);
}

TEST_F(QuietJournalTest, AKeptConnectionDropsWhatAFailedUnitLeftUncommitted) {
  KeptJournal kept(path_, meta_);
  kept.connection().execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'lost', "
      "'d')");
  // The unit failed here, without commit; the next unit starts clean.
  Database& db = kept.connection();
  EXPECT_FALSE(db.in_transaction());
  db.execute(
      "INSERT INTO health_events(recorded_at, severity, code, detail) VALUES ('t', 'info', 'kept', "
      "'d')");
  db.commit();
  Database reader = open_plain_connection(path_);
  EXPECT_EQ(
      reader.query_one("SELECT group_concat(code) AS codes FROM health_events")->text("codes"),
      "kept");
}

}  // namespace
}  // namespace dl
