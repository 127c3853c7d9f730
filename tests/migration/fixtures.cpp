/*
 * Builds old-form journals for the migration tests and turns journals, folders and query results
 * into plain values that can be compared. create_old_journal lays down the tables and the Showdown
 * rows; create_standard_old_journal calls it and then reopens the file to add rows that refer to
 * those Showdowns by number. The reading helpers return text, maps or lists, so a test can take
 * one before and one after a run and compare them directly.
 */
#include "tests/migration/fixtures.h"

#include <algorithm>
#include <sstream>

#include "tests/support/test_support.h"

namespace dl::test {
namespace fs = std::filesystem;

namespace {

// The prefix keeps values of different types apart: the integer 1 becomes "i:1" and the text "1"
// becomes "t:1". NULL has no prefix and cannot be confused with the text "NULL", which becomes
// "t:NULL". Any other type held by the variant would make the last std::get throw.
std::string value_text(const SqlValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return "i:" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return "d:" + std::to_string(*d);
  return "t:" + std::get<std::string>(value);
}

}  // namespace

// Expects a journal without these tables, because a plain CREATE TABLE fails when the table
// exists. Missing parent folders are created first, since SQLite creates a file but not its
// folder.
void create_old_journal(const fs::path& journal, const std::vector<OldShowdown>& showdowns,
                        bool old_columns) {
  fs::create_directories(journal.parent_path());
  Database db = Database::open(journal);
  // These two names go into both the CREATE TABLE and the INSERT below, so the two statements
  // agree in either form.
  const std::string identity = old_columns ? "public_showdown_id" : "archive_showdown_id";
  const std::string digest = old_columns ? "showdown_key" : "source_fingerprint_digest";
  // Carries its own trailing comma, so the column list stays valid when this text is empty.
  std::string scheme_column = old_columns ? "" : "source_fingerprint_scheme TEXT NOT NULL, ";
  // Write-ahead logging is recorded in the database file, so later connections get it too. SQLite
  // cannot switch to it inside a transaction, so it comes before any row is written.
  db.execute_script("PRAGMA journal_mode=WAL;");
  db.execute_script(
      "CREATE TABLE recorder_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE showdowns (id INTEGER PRIMARY KEY, " +
      scheme_column + digest + " TEXT NOT NULL UNIQUE, " + identity +
      " TEXT NOT NULL UNIQUE, status TEXT NOT NULL, first_seen_at TEXT NOT NULL,"
      " last_seen_at TEXT NOT NULL, latest_day INTEGER NOT NULL,"
      " source_steam_build INTEGER NOT NULL, source_exe_sha256 TEXT NOT NULL,"
      " source_pack_sha256 TEXT NOT NULL);"
      "CREATE TABLE events (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL REFERENCES "
      "showdowns(id), event_key TEXT NOT NULL UNIQUE, event_type TEXT NOT NULL, day INTEGER,"
      " source_kind TEXT NOT NULL, confidence TEXT NOT NULL, observed_at TEXT NOT NULL,"
      " payload_json TEXT NOT NULL);"
      "CREATE TABLE replay_jobs (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL "
      "REFERENCES showdowns(id), day INTEGER NOT NULL, input_sha256 TEXT NOT NULL,"
      " status TEXT NOT NULL, evidence_path TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_error TEXT,"
      " UNIQUE (showdown_id, day, input_sha256));"
      "CREATE TABLE showdown_sync_state (showdown_id INTEGER PRIMARY KEY REFERENCES "
      "showdowns(id), revision INTEGER NOT NULL DEFAULT 0, content_sha256 TEXT,"
      " remote_deleted INTEGER NOT NULL DEFAULT 0, last_uploaded_revision INTEGER,"
      " last_uploaded_at TEXT, last_error TEXT);"
      "CREATE TABLE upload_outbox (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL "
      "REFERENCES showdowns(id), revision INTEGER NOT NULL, cloud_showdown_id TEXT NOT NULL,"
      " archive_sha256 TEXT NOT NULL, payload_json TEXT NOT NULL, status TEXT NOT NULL DEFAULT "
      "'pending', attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT NOT NULL,"
      " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, uploaded_at TEXT,"
      " last_http_status INTEGER, last_error TEXT, UNIQUE (showdown_id, revision));");
  db.execute(
      "INSERT INTO recorder_meta (key, value) VALUES ('schema_version', '2'),"
      " ('showdown_archive_schema_version', '1'), ('recorder_version', '0.0.9')");
  // Ids are given explicitly, from 1 in list order, so that callers can refer to a Showdown by its
  // position.
  std::int64_t id = 0;
  for (const auto& showdown : showdowns) {
    ++id;
    // The digest comes before the identifier here, the reverse of their order in OldShowdown.
    // Values, columns and marks must keep the same order and length.
    std::vector<SqlValue> values = {id, showdown.digest, showdown.identifier};
    std::string columns = "id, " + digest + ", " + identity;
    std::string marks = "?, ?, ?";
    // The current form has a fourth value, so all three lists grow together; the old form stays at
    // three.
    if (!old_columns) {
      columns += ", source_fingerprint_scheme";
      marks += ", ?";
      values.push_back(std::string("duskledger-showdown-recorder-v1"));
    }
    db.execute("INSERT INTO showdowns (" + columns +
                   ", status, first_seen_at, last_seen_at, latest_day, source_steam_build,"
                   " source_exe_sha256, source_pack_sha256) VALUES (" +
                   marks +
                   ", 'capturing', '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z', 2, 100,"
                   " 'e', 'p')",
               values);
  }
  db.commit();
}

void create_standard_old_journal(const fs::path& journal, const fs::path& data_dir) {
  // The order fixes the ids used below: SHORT_ID is 1, UPPER_ID is 2 and FULL_ID is 3.
  create_old_journal(journal, {{SHORT_ID, DIGEST_1}, {UPPER_ID, DIGEST_2}, {FULL_ID, DIGEST_3}});
  Database db = Database::open(journal);
  const std::vector<std::pair<std::int64_t, std::string>> ids = {
      {1, SHORT_ID}, {2, UPPER_ID}, {3, FULL_ID}};
  for (const auto& [id, identifier] : ids) {
    // The key holds the identifier twice, as in "<id>:pre-battle:1:<id>", so a rewrite that
    // replaced only the first occurrence would show.
    db.execute(
        "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind,"
        " confidence, observed_at, payload_json) VALUES (?, ?, 'pre_battle_board', 1,"
        " 'observed', 'high', '2025-01-01T00:00:00Z', '{}')",
        {id, identifier + ":pre-battle:1:" + identifier});
    // The evidence path is only stored as text. The file itself is not created here, so a test
    // that needs it writes it separately.
    db.execute(
        "INSERT INTO replay_jobs (showdown_id, day, input_sha256, status, evidence_path,"
        " created_at, updated_at) VALUES (?, 1, 'x', 'ready', ?, 't', 't')",
        {id, (data_dir / "evidence" / identifier / "day-1-prebattle.json").string()});
  }
  // A key of the third Showdown that happens to name the first one: only a
  // Showdown's own rows are rewritten.
  db.execute(
      "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind,"
      " confidence, observed_at, payload_json) VALUES (3, ?, 'round_result', 2,"
      " 'derived', 'low', 't', '{}')",
      {FULL_ID + ":mentions:" + SHORT_ID});
  // The first Showdown has every column filled, the third has NULL for everything about uploads,
  // and the second has no row at all, so a migration meets all three cases.
  db.execute(
      "INSERT INTO showdown_sync_state (showdown_id, revision, content_sha256,"
      " remote_deleted, last_uploaded_revision, last_uploaded_at, last_error)"
      " VALUES (1, 3, 'abc', 1, 2, '2025-01-03T00:00:00Z', 'RuntimeError: x'),"
      " (3, 1, 'def', 0, NULL, NULL, NULL)");
  // One row is still queued and the other already uploaded, and both carry the identifier as their
  // cloud id, so a test can see how each status is treated.
  db.execute(
      "INSERT INTO upload_outbox (showdown_id, revision, cloud_showdown_id,"
      " archive_sha256, payload_json, status, next_attempt_at, created_at, updated_at)"
      " VALUES (1, 3, ?, 'd', '{}', 'pending', 't', 't', 't'),"
      " (3, 1, ?, 'd', '{}', 'uploaded', 't', 't', 't')",
      {SHORT_ID, FULL_ID});
  db.commit();
}

std::string dump_journal(const fs::path& journal) {
  OpenOptions options;
  // Taking a dump must not alter the journal that is being compared.
  options.read_only = true;
  Database db = Database::open(journal, options);
  std::ostringstream out;
  const auto tables =
      db.query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const Row& table : tables) {
    const std::string name = table.text("name");
    out << "## " << table.text("sql") << "\n";
    // Row order without ORDER BY is not guaranteed, so rowid fixes it. A table declared WITHOUT
    // ROWID would make this query fail.
    for (const Row& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        out << row.columns()[i] << "=" << value_text(row.at(i)) << "|";
      }
      out << "\n";
    }
  }
  return out.str();
}

// A missing root gives an empty map. Only files make entries, so an empty folder leaves no trace
// in the snapshot.
std::map<std::string, std::string> snapshot_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // SQLite's write-ahead log and shared-memory index change whenever a
    // connection opens the journal, even a read-only one; they are not data.
    const bool sqlite_side_file = name.ends_with(".sqlite3-wal") || name.ends_with(".sqlite3-shm");
    if (entry.is_regular_file() && !sqlite_side_file) {
      // Keys are relative and use forward slashes, such as "evidence/x/day-1.json", so they match
      // literal keys in tests on every platform.
      files[entry.path().lexically_relative(root).generic_string()] = read_text(entry.path());
    }
  }
  return files;
}

// This is also the form in which the tests expect rewritten files, so a file written here can be
// compared with one byte for byte.
void write_json(const fs::path& path, const Json& value) {
  write_text(path, indented_json(value) + "\n");
}

// A data directory without a recovery folder gives an empty list, so a test can ask before any
// migration has run. Entries are taken without checking that they are folders.
std::vector<fs::path> recovery_folders(const fs::path& data_dir) {
  std::vector<fs::path> folders;
  if (!fs::exists(data_dir / "recovery")) return folders;
  for (const auto& entry : fs::directory_iterator(data_dir / "recovery")) {
    folders.push_back(entry.path());
  }
  // Directory iteration has no defined order, so the paths are sorted to make results comparable.
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Reads only the first column. A NULL or a number becomes "<not text>" rather than being dropped
// or throwing, so the result keeps one entry per row.
std::vector<std::string> texts(Database& db, const std::string& sql) {
  std::vector<std::string> values;
  for (const Row& row : db.query(sql)) {
    values.push_back(std::holds_alternative<std::string>(row.at(0))
                         ? std::get<std::string>(row.at(0))
                         : "<not text>");
  }
  return values;
}

}  // namespace dl::test
