// The journal's sync tables and the private sync state that the capture engine
// reads (status report, watch loop). The upload outbox itself lives in
// private_sync/, which builds on these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "journal/database.h"

namespace dl {

// Creates showdown_sync_state, upload_outbox and the upload_outbox_ready index
// when missing. Idempotent; runs in autocommit mode.
void ensure_sync_schema(Database& db);
// True only when the meta row private_sync_enabled exists and holds "1".
bool private_sync_enabled(Database& db);
// Ensures the schema, writes "1" or "0" and commits.
void set_private_sync_enabled(Database& db, bool enabled);

// Opens a connection as private sync does: 10 s busy timeout, no foreign keys.
Database open_sync_connection(const std::filesystem::path& database);

// {enabled, pending, lastUploadedAt, lastError}; creates nothing when the
// journal file does not exist.
Json sync_status(const std::filesystem::path& database);
// The pending upload that failed last, with its stored failure ("<kind>:
// <message>"), the HTTP status the service answered (if it answered) and how
// many attempts failed. Unlike sync_status's lastError, which follows the most
// recently uploaded Showdown, this finds a Showdown that was never uploaded
// too. Nothing when no pending upload has failed or there is no journal.
struct FailingUpload {
  std::string error;
  std::optional<std::int64_t> http_status;
  std::int64_t attempts = 0;
  std::string failed_at;  // UTC text of the last failed attempt
};
std::optional<FailingUpload> failing_upload(const std::filesystem::path& database);
// Makes every pending upload due now (the player asked to sync now rather
// than wait out the retry delay); the number of rows made due.
std::int64_t make_pending_uploads_due(const std::filesystem::path& database,
                                      const std::string& now_utc);
// Number of pending outbox rows, due or not; 0 when the journal does not exist.
std::int64_t pending_upload_count(const std::filesystem::path& database);

}  // namespace dl
