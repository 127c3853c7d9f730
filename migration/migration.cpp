#include "migration/migration.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>

#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "migration/path_order.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::migration {
namespace fs = std::filesystem;

namespace {

constexpr const char* BACKED_UP_FOLDERS[] = {EVIDENCE_FOLDER, REPLAYS_FOLDER, EXPORTS_FOLDER};
// recorder_meta holds its versions as text, so the numbers are turned into strings once, for both
// the comparison in needs_migration and the writing in write_current_meta.
const std::string CURRENT_SCHEMA_VERSION = std::to_string(DATA_SCHEMA_VERSION);
const std::string CURRENT_ARCHIVE_SCHEMA_VERSION = std::to_string(SHOWDOWN_ARCHIVE_SCHEMA_VERSION);
// Recovery folders of the same second get a numbered suffix; this many at most.
constexpr int RECOVERY_FOLDER_SUFFIXES = 1000;
// How long the backup keeps retrying while another connection holds a lock
// it must wait for; the same as the plain connections' busy timeout.
constexpr auto BACKUP_BUSY_LIMIT = std::chrono::milliseconds(PLAIN_BUSY_TIMEOUT_MS);

void throw_if(const std::error_code& error, const fs::path& path) {
  if (error) throw platform::failure_for(error, path);
}

// Shared by the check and by the source side of the backup, neither of which may change the
// journal.
OpenOptions read_only_options() {
  OpenOptions options;
  options.busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  options.read_only = true;
  return options;
}

// Anything but text gives nullopt. In needs_migration a version stored as the integer 3 therefore
// does not equal the text "3" and counts as not current.
std::optional<std::string> text_value(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Identifier and digest values as text, whatever the old builds stored.
std::string as_text(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&value)) return format_float(*real);
  // NULL and other kinds become an empty string, which apply_mapping later leaves out of its text
  // replacement.
  return {};
}

// An exception from the hook is passed on to the caller; inside migrate_database it leads to the
// rollback.
void reached(const MigrationSeams& seams, std::string_view step) {
  if (seams.after_step) seams.after_step(step);
}

// The set of a table's column names (dl::table_columns); empty when the
// table does not exist.
std::set<std::string> column_names(Database& db, std::string_view table) {
  const auto columns = table_columns(db, table);
  return {columns.begin(), columns.end()};
}

// --- backup ---------------------------------------------------------------

void backup_journal(const fs::path& journal, const fs::path& copy) {
  // SQLite's online backup is used instead of a file copy, because a plain copy could miss changes
  // still held in a WAL file or catch another connection's write halfway.
  Database source = Database::open(journal, read_only_options());
  OpenOptions target_options;
  target_options.busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  Database target = Database::open(copy, target_options);

  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  // SQLite records a failed init in the target connection, so the code and message are read from
  // there.
  if (backup == nullptr) {
    throw_sqlite_failure(sqlite3_errcode(target.handle()), sqlite3_errmsg(target.handle()));
  }
  const auto deadline = std::chrono::steady_clock::now() + BACKUP_BUSY_LIMIT;
  int step = SQLITE_OK;
  while (true) {
    // -1 asks for all remaining pages in one step, so success shows as SQLITE_DONE. Only BUSY and
    // LOCKED are worth another try; any other code ends the loop. The deadline is looked at after
    // a step, so at least one attempt is made.
    step = sqlite3_backup_step(backup, -1);
    if (step == SQLITE_DONE) break;
    const bool waiting = step == SQLITE_BUSY || step == SQLITE_LOCKED;
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    sqlite3_sleep(50);
  }
  // finish releases the backup whatever happened; its code repeats the step's
  // error, so the step's own code is the one reported.
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) throw_sqlite_failure(step, sqlite3_errstr(step));
  if (finish != SQLITE_OK) throw_sqlite_failure(finish, sqlite3_errmsg(target.handle()));
  target.close();
  source.close();
}

// Copies a folder with every file's content and modification time. Folders
// keep the time of their copying: the backup is of the files (its manifest
// lists no folder), and setting a folder's time fails on Windows with the
// standard library of its tool chain, which would stop every start of a
// player whose data needs the migration. Every file and folder of the copy is durable when it
// returns: the journal migration that follows counts on the backup surviving a power cut.
void copy_tree(const fs::path& from, const fs::path& to) {
  platform::FileSystem& files = platform::file_system();
  std::error_code error;
  files.create_folder(to);
  fs::directory_iterator it(from, error);
  throw_if(error, from);
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    throw_if(error, from);
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    if (fs::is_directory(source, error)) {
      copy_tree(source, target);
    } else if (fs::is_regular_file(source, error)) {
      fs::copy_file(source, target, fs::copy_options::none, error);
      throw_if(error, source);
      files.flush_file_at(target);
      fs::last_write_time(target, fs::last_write_time(source, error), error);
      throw_if(error, target);
    }
  }
  throw_if(error, from);
  files.flush_folder(to);
}

// Sizes and digests are taken from the copies in the recovery folder, not from the originals, and
// paths are relative to that folder. The entries follow the path order of the listing.
Json manifest_entries(const fs::path& recovery) {
  Json files = Json::array();
  for (const fs::path& relative : list_files_in_path_order(recovery)) {
    const fs::path file = recovery / relative;
    std::error_code error;
    const auto bytes = fs::file_size(file, error);
    throw_if(error, file);
    files.push_back(Json::object({{"path", generic_relative_text(relative)},
                                  {"bytes", static_cast<long long>(bytes)},
                                  {"sha256", sha256_file(file)}}));
  }
  return files;
}

// --- journal --------------------------------------------------------------

struct ShowdownIdentity {
  // The row key is what apply_mapping updates by, since the identity text itself is being
  // replaced.
  std::int64_t id = 0;
  std::string identity;
  std::string fingerprint;
};

std::vector<ShowdownIdentity> read_identities(Database& db, const std::string& identity_column,
                                              const std::string& fingerprint_column) {
  // Both column names come from a fixed pair of choices, never from data.
  const auto rows = db.query("SELECT id, \"" + identity_column + "\" AS identity, \"" +
                             fingerprint_column + "\" AS fingerprint FROM showdowns ORDER BY id");
  // The aliases in the query let old and current column names be read alike. The order by id
  // carries through build_mapping to the rows that migrate_database returns.
  std::vector<ShowdownIdentity> identities;
  identities.reserve(rows.size());
  for (const Row& row : rows) {
    identities.push_back(
        {row.integer("id"), as_text(row["identity"]), as_text(row["fingerprint"])});
  }
  return identities;
}

std::vector<MappingRow> build_mapping(const std::vector<ShowdownIdentity>& identities,
                                      const std::function<std::string()>& new_id) {
  // Identifiers already in the current form are gathered from all rows before any new one is
  // allocated. With an old A in the first row and a current B in the second, a candidate B for A
  // is refused, although B's own row has not been reached yet.
  std::set<std::string> used;
  for (const auto& showdown : identities) {
    if (is_archive_showdown_id(showdown.identity)) used.insert(showdown.identity);
  }
  std::vector<MappingRow> mapping;
  mapping.reserve(identities.size());
  for (const auto& showdown : identities) {
    // A current identifier is kept and still gets a mapping row, with the same text as old and
    // new. The mapping thus has exactly one row for each identity, at the same index.
    const bool keep = is_archive_showdown_id(showdown.identity);
    mapping.push_back({showdown.identity,
                       keep ? showdown.identity : allocate_showdown_id(used, new_id),
                       showdown.fingerprint});
  }
  return mapping;
}

// Each change is made only if it is still needed, so a journal with just one of the old columns is
// brought to the same final columns.
void rename_identity_columns(Database& db) {
  const auto columns = column_names(db, "showdowns");
  if (columns.contains("showdown_key")) {
    db.execute("ALTER TABLE showdowns RENAME COLUMN showdown_key TO source_fingerprint_digest");
  }
  if (columns.contains("public_showdown_id")) {
    db.execute("ALTER TABLE showdowns RENAME COLUMN public_showdown_id TO archive_showdown_id");
  }
  if (!column_names(db, "showdowns").contains("source_fingerprint_scheme")) {
    // SQLite adds a NOT NULL column only with a non-null default, which also fills the existing
    // rows. A DEFAULT clause takes no bound parameter, so the scheme is joined into the statement.
    db.execute(std::string("ALTER TABLE showdowns ADD COLUMN source_fingerprint_scheme TEXT "
                           "NOT NULL DEFAULT '") +
               FINGERPRINT_SCHEME + "'");
  }
}

void apply_mapping(Database& db, const std::vector<ShowdownIdentity>& identities,
                   const std::vector<MappingRow>& mapping) {
  // Both vectors are read with one index: build_mapping pushes one row per identity in the same
  // order. Sorting or filtering either of them in between would give Showdowns each other's
  // identifiers.
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const std::int64_t id = identities[i].id;
    const MappingRow& row = mapping[i];
    // This runs for kept identifiers too, since their rows also need the fingerprint scheme.
    db.execute(
        "UPDATE showdowns SET archive_showdown_id = ?, source_fingerprint_scheme = ? WHERE id = ?",
        {row.showdown_id, std::string(FINGERPRINT_SCHEME), id});
    // replace() with an empty pattern would change nothing anyway; skipping
    // it keeps the intent plain.
    if (row.showdown_id == row.old_showdown_id || row.old_showdown_id.empty()) continue;
    // Every occurrence of the old text inside the key is replaced, but only in this Showdown's
    // rows. With A becoming B, a key "x-A-1" turns into "x-B-1".
    db.execute("UPDATE events SET event_key = replace(event_key, ?, ?) WHERE showdown_id = ?",
               {row.old_showdown_id, row.showdown_id, id});
    // The stored paths must change with the identifiers, because rewrite_json_files later brings
    // the evidence folders to the current names.
    db.execute(
        "UPDATE replay_jobs SET evidence_path = replace(evidence_path, ?, ?) WHERE showdown_id = ?",
        {row.old_showdown_id, row.showdown_id, id});
  }
}

// With the outbox empty and every state row back at revision 0, the next
// outbox pass queues every Showdown again under its current identifier.
void reset_sync_tables(Database& db) {
  // An empty column set means that the table does not exist, so a journal without the sync tables
  // passes through instead of failing on the statement.
  if (!column_names(db, "upload_outbox").empty()) db.execute("DELETE FROM upload_outbox");
  if (!column_names(db, "showdown_sync_state").empty()) {
    db.execute(
        "UPDATE showdown_sync_state SET revision = 0, content_sha256 = NULL, "
        "last_uploaded_revision = NULL, last_uploaded_at = NULL, last_error = NULL, "
        "remote_deleted = 0");
  }
}

void write_current_meta(Database& db) {
  // OR REPLACE overwrites the old versions or adds missing ones. These are the two values that
  // needs_migration compares, so once they are committed the check no longer asks for a migration
  // on their account.
  db.execute("INSERT OR REPLACE INTO recorder_meta (key, value) VALUES (?, ?), (?, ?)",
             {std::string("schema_version"), std::string(CURRENT_SCHEMA_VERSION),
              std::string("showdown_archive_schema_version"),
              std::string(CURRENT_ARCHIVE_SCHEMA_VERSION)});
}

// --- finishing ------------------------------------------------------------

// Beside the backup while the files are not yet rewritten: the journal's path
// and the mapping rows. Removed once the migration report is written.
constexpr const char* PENDING_MIGRATION_FILE = "migration-pending.json";
constexpr const char* MIGRATION_REPORT_FILE = "migration-report.json";

void write_pending_migration(const fs::path& recovery, const fs::path& journal,
                             const std::vector<MappingRow>& mapping) {
  Json rows = Json::array();
  for (const MappingRow& row : mapping) rows.push_back(row.to_json());
  atomic_write_json(recovery / PENDING_MIGRATION_FILE,
                    Json::object({{"database", journal.string()}, {"mapping", rows}}));
}

void forget_pending_migration(const fs::path& recovery) {
  platform::FileSystem& files = platform::file_system();
  files.remove(recovery / PENDING_MIGRATION_FILE);
  files.flush_folder(recovery);
}

// The recovery folders that hold a pending migration, oldest first.
std::vector<fs::path> pending_recovery_folders(const fs::path& data_dir) {
  std::vector<fs::path> folders;
  std::error_code error;
  const fs::path recovery = data_dir / RECOVERY_FOLDER;
  if (!fs::is_directory(recovery, error)) return folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(recovery, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("showdown-v2-", 0) == 0 &&
        fs::is_regular_file(entry.path() / PENDING_MIGRATION_FILE, error)) {
      folders.push_back(entry.path());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

platform::FileLock take_migration_lock(const fs::path& data_dir) {
  const fs::path path = migration_lock_path(data_dir);
  platform::create_folders_durably(path.parent_path());
  const auto deadline = std::chrono::steady_clock::now() + BACKUP_BUSY_LIMIT;
  while (true) {
    platform::FileLock lock = platform::try_lock_file(path);
    if (lock) return lock;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Failure(kind::RuntimeError,
                    "Another start is finishing the interrupted migration: " + path.string());
    }
    sqlite3_sleep(50);
  }
}

// True when every mapped Showdown is in the journal under its new identifier
// and its fingerprint: the journal step of that mapping committed.
bool journal_holds(const fs::path& journal, const std::vector<MappingRow>& mapping) {
  if (!platform::is_regular_file(journal)) return false;
  Database db = Database::open(journal, read_only_options());
  for (const MappingRow& row : mapping) {
    if (!db.query_one("SELECT 1 FROM showdowns WHERE archive_showdown_id = ? AND "
                      "source_fingerprint_digest = ?",
                      {row.showdown_id, row.source_run_fingerprint_digest})) {
      return false;
    }
  }
  db.close();
  return true;
}

}  // namespace

// Steps 4 and 5 of the migration, also when a later start finishes them:
// then the report says when (`resumedAt`, beside the members of a report
// written in one go) and its counters count what that start still had to do.
Json finish_migration(const fs::path& data_dir, const fs::path& journal, const fs::path& recovery,
                      const std::vector<MappingRow>& mapping, const MigrationSeams& seams,
                      const std::optional<std::string>& resumed_at) {
  const JsonFileCounters counters = rewrite_json_files(data_dir, mapping, seams.after_step);
  Json report = migration_report(journal, recovery, mapping, counters);
  if (resumed_at) report.set("resumedAt", *resumed_at);
  atomic_write_json(recovery / MIGRATION_REPORT_FILE, report);
  reached(seams, "report-written");
  forget_pending_migration(recovery);
  return report;
}

bool needs_migration(const fs::path& journal) {
  std::error_code error;
  if (!fs::exists(journal, error)) return false;
  // A file of 0 bytes is a journal whose making was cut off before it began.
  if (fs::is_regular_file(journal, error) && fs::file_size(journal, error) == 0 && !error)
    return false;
  Database db = Database::open(journal, read_only_options());
  const auto columns = column_names(db, "showdowns");
  // Without a showdowns table the journal was cut off while being made (by an
  // older build; a journal is now made in one transaction) and holds nothing
  // to migrate: opening it makes it whole.
  if (columns.empty()) return false;
  // The optional keeps a NULL or non-text value apart from real text, so that it can never match
  // an expected version.
  std::map<std::string, std::optional<std::string>> meta;
  for (const Row& row : db.query("SELECT key, value FROM recorder_meta")) {
    meta[as_text(row.at(0))] = text_value(row.at(1));
  }
  db.close();
  const auto meta_is = [&meta](const std::string& key, const std::string& expected) {
    const auto it = meta.find(key);
    return it != meta.end() && it->second == std::optional<std::string>(expected);
  };
  // One reason is enough. A leftover old column asks for a migration even when both versions
  // match, and a missing meta key counts as a wrong version.
  return columns.contains("public_showdown_id") || columns.contains("showdown_key") ||
         !meta_is("showdown_archive_schema_version", CURRENT_ARCHIVE_SCHEMA_VERSION) ||
         !meta_is("schema_version", CURRENT_SCHEMA_VERSION);
}

fs::path backup_data(const fs::path& data_dir, const fs::path& journal,
                     const MigrationSeams& seams) {
  const std::string stamp = seams.stamp ? seams.stamp() : utc_stamp();
  const fs::path base = data_dir / RECOVERY_FOLDER / ("showdown-v2-" + stamp);
  std::error_code error;
  platform::create_folders_durably(base.parent_path());
  // create_folder reports an existing folder instead of reusing it, so an
  // earlier backup (another command's of the same second) is never written
  // into: the next free name "<stamp>-2", "<stamp>-3", ... is taken instead.
  fs::path recovery = base;
  for (int suffix = 2; !platform::file_system().create_folder(recovery); ++suffix) {
    if (suffix > RECOVERY_FOLDER_SUFFIXES) {
      throw platform::failure_for(std::make_error_code(std::errc::file_exists), recovery);
    }
    recovery = base;
    recovery += "-" + std::to_string(suffix);
  }
  platform::file_system().flush_folder(recovery.parent_path());
  backup_journal(journal, recovery / DATABASE_FILE_NAME);
  reached(seams, "journal-copied");
  for (const char* name : BACKED_UP_FOLDERS) {
    const fs::path folder = data_dir / name;
    if (fs::is_directory(folder, error)) copy_tree(folder, recovery / name);
  }
  const Json files = manifest_entries(recovery);
  atomic_write_json(recovery / "backup-manifest.json", Json::object({{"files", files}}));
  return recovery;
}

std::string allocate_showdown_id(std::set<std::string>& used,
                                 const std::function<std::string()>& new_id) {
  for (int attempt = 0; attempt < ID_ALLOCATION_ATTEMPTS; ++attempt) {
    std::string candidate = new_id ? new_id() : new_archive_showdown_id();
    // insert both tests and reserves the candidate, so later calls with the same set cannot return
    // it again. With A in use and candidates A, then B, the result is B and the set holds both.
    if (used.insert(candidate).second) return candidate;
  }
  throw Failure(kind::RuntimeError, "Unable to allocate a unique Archive Showdown ID");
}

std::vector<MappingRow> migrate_database(const fs::path& journal, const MigrationSeams& seams,
                                         const MappingHook& before_commit) {
  OpenOptions options;
  options.busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  options.create = false;
  Database db = Database::open(journal, options);
  try {
    db.execute("PRAGMA foreign_keys=ON");
    db.begin_immediate();
    const auto columns = column_names(db, "showdowns");
    const std::string identity_column =
        columns.contains("public_showdown_id") ? "public_showdown_id" : "archive_showdown_id";
    const std::string fingerprint_column =
        columns.contains("showdown_key") ? "showdown_key" : "source_fingerprint_digest";
    const auto identities = read_identities(db, identity_column, fingerprint_column);
    const auto mapping = build_mapping(identities, seams.new_id);

    rename_identity_columns(db);
    reached(seams, "renamed");
    apply_mapping(db, identities, mapping);
    reached(seams, "identifiers-replaced");
    reset_sync_tables(db);
    reached(seams, "sync-reset");
    write_current_meta(db);
    if (before_commit) before_commit(mapping);
    db.commit();
    db.close();
    return mapping;
  } catch (...) {
    // The renames and the added column are part of the transaction and are
    // undone with everything else.
    if (db.is_open()) {
      try {
        db.rollback();
      } catch (...) {
      }
      db.close();
    }
    throw;
  }
}

Json migration_report(const fs::path& journal, const fs::path& recovery,
                      const std::vector<MappingRow>& mapping, const JsonFileCounters& counters) {
  Json rows = Json::array();
  for (const MappingRow& row : mapping) rows.push_back(row.to_json());
  Json report = Json::object({{"status", "migrated"},
                              {"database", journal.string()},
                              {"recovery", recovery.string()},
                              {"showdowns", static_cast<long long>(mapping.size())},
                              {"mapping", rows}});
  const Json counter_members = counters.to_json();
  // The counters become top-level members of the report, beside "status" and "mapping", not a
  // nested object.
  for (const auto& [name, value] : counter_members.as_object()) report.set(name, value);
  return report;
}

Json migrate(const fs::path& data_dir, const fs::path& journal, const MigrationSeams& seams) {
  if (std::optional<Json> finished = finish_interrupted_migration(data_dir, journal, seams)) {
    return *finished;
  }
  if (!needs_migration(journal)) {
    return Json::object({{"status", "already-current"}, {"database", journal.string()}});
  }
  const fs::path recovery = backup_data(data_dir, journal, seams);
  // The mapping is kept beside the backup before the journal commits, so that
  // a start after a kill or power cut between the commit and the end of the
  // file rewriting can finish the rewriting with the same identifiers.
  const auto mapping = migrate_database(journal, seams, [&](const std::vector<MappingRow>& rows) {
    write_pending_migration(recovery, journal, rows);
  });
  reached(seams, "journal-committed");
  return finish_migration(data_dir, journal, recovery, mapping, seams, std::nullopt);
}

std::optional<Json> finish_interrupted_migration(const fs::path& data_dir, const fs::path& journal,
                                                 const MigrationSeams& seams) {
  if (pending_recovery_folders(data_dir).empty()) return std::nullopt;
  // One start at a time finishes; a start that waited finds the work done.
  const platform::FileLock lock = take_migration_lock(data_dir);
  for (const fs::path& recovery : pending_recovery_folders(data_dir)) {
    const fs::path pending = recovery / PENDING_MIGRATION_FILE;
    if (platform::path_exists(recovery / MIGRATION_REPORT_FILE)) {
      // Finished; only the note was left behind.
      forget_pending_migration(recovery);
      continue;
    }
    Json note;
    try {
      note = load_json_file(pending);
    } catch (const Failure&) {
      // A note that does not parse was never complete, and a note is complete
      // before the journal commits: this journal step never committed.
      forget_pending_migration(recovery);
      continue;
    }
    if (note.get("database") != Json(journal.string())) continue;
    std::vector<MappingRow> mapping;
    for (const Json& row : note.get("mapping").as_array()) {
      mapping.push_back({row.get("oldShowdownId").as_string(), row.get("showdownId").as_string(),
                         row.get("sourceRunFingerprintDigest").as_string()});
    }
    if (needs_migration(journal) || !journal_holds(journal, mapping)) {
      // The journal step was rolled back (or the power took it): the
      // migration runs again from the start, with a new backup.
      forget_pending_migration(recovery);
      continue;
    }
    return finish_migration(data_dir, journal, recovery, mapping, seams, utc_now());
  }
  return std::nullopt;
}

}  // namespace dl::migration
