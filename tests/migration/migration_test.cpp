// The check, the recovery backup and the journal migration, alone and
// through migrate().
#include "migration/migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "tests/migration/fixtures.h"
#include "tests/support/test_support.h"

namespace dl::test {
namespace {
namespace fs = std::filesystem;
using migration::MappingRow;
using migration::MigrationSeams;

// Runs the action and hands back the message of the Failure it throws, and its kind when a pointer
// is given. The text "<no failure>" stands for a normal return, so a test expecting an error fails
// on the comparison. In that case kind keeps its earlier value. Exceptions of other types pass
// through to the test framework.
std::string failure_message_of(const std::function<void()>& action, std::string* kind = nullptr) {
  try {
    action();
  } catch (const Failure& failure) {
    if (kind) *kind = failure.kind();
    return failure.message();
  }
  return "<no failure>";
}

// A small old-form data directory with files under the old identifiers.
class OldDataDir : public ::testing::Test {
 protected:
  // Builds one example of each kind the migration meets: a file whose folder and showdownId value
  // are the short identifier, a file that uses the older publicShowdownId key, and an export that
  // names no Showdown at all. The tests of migrate() further down count on exactly two files being
  // rewritten.
  void SetUp() override {
    create_standard_old_journal(journal(), data());
    write_json(data() / "evidence" / SHORT_ID / "day-1-prebattle.json",
               Json::object({{"showdownId", SHORT_ID}, {"day", 1}}));
    write_json(data() / "replays" / UPPER_ID / "day-1" / "showdown-1.json",
               Json::object({{"publicShowdownId", UPPER_ID}, {"winner", "player"}}));
    write_text(data() / "exports" / "notes.json", "{\"kind\": \"other\"}");
  }
  fs::path data() const { return scratch.path() / "data"; }
  fs::path journal() const { return data() / "recorder.sqlite3"; }

  // The test framework makes a new fixture object for each test, so each test gets its own scratch
  // directory and none sees files or journal changes left by another.
  ScratchDir scratch;
};

// Eight date digits, T, six time digits and Z make 16 characters, which puts the letters at index
// 8 and index 15. The stamp becomes part of a folder name, so it has no colons, which Windows
// forbids in names.
TEST(UtcStamp, HasTheFormYearMonthDayTHourMinuteSecondZ) {
  const std::string stamp = utc_stamp();
  ASSERT_EQ(stamp.size(), 16u) << stamp;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8) {
      EXPECT_EQ(stamp[i], 'T');
    } else if (i == 15) {
      EXPECT_EQ(stamp[i], 'Z');
    } else {
      // std::isdigit is undefined for negative values, and a plain char may be negative, hence the
      // cast.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    }
  }
  // The same instant as utc_now(), in the compact form.
  const std::string now = utc_now();
  // Takes year, month and day from utc_now() at offsets 0, 5 and 8, skipping the separators, so a
  // time starting 2026-03-14 gives 20260314T. Hours and smaller units are not compared, because
  // the clock is read twice and the seconds may differ.
  const std::string compact = now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) + "T";
  EXPECT_EQ(stamp.substr(0, 9), compact);
}

// --- needs_migration -------------------------------------------------------

TEST(NeedsMigration, MissingJournalNeedsNothingAndIsNotCreated) {
  ScratchDir scratch;
  EXPECT_FALSE(migration::needs_migration(scratch / "recorder.sqlite3"));
  // Opening a SQLite path normally creates the file, so a check that merely opened the journal
  // would leave an empty one behind. The path has to be absent after the call too.
  EXPECT_FALSE(fs::exists(scratch / "recorder.sqlite3"));
}

TEST(NeedsMigration, CurrentJournalIsCurrent) {
  ScratchDir scratch;
  connect_database(scratch / "recorder.sqlite3", dl::test::journal_meta()).close();
  EXPECT_FALSE(migration::needs_migration(scratch / "recorder.sqlite3"));
}

TEST(NeedsMigration, EachSignOfAnOldJournalIsEnough) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each statement spoils one thing in an otherwise current journal, so a case passes only if that
  // sign alone is enough. The last case stores "3 " with a trailing blank: the version has to
  // match as exact text, and a comparison that parsed the number would take it for current.
  const Case cases[] = {
      {"old identity column",
       "ALTER TABLE showdowns RENAME COLUMN archive_showdown_id TO public_showdown_id"},
      {"old digest column",
       "ALTER TABLE showdowns RENAME COLUMN source_fingerprint_digest TO showdown_key"},
      {"schema 2", "UPDATE recorder_meta SET value = '2' WHERE key = 'schema_version'"},
      {"archive schema 1",
       "UPDATE recorder_meta SET value = '1' WHERE key = 'showdown_archive_schema_version'"},
      {"archive schema missing",
       "DELETE FROM recorder_meta WHERE key = 'showdown_archive_schema_version'"},
      {"schema missing", "DELETE FROM recorder_meta WHERE key = 'schema_version'"},
      {"schema with a blank", "UPDATE recorder_meta SET value = '3 ' WHERE key = 'schema_version'"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the changes from adding up. With a shared journal, the
    // first case would make all later ones pass.
    ScratchDir scratch;
    const fs::path journal = scratch / "recorder.sqlite3";
    connect_database(journal, dl::test::journal_meta()).close();
    Database db = Database::open(journal);
    db.execute_script(c.sql);
    // The check is given a path and not this connection, so it can see nothing but committed
    // changes.
    db.commit();
    db.close();
    EXPECT_TRUE(migration::needs_migration(journal)) << c.name;
  }
}

// A database without recorder_meta is neither old nor current. The check has to pass on the
// database error, because answering true would start a migration on a file that may not be a
// journal.
TEST(NeedsMigration, JournalWithoutMetaTableFailsWithTheDatabaseError) {
  ScratchDir scratch;
  Database db = Database::open(scratch / "recorder.sqlite3");
  db.execute_script("CREATE TABLE showdowns (id INTEGER PRIMARY KEY);");
  db.close();
  std::string kind;
  const std::string message =
      failure_message_of([&] { migration::needs_migration(scratch / "recorder.sqlite3"); }, &kind);
  // Tests for SqliteError or a kind below it, so a more specific database error is accepted too.
  EXPECT_TRUE(kind_is_a(kind, kind::SqliteError)) << kind;
  EXPECT_NE(message.find("recorder_meta"), std::string::npos) << message;
}

TEST(NeedsMigration, CurrentJournalIsOnlyReadAndNothingIsWritten) {
  ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path journal = data / "recorder.sqlite3";
  connect_database(journal, dl::test::journal_meta()).close();
  // Plants a file with the old publicShowdownId key. It would be rewritten if migrate() looked at
  // the files before, or regardless of, the state of the journal.
  write_json(data / "evidence" / FULL_ID / "day-1-prebattle.json",
             Json::object({{"publicShowdownId", FULL_ID}}));
  const std::string journal_bytes = read_text(journal);
  // The bytes alone would not show a rewrite with identical content, so the modification time is
  // compared as well.
  const auto journal_time = fs::last_write_time(journal);
  const auto files_before = snapshot_files(data);

  const Json result = migration::migrate(data, journal);

  // A read-only connection to a journal in write-ahead-log mode sets up the
  // shared-memory index files beside it (SQLite's own bookkeeping, never
  // journal content); snapshot_files leaves those out.
  const auto files_after = snapshot_files(data);

  EXPECT_EQ(result, Json::object({{"status", "already-current"}, {"database", journal.string()}}));
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(read_text(journal), journal_bytes);
  EXPECT_EQ(fs::last_write_time(journal), journal_time);
  EXPECT_FALSE(fs::exists(data / "recovery"));
  // Even a file in the old form is left alone while the journal is current.
  EXPECT_EQ(files_after, files_before);
}

TEST(MigrateWithoutJournal, DataDirectoryIsAlreadyCurrent) {
  ScratchDir scratch;
  // Old-form evidence without a journal is not enough to start a migration: the journal alone
  // decides, and no recovery folder is made for it.
  write_json(scratch / "evidence" / SHORT_ID / "a.json", Json::object({{"showdownId", SHORT_ID}}));
  const Json result = migration::migrate(scratch.path(), scratch / "recorder.sqlite3");
  EXPECT_EQ(result.get("status"), Json("already-current"));
  EXPECT_FALSE(fs::exists(scratch / "recovery"));
  EXPECT_FALSE(fs::exists(scratch / "recorder.sqlite3"));
}

// --- allocate_showdown_id ---------------------------------------------------

TEST(AllocateShowdownId, AddsAFreshFullIdentifierToTheUsedSet) {
  std::set<std::string> used = {FULL_ID};
  const std::string id = migration::allocate_showdown_id(used);
  EXPECT_TRUE(is_archive_showdown_id(id)) << id;
  EXPECT_NE(id, FULL_ID);
  // The function inserts the new identifier into the set itself, so a caller that allocates for
  // several rows with one set cannot get the same identifier twice.
  EXPECT_EQ(used, (std::set<std::string>{FULL_ID, id}));
}

TEST(AllocateShowdownId, SkipsCandidatesInUse) {
  std::set<std::string> used = {FULL_ID};
  int calls = 0;
  const std::string fresh = "showdown-00000000-0000-4000-8000-000000000001";
  const auto id =
      migration::allocate_showdown_id(used, [&] { return ++calls < 8 ? FULL_ID : fresh; });
  EXPECT_EQ(id, fresh);
  EXPECT_EQ(calls, 8);
}

// With a generator that never yields a free identifier, the allocation gives up after eight tries
// instead of looping forever. The set still holds its one entry, so a failed allocation leaves no
// trace in it.
TEST(AllocateShowdownId, EightCollisionsFail) {
  std::set<std::string> used = {FULL_ID};
  int calls = 0;
  const std::string message = failure_message_of([&] {
    migration::allocate_showdown_id(used, [&] {
      ++calls;
      return FULL_ID;
    });
  });
  EXPECT_EQ(message, "Unable to allocate a unique Archive Showdown ID");
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(used.size(), 1u);
}

// --- backup_data ------------------------------------------------------------

TEST(BackupData, ManifestListsEveryCopiedFileInWindowsPathOrder) {
  ScratchDir scratch;
  const fs::path data = scratch.path();
  create_old_journal(data / "recorder.sqlite3", {{SHORT_ID, DIGEST_1}});
  // Byte order would put "a-b" before "a/" and "Z" before "b"; Windows order
  // compares whole components, letter case ignored.
  const std::map<std::string, std::string> files = {
      {"evidence/a/Z.json", "{\"z\":1}\n"}, {"evidence/a/b.json", "[]"},
      {"evidence/a-b/c.json", "{}"},        {"evidence/x/y.json", "{\"y\":true}"},
      {"exports/a.json", "{\"a\":\"é\"}"},  {"replays/d/day-1/showdown-1.json", "1"},
  };
  for (const auto& [path, text] : files) write_text(data / path, text);
  // The logs folder is outside what the backup covers. This file must turn up neither in the
  // manifest nor in the recovery folder.
  write_text(data / "logs" / "watcher.log", "not backed up");

  // The fixed stamp replaces the clock, which makes the name of the recovery folder predictable.
  const fs::path recovery = migration::backup_data(
      data, data / "recorder.sqlite3", {.stamp = [] { return std::string("20260314T091502Z"); }});

  EXPECT_EQ(recovery, data / "recovery" / "showdown-v2-20260314T091502Z");
  const Json manifest = load_json_file(recovery / "backup-manifest.json");
  ASSERT_EQ(manifest.size(), 1u);
  const auto& entries = manifest.get("files").as_array();
  std::vector<std::string> paths;
  for (const Json& entry : entries) {
    // as_object() gives the members as a sequence of pairs, so these checks cover the order of the
    // keys as well as their names.
    ASSERT_EQ(entry.as_object().size(), 3u);
    EXPECT_EQ(entry.as_object()[0].first, "path");
    EXPECT_EQ(entry.as_object()[1].first, "bytes");
    EXPECT_EQ(entry.as_object()[2].first, "sha256");
    const std::string path = entry.get("path").as_string();
    paths.push_back(path);
    // Size and hash are compared with the copy in the recovery folder, not with the source, so the
    // manifest can later be used to verify the backup by itself.
    const std::string bytes = read_text(recovery / path);
    EXPECT_EQ(entry.get("bytes").as_int64(), static_cast<std::int64_t>(bytes.size())) << path;
    EXPECT_EQ(entry.get("sha256").as_string(), sha256_bytes(bytes)) << path;
    // The journal is the one listed file that is not in the map. Its copy need not match the
    // source byte for byte, so it is checked only against its own manifest entry here.
    if (files.count(path)) {
      EXPECT_EQ(bytes, files.at(path)) << path;
    }
  }
  // In evidence, component "a" sorts before "a-b", though the byte for "-" is lower than the one
  // for "/". Within "a", b.json precedes Z.json because b comes before z once case is ignored. The
  // journal falls between exports and replays, as "rec" sorts before "rep".
  EXPECT_EQ(paths,
            (std::vector<std::string>{"evidence/a/b.json", "evidence/a/Z.json",
                                      "evidence/a-b/c.json", "evidence/x/y.json", "exports/a.json",
                                      "recorder.sqlite3", "replays/d/day-1/showdown-1.json"}));
  EXPECT_FALSE(fs::exists(recovery / "logs"));
  EXPECT_FALSE(fs::exists(recovery / "migration-report.json"));
}

TEST(BackupData, CopiesKeepModificationTimes) {
  ScratchDir scratch;
  create_old_journal(scratch / "recorder.sqlite3", {{SHORT_ID, DIGEST_1}});
  write_text(scratch / "evidence" / "x" / "day-1-prebattle.json", "{}");
  // A time 30 days back cannot be mistaken for the moment of copying, so equality shows that the
  // time was carried over.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(scratch / "evidence" / "x" / "day-1-prebattle.json", old_time);

  const fs::path recovery = migration::backup_data(scratch.path(), scratch / "recorder.sqlite3");
  EXPECT_EQ(fs::last_write_time(recovery / "evidence" / "x" / "day-1-prebattle.json"), old_time);
}

TEST(BackupData, JournalCopyIsConsistentAndIncludesTheWriteAheadLog) {
  ScratchDir scratch;
  const fs::path journal = scratch / "recorder.sqlite3";
  create_old_journal(journal, {{SHORT_ID, DIGEST_1}});
  // Keep a connection open with its commits only in the write-ahead log.
  Database writer = Database::open(journal);
  // Turns off automatic checkpoints, so the row inserted next stays in the -wal file. A backup
  // that copied just the main database file would miss it.
  writer.execute_script("PRAGMA wal_autocheckpoint=0;");
  writer.execute(
      "INSERT INTO showdowns (id, showdown_key, public_showdown_id, status, first_seen_at,"
      " last_seen_at, latest_day, source_steam_build, source_exe_sha256, source_pack_sha256)"
      " VALUES (2, ?, ?, 'capturing', 't', 't', 1, 1, 'e', 'p')",
      {DIGEST_2, UPPER_ID});
  writer.commit();
  // Guards the setup: if the log were absent or empty, the row would already be in the main file
  // and the test would prove nothing. The writer also stays open during the backup, as closing the
  // last connection would normally checkpoint the log and remove it.
  ASSERT_TRUE(fs::exists(scratch / "recorder.sqlite3-wal"));
  ASSERT_GT(fs::file_size(scratch / "recorder.sqlite3-wal"), 0u);

  const fs::path recovery = migration::backup_data(scratch.path(), journal);

  // Compares the content of the two databases and not their bytes, since the copy may hold in its
  // main file what the source still keeps in the log.
  EXPECT_EQ(dump_journal(recovery / "recorder.sqlite3"), dump_journal(journal));
  Database copy = Database::open(recovery / "recorder.sqlite3");
  EXPECT_EQ(texts(copy, "SELECT public_showdown_id FROM showdowns ORDER BY id"),
            (std::vector<std::string>{SHORT_ID, UPPER_ID}));
  EXPECT_EQ(texts(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(BackupData, ExistingRecoveryFolderIsNeverWrittenIntoTheNextFreeNameIsTaken) {
  ScratchDir scratch;
  create_old_journal(scratch / "recorder.sqlite3", {{SHORT_ID, DIGEST_1}});
  write_text(scratch / "evidence" / "x" / "a.json", "{}");
  const fs::path existing = scratch / "recovery" / "showdown-v2-20260314T091502Z";
  // Uses the name of the journal copy on purpose. A backup that reused this folder would replace
  // the text, and the snapshot comparison at the end would show it.
  write_text(existing / "recorder.sqlite3", "earlier backup");
  const auto earlier = snapshot_files(existing);

  // Two more backups in the same second: each gets a folder of its own.
  std::vector<fs::path> made;
  for (int i = 0; i < 2; ++i) {
    made.push_back(
        migration::backup_data(scratch.path(), scratch / "recorder.sqlite3",
                               {.stamp = [] { return std::string("20260314T091502Z"); }}));
  }
  // The first name without a suffix is taken, so numbering starts at 2. The second run finds that
  // one taken as well and moves on to 3.
  EXPECT_EQ(made[0], scratch / "recovery" / "showdown-v2-20260314T091502Z-2");
  EXPECT_EQ(made[1], scratch / "recovery" / "showdown-v2-20260314T091502Z-3");
  for (const fs::path& folder : made) {
    EXPECT_TRUE(fs::exists(folder / "backup-manifest.json")) << folder;
    EXPECT_TRUE(fs::exists(folder / "evidence" / "x" / "a.json")) << folder;
  }
  EXPECT_EQ(snapshot_files(existing), earlier);
}

// --- migrate_database ---------------------------------------------------------

class MigrateDatabase : public OldDataDir {};

TEST_F(MigrateDatabase, OldJournalGetsCurrentColumnsIdentifiersAndMeta) {
  const auto mapping = migration::migrate_database(journal());

  ASSERT_EQ(mapping.size(), 3u);
  EXPECT_EQ(mapping[0].old_showdown_id, SHORT_ID);
  EXPECT_EQ(mapping[1].old_showdown_id, UPPER_ID);
  // The third Showdown already has a full identifier, so it maps to itself. It still appears in
  // the mapping, which therefore has one row per Showdown and not one per change.
  EXPECT_EQ(mapping[2], (MappingRow{FULL_ID, FULL_ID, DIGEST_3}));
  EXPECT_EQ(mapping[0].source_run_fingerprint_digest, DIGEST_1);
  EXPECT_EQ(mapping[1].source_run_fingerprint_digest, DIGEST_2);
  for (int i : {0, 1}) {
    EXPECT_TRUE(is_archive_showdown_id(mapping[i].showdown_id)) << mapping[i].showdown_id;
    EXPECT_NE(mapping[i].showdown_id, FULL_ID);
  }
  EXPECT_NE(mapping[0].showdown_id, mapping[1].showdown_id);

  Database db = Database::open(journal());
  const auto columns = table_columns(db, "showdowns");
  const std::set<std::string> names(columns.begin(), columns.end());
  EXPECT_TRUE(names.count("archive_showdown_id"));
  EXPECT_TRUE(names.count("source_fingerprint_digest"));
  EXPECT_TRUE(names.count("source_fingerprint_scheme"));
  EXPECT_FALSE(names.count("public_showdown_id"));
  EXPECT_FALSE(names.count("showdown_key"));
  // Reading by id ties the mapping to the rows: its entries come in the same order, and each new
  // identifier has landed on the row that held the old one.
  EXPECT_EQ(texts(db, "SELECT archive_showdown_id FROM showdowns ORDER BY id"),
            (std::vector<std::string>{mapping[0].showdown_id, mapping[1].showdown_id, FULL_ID}));
  EXPECT_EQ(texts(db, "SELECT source_fingerprint_digest FROM showdowns ORDER BY id"),
            (std::vector<std::string>{DIGEST_1, DIGEST_2, DIGEST_3}));
  EXPECT_EQ(texts(db, "SELECT DISTINCT source_fingerprint_scheme FROM showdowns"),
            std::vector<std::string>{"duskledger-showdown-recorder-v1"});

  // Keys and paths of each Showdown name its new identifier; the third
  // Showdown's key that mentions the first identifier is not another
  // Showdown's row to rewrite.
  const std::string a = mapping[0].showdown_id;
  const std::string b = mapping[1].showdown_id;
  EXPECT_EQ(texts(db, "SELECT event_key FROM events ORDER BY id"),
            (std::vector<std::string>{a + ":pre-battle:1:" + a, b + ":pre-battle:1:" + b,
                                      FULL_ID + ":pre-battle:1:" + FULL_ID,
                                      FULL_ID + ":mentions:" + SHORT_ID}));
  EXPECT_EQ(texts(db, "SELECT evidence_path FROM replay_jobs ORDER BY id"),
            (std::vector<std::string>{
                (data() / "evidence" / a / "day-1-prebattle.json").string(),
                (data() / "evidence" / b / "day-1-prebattle.json").string(),
                (data() / "evidence" / FULL_ID / "day-1-prebattle.json").string()}));

  // The outbox is emptied and every Showdown will be queued again.
  EXPECT_EQ(db.query("SELECT * FROM upload_outbox").size(), 0u);
  const auto state = db.query("SELECT * FROM showdown_sync_state ORDER BY showdown_id");
  // There are three Showdowns but two state rows, so the reset does not give each Showdown a row
  // of its own.
  ASSERT_EQ(state.size(), 2u);
  for (const Row& row : state) {
    EXPECT_EQ(row.integer("revision"), 0);
    EXPECT_EQ(row.integer("remote_deleted"), 0);
    EXPECT_TRUE(row.is_null("content_sha256"));
    EXPECT_TRUE(row.is_null("last_uploaded_revision"));
    EXPECT_TRUE(row.is_null("last_uploaded_at"));
    EXPECT_TRUE(row.is_null("last_error"));
  }
  EXPECT_EQ(texts(db, "SELECT value FROM recorder_meta WHERE key = 'schema_version'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(
      texts(db, "SELECT value FROM recorder_meta WHERE key = 'showdown_archive_schema_version'"),
      std::vector<std::string>{"2"});
  EXPECT_EQ(texts(db, "SELECT value FROM recorder_meta WHERE key = 'recorder_version'"),
            std::vector<std::string>{"0.0.9"});
  db.close();

  // The journal now passes the identity check of every later opening.
  EXPECT_NO_THROW(connect_database(journal(), dl::test::journal_meta()).close());
  EXPECT_FALSE(migration::needs_migration(journal()));
}

// The column names are already the new ones and only the meta values are old, so the migration
// must not depend on finding columns to rename. Full identifiers map to themselves, yet the sync
// data is still reset: the outbox row goes and revision 4 becomes 0.
TEST_F(MigrateDatabase, NewColumnsWithOldMetaKeepEveryFullIdentifier) {
  ScratchDir other;
  const fs::path current = other / "recorder.sqlite3";
  const std::string second = "showdown-00000000-0000-4000-8000-000000000002";
  create_old_journal(current, {{FULL_ID, DIGEST_1}, {second, DIGEST_2}}, /*old_columns=*/false);
  {
    // The inner block lets go of this connection before the migration starts, which needs the
    // write lock for itself.
    Database db = Database::open(current);
    db.execute(
        "INSERT INTO upload_outbox (showdown_id, revision, cloud_showdown_id,"
        " archive_sha256, payload_json, next_attempt_at, created_at, updated_at)"
        " VALUES (1, 1, ?, 'd', '{}', 't', 't', 't')",
        {FULL_ID});
    db.execute(
        "INSERT INTO showdown_sync_state (showdown_id, revision, remote_deleted)"
        " VALUES (1, 4, 1)");
    db.commit();
  }
  const auto mapping = migration::migrate_database(current);
  EXPECT_EQ(mapping,
            (std::vector<MappingRow>{{FULL_ID, FULL_ID, DIGEST_1}, {second, second, DIGEST_2}}));
  Database db = Database::open(current);
  EXPECT_EQ(db.query("SELECT * FROM upload_outbox").size(), 0u);
  EXPECT_EQ(
      db.query_one("SELECT revision, remote_deleted FROM showdown_sync_state")->integer("revision"),
      0);
  EXPECT_EQ(texts(db, "SELECT value FROM recorder_meta WHERE key = 'schema_version'"),
            std::vector<std::string>{"3"});
}

TEST_F(MigrateDatabase, JournalWithoutSyncTablesIsMigrated) {
  {
    Database db = Database::open(journal());
    db.execute_script("DROP TABLE upload_outbox; DROP TABLE showdown_sync_state;");
  }
  EXPECT_EQ(migration::migrate_database(journal()).size(), 3u);
  Database db = Database::open(journal());
  // No columns means no table: the migration skips sync tables that are absent and does not create
  // them.
  EXPECT_TRUE(table_columns(db, "upload_outbox").empty());
}

TEST_F(MigrateDatabase, FailureAtAnyStepRollsEverythingBack) {
  const std::string before = dump_journal(journal());
  // The steps lie after the column rename, after the new identifiers are written and after the
  // sync reset. All rounds share one journal, so each also depends on the rollback of the round
  // before. Renames can be undone like this because SQLite runs schema changes inside
  // transactions.
  for (const char* step : {"renamed", "identifiers-replaced", "sync-reset"}) {
    MigrationSeams seams;
    // The seam throws from inside the migration, at the named step. It compares text, as a
    // string_view against a C string, not pointers.
    seams.after_step = [step](std::string_view reached) {
      if (reached == step) throw Failure(kind::RuntimeError, "injected");
    };
    EXPECT_EQ(failure_message_of([&] { migration::migrate_database(journal(), seams); }),
              "injected")
        << step;
    EXPECT_EQ(dump_journal(journal()), before) << step;
    EXPECT_TRUE(migration::needs_migration(journal())) << step;
  }
  // Nothing was left locked or half-done: a clean run still succeeds.
  EXPECT_EQ(migration::migrate_database(journal()).size(), 3u);
}

TEST_F(MigrateDatabase, IdentifierCollisionsRollBack) {
  const std::string before = dump_journal(journal());
  MigrationSeams seams;
  // The third Showdown holds this identifier, so the eight tries run out while the migration is
  // already under way. The dump afterwards has to equal the one taken before.
  seams.new_id = [] { return FULL_ID; };  // always the identifier already in use
  EXPECT_EQ(failure_message_of([&] { migration::migrate_database(journal(), seams); }),
            "Unable to allocate a unique Archive Showdown ID");
  EXPECT_EQ(dump_journal(journal()), before);
}

TEST_F(MigrateDatabase, WaitsForAnotherWriterAndFailsWithBusyWhenItKeepsTheLock) {
  Database other = Database::open(journal());
  // SQLite allows one writer at a time. Taking the write lock up front, without changing anything,
  // is enough to keep the migration out.
  other.begin_immediate();
  std::string kind;
  // Only the kind is looked at. The returned message is dropped because its wording comes from the
  // database.
  failure_message_of([&] { migration::migrate_database(journal()); }, &kind);
  EXPECT_TRUE(kind_is_a(kind, kind::SqliteOperationalError)) << kind;
  other.rollback();
  other.close();
  EXPECT_TRUE(migration::needs_migration(journal()));
}

// --- migrate ------------------------------------------------------------------

class Migrate : public OldDataDir {};

TEST_F(Migrate, ReportIsReturnedAndWrittenBesideTheBackup) {
  const auto files_before = snapshot_files(data());
  const std::string journal_before = dump_journal(journal());

  const Json report = migration::migrate(data(), journal());

  const auto folders = recovery_folders(data());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path recovery = folders[0];
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // rest of the name depends on the real clock here, as no stamp is set.
  EXPECT_EQ(recovery.filename().string().rfind("showdown-v2-", 0), 0u);

  std::vector<std::string> names;
  for (const auto& [name, value] : report.as_object()) names.push_back(name);
  // The members are compared as a list, so their order in the report is fixed along with their
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"status", "database", "recovery", "showdowns",
                                             "mapping", "rewrittenJsonFiles",
                                             "consolidatedExportFiles", "failedJsonFiles"}));
  EXPECT_EQ(report.get("status"), Json("migrated"));
  EXPECT_EQ(report.get("database"), Json(journal().string()));
  EXPECT_EQ(report.get("recovery"), Json(recovery.string()));
  EXPECT_EQ(report.get("showdowns"), Json(3));
  const auto& mapping = report.get("mapping").as_array();
  ASSERT_EQ(mapping.size(), 3u);
  EXPECT_EQ(mapping[0].get("oldShowdownId"), Json(SHORT_ID));
  EXPECT_EQ(mapping[1].get("oldShowdownId"), Json(UPPER_ID));
  EXPECT_EQ(mapping[2], Json::object({{"oldShowdownId", FULL_ID},
                                      {"showdownId", FULL_ID},
                                      {"sourceRunFingerprintDigest", DIGEST_3}}));
  // The evidence file and the replay file are rewritten. The export names no Showdown, so it is
  // neither rewritten nor counted as failed.
  EXPECT_EQ(report.get("rewrittenJsonFiles"), Json(2));
  EXPECT_EQ(report.get("consolidatedExportFiles"), Json(0));
  EXPECT_EQ(report.get("failedJsonFiles"), Json(0));
  EXPECT_EQ(load_json_file(recovery / "migration-report.json"), report);
  // Parsing would accept any layout. This second comparison also fixes the indentation and the
  // final line break.
  EXPECT_EQ(read_text(recovery / "migration-report.json"), indented_json(report) + "\n");

  // Every file as it was before is in the recovery folder, the journal too.
  for (const auto& [path, bytes] : files_before) {
    // The journal copy may differ in bytes from the source while holding the same data, so it is
    // compared through dump_journal after the loop.
    if (path == "recorder.sqlite3") continue;
    EXPECT_EQ(read_text(recovery / path), bytes) << path;
  }
  EXPECT_EQ(dump_journal(recovery / "recorder.sqlite3"), journal_before);

  // The files now carry the new identifiers under renamed folders.
  const std::string a = mapping[0].get("showdownId").as_string();
  const std::string b = mapping[1].get("showdownId").as_string();
  EXPECT_EQ(load_json_file(data() / "evidence" / a / "day-1-prebattle.json"),
            Json::object({{"showdownId", a}, {"day", 1}}));
  // Both halves of the change show here: the key publicShowdownId has become showdownId, and the
  // value and the folder name carry the new identifier.
  EXPECT_EQ(load_json_file(data() / "replays" / b / "day-1" / "showdown-1.json"),
            Json::object({{"showdownId", b}, {"winner", "player"}}));
  EXPECT_FALSE(fs::exists(data() / "evidence" / SHORT_ID));
  EXPECT_EQ(read_text(data() / "exports" / "notes.json"), "{\"kind\": \"other\"}");
}

TEST_F(Migrate, SecondRunIsAlreadyCurrent) {
  migration::migrate(data(), journal());
  const auto after_first = snapshot_files(data());
  const Json second = migration::migrate(data(), journal());
  EXPECT_EQ(second,
            Json::object({{"status", "already-current"}, {"database", journal().string()}}));
  EXPECT_EQ(recovery_folders(data()).size(), 1u);
  // The snapshot includes the recovery folder, so this also shows that the second run left the
  // first backup and its report as they were.
  EXPECT_EQ(snapshot_files(data()), after_first);
}

TEST_F(Migrate, BackupFailureLeavesJournalAndFilesUntouched) {
  const std::string journal_before = dump_journal(journal());
  const auto files_before = snapshot_files(data());
  MigrationSeams seams;
  seams.stamp = [] { return std::string("20260101T000000Z"); };
  seams.after_step = [](std::string_view step) {
    // Stops the backup after the journal copy and before the manifest. The manifest is written
    // late, so a recovery folder without one is an incomplete backup.
    if (step == "journal-copied") throw Failure(kind::OSError, "disk full");
  };
  EXPECT_EQ(failure_message_of([&] { migration::migrate(data(), journal(), seams); }), "disk full");

  EXPECT_EQ(dump_journal(journal()), journal_before);
  auto files_after = snapshot_files(data());
  // The partial backup is the one difference allowed in the data directory. Its entries are
  // dropped before the comparison, and everything else has to match.
  std::erase_if(files_after,
                [](const auto& entry) { return entry.first.rfind("recovery/", 0) == 0; });
  EXPECT_EQ(files_after, files_before);
  // The partial backup stays, without a manifest; the next start tries again
  // with a new folder.
  const fs::path partial = data() / "recovery" / "showdown-v2-20260101T000000Z";
  EXPECT_TRUE(fs::exists(partial / "recorder.sqlite3"));
  EXPECT_FALSE(fs::exists(partial / "backup-manifest.json"));

  seams.stamp = [] { return std::string("20260101T000001Z"); };
  // Removes the injected failure, so the same seams object now lets the run finish. The later
  // stamp stands for a start one second after the first.
  seams.after_step = nullptr;
  EXPECT_EQ(migration::migrate(data(), journal(), seams).get("status"), Json("migrated"));
}

TEST_F(Migrate, JournalFailureRollsBackAndLeavesFilesAndBackup) {
  const std::string journal_before = dump_journal(journal());
  const auto files_before = snapshot_files(data());
  MigrationSeams seams;
  seams.stamp = [] { return std::string("20260101T000000Z"); };
  seams.after_step = [](std::string_view step) {
    // The backup is already complete at this step and the journal is in the middle of its
    // transaction. The data files being unchanged afterwards shows that they are not touched
    // before the journal part has succeeded.
    if (step == "renamed") throw Failure(kind::SqliteOperationalError, "injected");
  };
  EXPECT_EQ(failure_message_of([&] { migration::migrate(data(), journal(), seams); }), "injected");

  EXPECT_EQ(dump_journal(journal()), journal_before);
  auto files_after = snapshot_files(data());
  std::erase_if(files_after,
                [](const auto& entry) { return entry.first.rfind("recovery/", 0) == 0; });
  EXPECT_EQ(files_after, files_before);
  const fs::path backup = data() / "recovery" / "showdown-v2-20260101T000000Z";
  EXPECT_TRUE(fs::exists(backup / "backup-manifest.json"));
  // A manifest without a report marks a run that had a full backup but did not finish. The report
  // belongs to a completed migration.
  EXPECT_FALSE(fs::exists(backup / "migration-report.json"));
}

}  // namespace
}  // namespace dl::test
