/*
 * Keeps the SQLite tables that track uploads and answers questions about them. The functions that
 * take a path return an empty or zero result when the journal is missing; otherwise they open
 * their own connection and ensure the schema before they query. The functions that take a Database
 * work on the caller's connection. A row counts as waiting while its status is 'pending', and
 * timestamps are compared as text.
 */
#include "journal/sync_state.h"

#include "journal/database.h"
#include "platform/platform.h"

namespace dl {
namespace {

// showdown_sync_state has one row per Showdown, while upload_outbox has at most one row per
// Showdown and revision. IF NOT EXISTS leaves an existing table as it is, so a column added here
// does not reach journals that already have the table. The second index repeats the COALESCE
// expression that sync_status sorts by; SQLite can use it for that sort only while the two
// expressions match.
constexpr const char* SYNC_SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS showdown_sync_state (
  showdown_id INTEGER PRIMARY KEY REFERENCES showdowns(id),
  revision INTEGER NOT NULL DEFAULT 0,
  content_sha256 TEXT,
  remote_deleted INTEGER NOT NULL DEFAULT 0,
  last_uploaded_revision INTEGER,
  last_uploaded_at TEXT,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS upload_outbox (
  id INTEGER PRIMARY KEY,
  showdown_id INTEGER NOT NULL REFERENCES showdowns(id),
  revision INTEGER NOT NULL,
  cloud_showdown_id TEXT NOT NULL,
  archive_sha256 TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  uploaded_at TEXT,
  last_http_status INTEGER,
  last_error TEXT,
  UNIQUE(showdown_id, revision)
);
CREATE INDEX IF NOT EXISTS upload_outbox_ready ON upload_outbox(status, next_attempt_at, id);
CREATE INDEX IF NOT EXISTS showdown_sync_state_uploaded
  ON showdown_sync_state(COALESCE(last_uploaded_at, ''), showdown_id);
)SQL";

Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

void ensure_sync_schema(Database& db) {
  // Inside an open transaction the statements join it; otherwise each runs on its own.
  if (db.in_transaction()) {
    // The script is cut at every semicolon, so no statement in it may hold one inside a literal or
    // a trigger body. The four statements leave a fifth piece of just a newline, which the
    // whitespace test skips before the loop ends.
    std::string_view rest = SYNC_SCHEMA_SQL;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view statement = rest.substr(0, end);
      if (statement.find_first_not_of(" \n\t") != std::string_view::npos) db.execute(statement);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return;
  }
  db.execute_script(SYNC_SCHEMA_SQL);
}

// The value must be stored as text: an integer 1 reads as disabled, as do NULL and a missing row.
// This does not create recorder_meta, which has to exist already.
bool private_sync_enabled(Database& db) {
  auto row = db.query_one("SELECT value FROM recorder_meta WHERE key = 'private_sync_enabled'");
  return row && !row->is_null("value") && std::holds_alternative<std::string>(row->at(0)) &&
         row->text("value") == "1";
}

void set_private_sync_enabled(Database& db, bool enabled) {
  ensure_sync_schema(db);
  db.execute("INSERT OR REPLACE INTO recorder_meta(key, value) VALUES ('private_sync_enabled', ?)",
             {std::string(enabled ? "1" : "0")});
  db.commit();
}

Database open_sync_connection(const std::filesystem::path& database) {
  return open_plain_connection(database, JOURNAL_BUSY_TIMEOUT_MS);
}

Json sync_status(const std::filesystem::path& database) {
  if (!platform::path_exists(database)) {
    return Json::object(
        {{"enabled", false}, {"pending", 0}, {"lastUploadedAt", nullptr}, {"lastError", nullptr}});
  }
  Database db = open_sync_connection(database);
  ensure_sync_schema(db);
  const bool enabled = private_sync_enabled(db);
  // COUNT(*) yields a row even for an empty table, so the result is dereferenced without a check.
  const std::int64_t pending =
      db.query_one("SELECT COUNT(*) AS n FROM upload_outbox WHERE status = 'pending'")
          ->integer("n");
  // The most recently uploaded Showdown; never-uploaded rows sort last, ties by the newer Showdown.
  auto latest = db.query_one(
      "SELECT last_uploaded_at, last_error FROM showdown_sync_state "
      "ORDER BY COALESCE(last_uploaded_at, '') DESC, showdown_id DESC LIMIT 1");
  // Both stay null when there is no state row. If nothing was ever uploaded, the highest
  // showdown_id is chosen, so lastError can be set while lastUploadedAt is null.
  Json uploaded_at, last_error;
  if (latest) {
    uploaded_at = json_text_or_null(latest->optional_text("last_uploaded_at"));
    last_error = json_text_or_null(latest->optional_text("last_error"));
  }
  return Json::object({{"enabled", enabled},
                       {"pending", pending},
                       {"lastUploadedAt", uploaded_at},
                       {"lastError", last_error}});
}

std::optional<FailingUpload> failing_upload(const std::filesystem::path& database) {
  if (!platform::path_exists(database)) return std::nullopt;
  Database db = open_sync_connection(database);
  ensure_sync_schema(db);
  auto row = db.query_one(
      "SELECT last_error, last_http_status, attempts, updated_at FROM upload_outbox "
      "WHERE status = 'pending' AND attempts > 0 AND last_error IS NOT NULL "
      "AND last_error <> '' ORDER BY updated_at DESC, id DESC LIMIT 1");
  if (!row) return std::nullopt;
  FailingUpload failing;
  failing.error = row->text("last_error");
  // Left empty when no status was stored, which keeps "no answer" distinct from any HTTP code.
  if (!row->is_null("last_http_status")) failing.http_status = row->integer("last_http_status");
  failing.attempts = row->integer("attempts");
  failing.failed_at = row->optional_text("updated_at").value_or("");
  return failing;
}

// The time must have the same text format as the stored next_attempt_at, or the comparison
// misorders. With now at 12:00, a pending row set for 12:05 moves to 12:00 and is counted; one set
// for 11:58 keeps its time and is not.
std::int64_t make_pending_uploads_due(const std::filesystem::path& database,
                                      const std::string& now_utc) {
  if (!platform::path_exists(database)) return 0;
  Database db = open_sync_connection(database);
  ensure_sync_schema(db);
  const std::int64_t changed = db.execute(
      "UPDATE upload_outbox SET next_attempt_at = ? WHERE status = 'pending' AND "
      "next_attempt_at > ?",
      {now_utc, now_utc});
  db.commit();
  return changed;
}

std::int64_t pending_upload_count(const std::filesystem::path& database) {
  if (!platform::path_exists(database)) return 0;
  Database db = open_sync_connection(database);
  ensure_sync_schema(db);
  return db.query_one("SELECT COUNT(*) AS n FROM upload_outbox WHERE status = 'pending'")
      ->integer("n");
}

}  // namespace dl
