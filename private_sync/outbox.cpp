#include "private_sync/outbox.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sqlite3.h>

#include "archive/showdown_archive.h"
#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/database.h"
#include "platform/platform.h"
#include "private_sync/archive_inputs.h"
#include "private_sync/credentials.h"

namespace dl::private_sync {
namespace {

using Clock = std::chrono::steady_clock;

Json disabled(const char* reason) {
  return Json::object({{"status", "disabled"}, {"reason", reason}});
}

// A failed build skips the Showdown for this pass: its archive cannot be built
// yet, or may never be. Every other failure ends the pass.
bool build_failure_skips(const std::string& kind) {
  return kind_is_a(kind, kind::ValueError) || kind_is_a(kind, kind::OSError) ||
         kind_is_a(kind, kind::SqliteError);
}

struct BuildAttempt {
  std::optional<Json> archive;  // nothing when the Showdown is skipped
  std::string failure_kind;     // why it was skipped
};

BuildAttempt build_archive(const std::filesystem::path& database,
                           const std::filesystem::path& data_dir, const std::string& id) {
  try {
    return {build_showdown_archive(database, data_dir, id), {}};
  } catch (const Failure& failure) {
    if (!build_failure_skips(failure.kind())) throw;
    return {std::nullopt, failure.kind()};
  }
}

// A Showdown whose archive differs from what its sync state holds.
struct ChangedShowdown {
  std::int64_t id = 0;
  std::string archive_showdown_id;
  std::int64_t built_changes = 0;
  std::optional<std::string> input_key;
  std::string fingerprint;
  std::string cloud_showdown_id;
  std::optional<std::string> payload;  // canonical JSON; dropped once written
  std::string payload_sha256;
  bool dropped = false;  // rebuilt for writing, and could no longer be built
};

// The fingerprint of an archive the caller owns, without copying it: the
// exportedAt member is taken out for the digest and put back (at the end;
// canonical text does not depend on member order).
std::string fingerprint_of_owned(Json& archive) {
  const Json* exported = archive.find("exportedAt");
  if (exported == nullptr) return canonical_digest(archive);
  Json exported_at = *exported;
  archive.erase("exportedAt");
  std::string fingerprint = canonical_digest(archive);
  archive.set("exportedAt", std::move(exported_at));
  return fingerprint;
}

void keep_payload(ChangedShowdown& showdown, const Json& archive) {
  showdown.cloud_showdown_id = archive.get("showdown").get("showdownId").as_string();
  showdown.payload = canonical_json(archive);
  showdown.payload_sha256 = sha256_bytes(*showdown.payload);
}

// A build whose result is recorded without queuing anything.
struct BuildRecord {
  std::int64_t id = 0;
  std::int64_t built_changes = 0;
  std::string input_key;
  std::optional<std::string> content_sha256;
};

// Write transactions that end after the Showdown that passes the slice, so
// that the write lock is held for short stretches; measures every hold.
//
// The hold ends when SQLite releases the write lock, which in WAL mode is
// before an automatic checkpoint that the same commit may then run: the WAL
// hook marks that moment. Installing a hook replaces SQLite's own automatic
// checkpoint, so the hook runs it just as SQLite would.
//
// The slices commit without syncing the write-ahead log at once: what they
// write (queued revisions, kept build results, each with the sync state it
// follows from) is derived from the journal, and a power cut that takes the
// last of it leaves a journal from which the next pass writes it again. The
// sync of the next synced commit or checkpoint covers it, and the write lock
// is not held across a disk flush.
class WriteSlices {
 public:
  WriteSlices(Database& db, std::chrono::milliseconds slice, OutboxPassStats& stats)
      : db_(db),
        slice_(slice),
        stats_(stats),
        synchronous_(db_.query_one("PRAGMA synchronous")->integer("synchronous")) {
    db_.execute_script("PRAGMA synchronous=NORMAL");
    sqlite3_wal_hook(db_.handle(), &WriteSlices::on_commit, this);
  }
  ~WriteSlices() {
    // Back to SQLite's own automatic checkpoint and the connection's sync
    // level for the rest of the connection's life.
    sqlite3_wal_autocheckpoint(db_.handle(), AUTOCHECKPOINT_PAGES);
    if (db_.in_transaction()) return;  // left to the owner, who rolls it back
    try {
      db_.execute_script("PRAGMA synchronous=" + std::to_string(synchronous_));
    } catch (const Failure&) {
      // The connection is the pass's own and ends with it.
    }
  }
  WriteSlices(const WriteSlices&) = delete;
  WriteSlices& operator=(const WriteSlices&) = delete;

  void begin() {
    if (open_) return;
    db_.begin_immediate();
    started_ = Clock::now();
    committed_.reset();
    open_ = true;
    ++stats_.write_transactions;
  }
  void written() {
    if (Clock::now() - started_ >= slice_) end();
  }
  void end() {
    if (!open_) return;
    open_ = false;
    db_.commit();
    const Clock::time_point released = committed_.value_or(Clock::now());
    const double held = std::chrono::duration<double>(released - started_).count();
    stats_.longest_lock_seconds = std::max(stats_.longest_lock_seconds, held);
    stats_.total_lock_seconds += held;
  }

 private:
  // SQLite's default (SQLITE_DEFAULT_WAL_AUTOCHECKPOINT).
  static constexpr int AUTOCHECKPOINT_PAGES = 1000;

  static int on_commit(void* self, sqlite3* handle, const char* name, int pages) {
    static_cast<WriteSlices*>(self)->committed_ = Clock::now();
    if (pages >= AUTOCHECKPOINT_PAGES) {
      sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  Database& db_;
  std::chrono::milliseconds slice_;
  OutboxPassStats& stats_;
  std::int64_t synchronous_;
  Clock::time_point started_;
  std::optional<Clock::time_point> committed_;
  bool open_ = false;
};

// Queues the Showdown's new revision; the sync state is read again under the
// write lock, since a sync worker or another pass may have changed it since
// the pass began. Returns whether a revision was queued.
bool queue_revision(Database& db, const ChangedShowdown& showdown) {
  // The sync state written here raises the Showdown's counter; the result is
  // kept against the counter after these writes only when nothing else moved
  // it since the build.
  const bool unmoved = current_changes(db, showdown.id) == showdown.built_changes;
  const auto state = db.query_one(
      "SELECT revision, content_sha256, remote_deleted FROM showdown_sync_state "
      "WHERE showdown_id = ?",
      {showdown.id});
  if (state && state->optional_integer("remote_deleted").value_or(0) == 1) return false;
  if (state && state->optional_text("content_sha256") == showdown.fingerprint) {
    if (showdown.input_key) {
      store_build_result(db, showdown.id, showdown.built_changes, *showdown.input_key,
                         showdown.fingerprint);
    }
    return false;
  }
  const std::int64_t revision = state ? state->integer("revision") + 1 : 1;
  const std::string now = utc_now();
  db.execute(
      "INSERT INTO showdown_sync_state (showdown_id, revision, content_sha256) VALUES (?, ?, ?) "
      "ON CONFLICT (showdown_id) DO UPDATE SET revision = excluded.revision, "
      "content_sha256 = excluded.content_sha256, last_error = NULL",
      {showdown.id, revision, showdown.fingerprint});
  db.execute(
      "UPDATE upload_outbox SET status = 'superseded', updated_at = ? "
      "WHERE showdown_id = ? AND status = 'pending'",
      {now, showdown.id});
  db.execute(
      "INSERT OR IGNORE INTO upload_outbox (showdown_id, revision, cloud_showdown_id, "
      "archive_sha256, payload_json, status, attempts, next_attempt_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?)",
      {showdown.id, revision, showdown.cloud_showdown_id, showdown.payload_sha256,
       *showdown.payload, now, now, now});
  if (showdown.input_key) {
    const std::int64_t built = unmoved ? current_changes(db, showdown.id) : showdown.built_changes;
    store_build_result(db, showdown.id, built, *showdown.input_key, showdown.fingerprint);
  }
  return true;
}

// Builds again the payloads that were not kept, from `next` on, as far as the
// memory limit allows (at least one). Runs with no transaction open.
void rebuild_payloads(std::vector<ChangedShowdown>& changed, std::size_t next,
                      const std::filesystem::path& database, const std::filesystem::path& data_dir,
                      std::size_t memory_limit) {
  std::size_t kept = 0;
  for (std::size_t i = next; i < changed.size() && (i == next || kept < memory_limit); ++i) {
    ChangedShowdown& showdown = changed[i];
    if (showdown.payload || showdown.dropped) continue;
    BuildAttempt attempt = build_archive(database, data_dir, showdown.archive_showdown_id);
    if (!attempt.archive) {
      showdown.dropped = true;
      continue;
    }
    // Inputs may have changed since the first build; the newer build is what a
    // pass starting now would queue.
    showdown.fingerprint = fingerprint_of_owned(*attempt.archive);
    keep_payload(showdown, *attempt.archive);
    kept += showdown.payload->size();
  }
}

// The Showdowns this pass looks at, in ascending id: every one, or those the
// journal names as changed and the sweep's next slice.
std::vector<ShowdownInputs> showdowns_to_look_at(Database& db, const OutboxPassOptions& options) {
  if (options.full_rebuild || options.file_sweep == nullptr) return read_showdown_inputs(db);
  FileSweep& sweep = *options.file_sweep;
  std::vector<ShowdownInputs> selected = read_stale_showdown_inputs(db);
  std::vector<ShowdownInputs> slice =
      read_showdown_inputs_from(db, sweep.after_id, sweep.showdowns_per_pass);
  if (!slice.empty()) sweep.after_id = slice.back().id;
  for (ShowdownInputs& showdown : slice) selected.push_back(std::move(showdown));
  std::sort(selected.begin(), selected.end(),
            [](const ShowdownInputs& a, const ShowdownInputs& b) { return a.id < b.id; });
  selected.erase(
      std::unique(selected.begin(), selected.end(),
                  [](const ShowdownInputs& a, const ShowdownInputs& b) { return a.id == b.id; }),
      selected.end());
  return selected;
}

}  // namespace

std::string archive_fingerprint(const Json& archive) {
  Json copy = archive;
  copy.erase("exportedAt");
  return canonical_digest(copy);
}

std::int64_t retry_delay_seconds(std::int64_t attempts) {
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, MAX_RETRY_EXPONENT);
  return std::int64_t{1} << exponent;
}

std::int64_t enqueue_syncable_showdowns(const std::filesystem::path& database,
                                        const std::filesystem::path& data_dir) {
  return enqueue_syncable_showdowns(database, data_dir, OutboxPassOptions{});
}

std::int64_t enqueue_syncable_showdowns(const std::filesystem::path& database,
                                        const std::filesystem::path& data_dir,
                                        const OutboxPassOptions& options,
                                        OutboxPassStats* stats_out) {
  OutboxPassStats stats;
  if (!platform::path_exists(database)) return 0;
  Database db = open_sync_connection(database);
  ensure_sync_schema(db);
  if (!private_sync_enabled(db)) return 0;
  ensure_archive_input_tracking(db);
  const std::string settings_key = settings_input_key(db, data_dir, options.time_zone);
  ensure_settings_current(db, settings_key);
  const std::vector<ShowdownInputs> showdowns = showdowns_to_look_at(db, options);
  stats.showdowns = static_cast<std::int64_t>(showdowns.size());

  // Build first, with no lock held.
  std::vector<ChangedShowdown> changed;
  std::vector<BuildRecord> records;
  std::vector<BuildRecord> skips;
  std::size_t kept_bytes = 0;
  for (const ShowdownInputs& showdown : showdowns) {
    if (options.stop.stop_requested()) return 0;
    if (showdown.remote_deleted) {
      if (showdown.built_changes != showdown.changes)
        skips.push_back({showdown.id, showdown.changes});
      continue;
    }
    const std::optional<std::string> key =
        showdown_input_key(settings_key, data_dir, showdown, options.file_settle_time);
    if (!options.full_rebuild && cached_result_holds(showdown, key)) {
      ++stats.reused;
      continue;
    }
    ++stats.built;
    BuildAttempt attempt = build_archive(database, data_dir, showdown.archive_showdown_id);
    if (!attempt.archive) {
      if (key && failure_follows_from_inputs(attempt.failure_kind)) {
        records.push_back({showdown.id, showdown.changes, *key, std::nullopt});
      }
      continue;
    }
    ChangedShowdown entry;
    entry.id = showdown.id;
    entry.archive_showdown_id = showdown.archive_showdown_id;
    entry.built_changes = showdown.changes;
    entry.input_key = key;
    entry.fingerprint = fingerprint_of_owned(*attempt.archive);
    if (showdown.has_state && showdown.state_content_sha256 == entry.fingerprint) {
      if (key) records.push_back({showdown.id, showdown.changes, *key, entry.fingerprint});
      continue;
    }
    entry.cloud_showdown_id = attempt.archive->get("showdown").get("showdownId").as_string();
    if (kept_bytes < options.payload_memory_limit) {
      keep_payload(entry, *attempt.archive);
      kept_bytes += entry.payload->size();
    }
    changed.push_back(std::move(entry));
  }

  // Then write, in short transactions.
  WriteSlices slices(db, options.write_slice, stats);
  for (const BuildRecord& skip : skips) {
    slices.begin();
    store_skip(db, skip.id, skip.built_changes);
    slices.written();
  }
  for (const BuildRecord& record : records) {
    slices.begin();
    store_build_result(db, record.id, record.built_changes, record.input_key,
                       record.content_sha256);
    slices.written();
  }
  for (std::size_t next = 0; next < changed.size(); ++next) {
    if (!changed[next].payload && !changed[next].dropped) {
      slices.end();
      if (options.stop.stop_requested()) return stats.queued;
      rebuild_payloads(changed, next, database, data_dir, options.payload_memory_limit);
    }
    ChangedShowdown& showdown = changed[next];
    if (showdown.dropped) continue;
    slices.begin();
    if (queue_revision(db, showdown)) ++stats.queued;
    slices.written();
    showdown.payload.reset();
  }
  slices.end();
  if (stats_out != nullptr) *stats_out = stats;
  return stats.queued;
}

namespace {

struct UploadJob {
  std::int64_t id = 0;
  std::int64_t showdown_id = 0;
  std::int64_t revision = 0;
  std::string cloud_showdown_id;
  std::string archive_sha256;
  std::string payload_json;
  std::int64_t attempts = 0;
};

std::optional<UploadJob> due_job(Database& db, SystemTime now) {
  // The job is picked from the ready index alone; only its own payload is read.
  const auto row = db.query_one(
      "SELECT id, showdown_id, revision, cloud_showdown_id, archive_sha256, payload_json, attempts "
      "FROM upload_outbox WHERE id = (SELECT id FROM upload_outbox WHERE status = 'pending' AND "
      "(next_attempt_at <= ? OR next_attempt_at > ?) ORDER BY id LIMIT 1)",
      {format_utc(now), format_utc(now + IMPLAUSIBLE_RETRY_AHEAD)});
  if (!row) return std::nullopt;
  return UploadJob{row->integer("id"),          row->integer("showdown_id"),
                   row->integer("revision"),    row->text("cloud_showdown_id"),
                   row->text("archive_sha256"), row->text("payload_json"),
                   row->integer("attempts")};
}

std::string upload_url(const Credentials& credential, const UploadJob& job) {
  return without_trailing_slashes(credential.api_base_url()) + "/api/recorder/devices/" +
         percent_encode_segment(credential.device_id()) + "/showdowns/" +
         percent_encode_segment(job.cloud_showdown_id);
}

Json record_upload(Database& db, const UploadJob& job, long status, SystemTime when) {
  const std::string now = format_utc(when);
  db.execute(
      "UPDATE upload_outbox SET status = 'uploaded', updated_at = ?, uploaded_at = ?, "
      "last_http_status = ?, last_error = NULL WHERE id = ?",
      {now, now, static_cast<std::int64_t>(status), job.id});
  db.execute(
      "UPDATE showdown_sync_state SET last_uploaded_revision = ?, last_uploaded_at = ?, "
      "last_error = NULL WHERE showdown_id = ?",
      {job.revision, now, job.showdown_id});
  db.commit();
  return Json::object({{"status", "uploaded"},
                       {"revision", Json(static_cast<long long>(job.revision))},
                       {"showdownId", job.cloud_showdown_id}});
}

Json record_remote_deletion(Database& db, const UploadJob& job) {
  db.execute(
      "UPDATE showdown_sync_state SET remote_deleted = 1, last_error = NULL "
      "WHERE showdown_id = ?",
      {job.showdown_id});
  db.execute("DELETE FROM upload_outbox WHERE showdown_id = ? AND status = 'pending'",
             {job.showdown_id});
  db.commit();
  return Json::object({{"status", "remote-deleted"}, {"showdownId", job.cloud_showdown_id}});
}

void record_failed_attempt(Database& db, const UploadJob& job, const std::string& detail,
                           std::optional<long> answered_status, SystemTime now) {
  db.rollback();
  const std::int64_t attempts = job.attempts + 1;
  const std::string next_attempt =
      format_utc(now + std::chrono::seconds(retry_delay_seconds(attempts)));
  const SqlValue status =
      answered_status ? SqlValue(static_cast<std::int64_t>(*answered_status)) : SqlValue(nullptr);
  db.execute(
      "UPDATE upload_outbox SET attempts = ?, next_attempt_at = ?, last_error = ?, "
      "last_http_status = ?, updated_at = ? WHERE id = ?",
      {attempts, next_attempt, detail, status, format_utc(now), job.id});
  db.execute("UPDATE showdown_sync_state SET last_error = ? WHERE showdown_id = ?",
             {detail, job.showdown_id});
  db.commit();
}

}  // namespace

Json process_upload_once(const std::filesystem::path& database,
                         const std::filesystem::path& credential_path, double timeout) {
  UploadOptions options;
  options.timeout = timeout;
  return process_upload_once(database, credential_path, options);
}

Json process_upload_once(const std::filesystem::path& database,
                         const std::filesystem::path& credential_path,
                         const UploadOptions& options) {
  const std::optional<Credentials> credential = load_credentials(credential_path);
  if (!credential) return disabled("device-not-registered");

  std::optional<Database> db;
  std::optional<UploadJob> job;
  std::optional<long> answered_status;
  try {
    db.emplace(open_sync_connection(database));
    ensure_sync_schema(*db);
    if (!private_sync_enabled(*db)) return disabled("private-sync-paused");
    job = due_job(*db, options.clock());
    if (!job) return Json::object({{"status", "idle"}});

    // No transaction is open while the service is waited for.
    const JsonAnswer answer =
        _json_request_text(upload_url(*credential, *job), "PUT", job->payload_json,
                           {authorization_header(*credential),
                            {"X-DuskLedger-Revision", std::to_string(job->revision)},
                            {"X-DuskLedger-Archive-Sha256", job->archive_sha256}},
                           options.timeout, options.limits);
    answered_status = answer.status;
    if (answer.status == 200 || answer.status == 201)
      return record_upload(*db, *job, answer.status, options.clock());
    const Json* tombstone = answer.member("tombstone");
    if (answer.status == 410 && tombstone != nullptr && tombstone->is_bool() &&
        tombstone->as_bool()) {
      return record_remote_deletion(*db, *job);
    }
    throw Failure(kind::RuntimeError, answer.error().value_or("Private sync failed (" +
                                                              std::to_string(answer.status) + ")"));
  } catch (const std::exception& error) {
    if (db && job) {
      const std::string detail =
          cut_text(redact_secret(failure_text(error), credential->upload_token), SYNC_ERROR_LIMIT);
      record_failed_attempt(*db, *job, detail, answered_status, options.clock());
    }
    return Json::object({{"status", "retrying"}, {"error", failure_kind(error)}});
  }
}

}  // namespace dl::private_sync
