#include "private_sync/archive_inputs.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "archive/showdown_archive.h"
#include "archive/showdown_record.h"
#include "common/digest.h"
#include "common/file_settle.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "platform/platform.h"

namespace dl::private_sync {
namespace {

// Bump when what the key covers changes, so that results cached by an earlier
// form are not taken for current ones.
constexpr int INPUT_KEY_FORM = 1;
// More days than any Showdown has: such a row cannot be built, and its files
// are not worth identifying.
constexpr std::int64_t MAX_IDENTIFIED_DAYS = 4096;

constexpr const char* CACHE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS outbox_archive_inputs ("
    " showdown_id INTEGER PRIMARY KEY,"
    " changes INTEGER NOT NULL DEFAULT 0,"
    " built_changes INTEGER,"
    " input_key TEXT,"
    " buildable INTEGER,"
    " content_sha256 TEXT)";
// Only the rows whose counter moved since their last build: the pass finds
// them without reading the others. The query must repeat this condition
// word for word for SQLite to use the index.
constexpr const char* STALE_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS outbox_archive_inputs_stale ON outbox_archive_inputs(showdown_id) "
    "WHERE built_changes IS NOT changes";
constexpr const char* STALE_CONDITION = "i.built_changes IS NOT i.changes";
// The settings every archive was last built under (one row).
constexpr const char* SETTINGS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS outbox_archive_settings ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " settings_key TEXT NOT NULL)";

struct Trigger {
  const char* name;
  const char* table;
  const char* event;
  std::array<const char*, 2> showdown_ids;  // the columns whose Showdowns changed
  const char* when = nullptr;               // the condition, if any
};

// Every change of a Showdown's journal rows raises its counter; an update that
// moves a row to another Showdown raises both. So does every change of its
// sync state that decides whether a build would queue (the row's existence,
// the queued fingerprint, the remote deletion); an upload's own columns do not.
constexpr Trigger TRIGGERS[] = {
    {"outbox_inputs_showdowns_insert", "showdowns", "INSERT", {"NEW.id", nullptr}},
    // Every column but last_seen_at, which each observation pass moves and no
    // archive reads, and only when a value changes (the passes set the latest
    // day and the terminal pass the status again to what they were): a
    // Showdown is not rebuilt for being seen.
    {"outbox_inputs_showdowns_columns",
     "showdowns",
     "UPDATE OF id, source_fingerprint_scheme, source_fingerprint_digest, archive_showdown_id, "
     "status, first_seen_at, latest_day, source_steam_build, source_exe_sha256, "
     "source_pack_sha256",
     {"OLD.id", "NEW.id"},
     "OLD.id IS NOT NEW.id OR OLD.source_fingerprint_scheme IS NOT NEW.source_fingerprint_scheme "
     "OR OLD.source_fingerprint_digest IS NOT NEW.source_fingerprint_digest "
     "OR OLD.archive_showdown_id IS NOT NEW.archive_showdown_id OR OLD.status IS NOT NEW.status "
     "OR OLD.first_seen_at IS NOT NEW.first_seen_at OR OLD.latest_day IS NOT NEW.latest_day "
     "OR OLD.source_steam_build IS NOT NEW.source_steam_build "
     "OR OLD.source_exe_sha256 IS NOT NEW.source_exe_sha256 "
     "OR OLD.source_pack_sha256 IS NOT NEW.source_pack_sha256"},
    {"outbox_inputs_showdowns_delete", "showdowns", "DELETE", {"OLD.id", nullptr}},
    {"outbox_inputs_events_insert", "events", "INSERT", {"NEW.showdown_id", nullptr}},
    {"outbox_inputs_events_update", "events", "UPDATE", {"OLD.showdown_id", "NEW.showdown_id"}},
    {"outbox_inputs_events_delete", "events", "DELETE", {"OLD.showdown_id", nullptr}},
    {"outbox_inputs_summaries_insert", "battle_summaries", "INSERT", {"NEW.showdown_id", nullptr}},
    {"outbox_inputs_summaries_update",
     "battle_summaries",
     "UPDATE",
     {"OLD.showdown_id", "NEW.showdown_id"}},
    {"outbox_inputs_summaries_delete", "battle_summaries", "DELETE", {"OLD.showdown_id", nullptr}},
    {"outbox_inputs_state_insert", "showdown_sync_state", "INSERT", {"NEW.showdown_id", nullptr}},
    {"outbox_inputs_state_update",
     "showdown_sync_state",
     "UPDATE OF showdown_id, content_sha256, remote_deleted",
     {"OLD.showdown_id", "NEW.showdown_id"}},
    {"outbox_inputs_state_delete", "showdown_sync_state", "DELETE", {"OLD.showdown_id", nullptr}},
};

std::string trigger_sql(const Trigger& trigger) {
  std::string sql = std::string("CREATE TRIGGER IF NOT EXISTS ") + trigger.name + " AFTER " +
                    trigger.event + " ON " + trigger.table +
                    (trigger.when ? std::string(" WHEN ") + trigger.when : std::string()) +
                    " BEGIN ";
  for (const char* column : trigger.showdown_ids) {
    if (column == nullptr) continue;
    sql += std::string("INSERT INTO outbox_archive_inputs (showdown_id, changes) VALUES (") +
           column + ", 1) ON CONFLICT (showdown_id) DO UPDATE SET changes = changes + 1; ";
  }
  return sql + "END";
}

std::set<std::string> existing_tracking_objects(Database& db) {
  std::set<std::string> names;
  for (const Row& row :
       db.query("SELECT name FROM sqlite_master WHERE (type = 'table' AND name = "
                "'outbox_archive_inputs') OR (type = 'table' AND name = 'outbox_archive_settings') "
                "OR (type = 'index' AND name = 'outbox_archive_inputs_stale') "
                "OR (type = 'trigger' AND name LIKE 'outbox\\_inputs\\_%' ESCAPE '\\')")) {
    names.insert(row.text("name"));
  }
  return names;
}

bool tracking_complete(const std::set<std::string>& names) {
  for (const char* name :
       {"outbox_archive_inputs", "outbox_archive_settings", "outbox_archive_inputs_stale"}) {
    if (!names.contains(name)) return false;
  }
  for (const Trigger& trigger : TRIGGERS) {
    if (!names.contains(trigger.name)) return false;
  }
  return true;
}

std::optional<std::string> meta_value(Database& db, const char* key) {
  auto row = db.query_one("SELECT value FROM recorder_meta WHERE key = ?", {std::string(key)});
  if (!row || row->is_null("value")) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&(*row)["value"])) return *text;
  if (auto* number = std::get_if<std::int64_t>(&(*row)["value"])) return std::to_string(*number);
  return std::nullopt;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

bool names_a_folder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Names of the day files the builder reads, day-1 .. day-<n>.
std::vector<std::string> day_file_names(std::int64_t days) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(days));
  for (std::int64_t day = 1; day <= days; ++day) names.push_back(prebattle_evidence_name(day));
  return names;
}

// What identifies one version of a file, appended to the key as bytes.
struct IdentityBytes {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t mode_and_presence = 0;
};

// Appends the identity of every day file to `key`; false when one cannot be
// identified reliably: it cannot be looked at, or it changed so recently that
// a second change could leave its times as they are.
bool add_file_identities(std::string& key, const std::filesystem::path& folder, std::int64_t days,
                         std::chrono::milliseconds settle_time) {
  // Plain locals: with the Windows tool chain's runtime, a thread that ends
  // with an object with a destructor in its thread-local storage can crash
  // there, and the pass runs on a thread of its own.
  std::vector<platform::FileIdentity> identities;
  const std::vector<std::string> names = day_file_names(days);
  try {
    platform::identify_files(folder, names, identities);
  } catch (const Failure&) {
    return false;
  }
  key.reserve(key.size() + identities.size() * sizeof(IdentityBytes));
  for (const platform::FileIdentity& identity : identities) {
    IdentityBytes bytes;
    if (identity.exists) {
      if (!has_settled(identity, settle_time)) return false;
      bytes = {identity.device,     identity.file_id,
               identity.size,       identity.modified_ns,
               identity.changed_ns, std::uint64_t{identity.mode} | (1ULL << 32)};
    }
    key.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  }
  return true;
}

}  // namespace

void ensure_archive_input_tracking(Database& db) {
  if (tracking_complete(existing_tracking_objects(db))) return;
  db.begin_immediate();
  // Looked at again under the write lock: another process may have been first.
  const std::set<std::string> existing = existing_tracking_objects(db);
  if (!tracking_complete(existing)) {
    db.execute(CACHE_TABLE_SQL);
    db.execute(SETTINGS_TABLE_SQL);
    db.execute(STALE_INDEX_SQL);
    for (const Trigger& trigger : TRIGGERS) db.execute(trigger_sql(trigger));
    // The trigger of earlier versions that also counted last_seen_at.
    db.execute("DROP TRIGGER IF EXISTS outbox_inputs_showdowns_update");
    // Every Showdown gets a row, so that the stale index names every Showdown
    // that needs a build; none of the results kept so far is trusted.
    db.execute(
        "INSERT OR IGNORE INTO outbox_archive_inputs (showdown_id, changes) "
        "SELECT id, 1 FROM showdowns");
    db.execute("UPDATE outbox_archive_inputs SET built_changes = NULL");
  }
  db.commit();
}

void ensure_settings_current(Database& db, const std::string& settings_key) {
  const auto stored = db.query_one("SELECT settings_key FROM outbox_archive_settings WHERE id = 1");
  if (stored && stored->text("settings_key") == settings_key) return;
  db.begin_immediate();
  db.execute("UPDATE outbox_archive_inputs SET built_changes = NULL");
  db.execute("INSERT OR REPLACE INTO outbox_archive_settings (id, settings_key) VALUES (1, ?)",
             {settings_key});
  db.commit();
}

namespace {

constexpr const char* SELECT_INPUTS =
    "SELECT s.id, s.archive_showdown_id, s.latest_day, st.showdown_id AS state_id, "
    "st.content_sha256 AS state_content_sha256, st.remote_deleted, "
    "i.changes, i.built_changes, i.input_key, i.buildable, "
    "i.content_sha256 AS built_content_sha256 ";

ShowdownInputs inputs_from_row(const Row& row) {
  ShowdownInputs showdown;
  showdown.id = row.integer("id");
  if (auto* id = std::get_if<std::string>(&row["archive_showdown_id"])) {
    showdown.archive_showdown_id = *id;
  }
  if (auto* day = std::get_if<std::int64_t>(&row["latest_day"])) showdown.latest_day = *day;
  showdown.has_state = !row.is_null("state_id");
  showdown.state_content_sha256 = row.optional_text("state_content_sha256");
  showdown.remote_deleted = row.optional_integer("remote_deleted").value_or(0) == 1;
  showdown.changes = row.optional_integer("changes").value_or(0);
  showdown.built_changes = row.optional_integer("built_changes");
  showdown.built_input_key = row.optional_text("input_key");
  showdown.built_buildable = row.optional_integer("buildable").value_or(0) == 1;
  showdown.built_content_sha256 = row.optional_text("built_content_sha256");
  return showdown;
}

void add_rows(std::vector<ShowdownInputs>& out, const std::vector<Row>& rows) {
  for (const Row& row : rows) out.push_back(inputs_from_row(row));
}

}  // namespace

std::vector<ShowdownInputs> read_showdown_inputs(Database& db) {
  std::vector<ShowdownInputs> showdowns;
  add_rows(showdowns, db.query(std::string(SELECT_INPUTS) +
                               "FROM showdowns s "
                               "LEFT JOIN showdown_sync_state st ON st.showdown_id = s.id "
                               "LEFT JOIN outbox_archive_inputs i ON i.showdown_id = s.id "
                               "ORDER BY s.id"));
  return showdowns;
}

std::vector<ShowdownInputs> read_stale_showdown_inputs(Database& db) {
  std::vector<ShowdownInputs> showdowns;
  add_rows(showdowns,
           db.query(std::string(SELECT_INPUTS) +
                    // The stale rows lead, through their index: without
                    // statistics SQLite would walk every Showdown instead.
                    "FROM outbox_archive_inputs i INDEXED BY outbox_archive_inputs_stale "
                    "CROSS JOIN showdowns s ON s.id = i.showdown_id "
                    "LEFT JOIN showdown_sync_state st ON st.showdown_id = s.id "
                    "WHERE " +
                    STALE_CONDITION + " ORDER BY s.id"));
  return showdowns;
}

std::vector<ShowdownInputs> read_showdown_inputs_from(Database& db, std::int64_t after_id,
                                                      std::size_t limit) {
  std::vector<ShowdownInputs> showdowns;
  const std::string from = std::string(SELECT_INPUTS) +
                           "FROM showdowns s "
                           "LEFT JOIN showdown_sync_state st ON st.showdown_id = s.id "
                           "LEFT JOIN outbox_archive_inputs i ON i.showdown_id = s.id ";
  const auto wanted = static_cast<std::int64_t>(limit);
  add_rows(showdowns, db.query(from + "WHERE s.id > ? ORDER BY s.id LIMIT ?", {after_id, wanted}));
  const auto found = static_cast<std::int64_t>(showdowns.size());
  if (found < wanted) {
    // Round again from the first Showdown, up to where this slice began.
    add_rows(showdowns,
             db.query(from + "WHERE s.id <= ? ORDER BY s.id LIMIT ?", {after_id, wanted - found}));
  }
  return showdowns;
}

std::int64_t current_changes(Database& db, std::int64_t showdown_id) {
  const auto row = db.query_one("SELECT changes FROM outbox_archive_inputs WHERE showdown_id = ?",
                                {showdown_id});
  return row ? row->integer("changes") : 0;
}

void store_skip(Database& db, std::int64_t showdown_id, std::int64_t built_changes) {
  db.execute(
      "INSERT INTO outbox_archive_inputs (showdown_id, changes, built_changes) VALUES (?, 0, ?) "
      "ON CONFLICT (showdown_id) DO UPDATE SET built_changes = excluded.built_changes, "
      "input_key = NULL, buildable = NULL, content_sha256 = NULL",
      {showdown_id, built_changes});
}

std::string settings_input_key(Database& db, const std::filesystem::path& data_dir,
                               const std::optional<std::string>& time_zone) {
  const Json settings =
      Json::object({{"form", INPUT_KEY_FORM},
                    {"archiveSchemaVersion", ARCHIVE_SCHEMA_VERSION},
                    {"recordSchemaVersion", SHOWDOWN_RECORD_SCHEMA_VERSION},
                    {"recorderVersion", optional_text(meta_value(db, "recorder_version"))},
                    {"schemaVersion", optional_text(meta_value(db, "schema_version"))},
                    {"showdownArchiveSchemaVersion",
                     optional_text(meta_value(db, "showdown_archive_schema_version"))},
                    {"dataDir", data_dir.string()},
                    // Timestamps stored without an offset are read as local time.
                    {"timeZone", optional_text(time_zone)}});
  return canonical_json(settings);
}

std::optional<std::string> showdown_input_key(const std::string& settings_key,
                                              const std::filesystem::path& data_dir,
                                              const ShowdownInputs& showdown,
                                              std::chrono::milliseconds settle_time) {
  std::string key = settings_key + "\n" + showdown.archive_showdown_id + "\n";
  // Files of any identifier that can name a folder are identified; that is
  // more than the builder reads (it reads none for a malformed identifier),
  // which costs nothing but a look-up.
  if (names_a_folder(showdown.archive_showdown_id)) {
    // The builder reads day-1 .. day-<latest> (day 1 also before any battle).
    const std::int64_t days = std::max<std::int64_t>(1, showdown.latest_day);
    if (days > MAX_IDENTIFIED_DAYS) return std::nullopt;
    if (!add_file_identities(key, evidence_dir(data_dir, showdown.archive_showdown_id), days,
                             settle_time)) {
      return std::nullopt;
    }
  }
  return sha256_bytes(key);
}

bool cached_result_holds(const ShowdownInputs& showdown, const std::optional<std::string>& key) {
  if (!key || showdown.built_changes != showdown.changes || showdown.built_input_key != key) {
    return false;
  }
  if (!showdown.built_buildable) return true;
  return showdown.has_state && showdown.built_content_sha256 &&
         showdown.state_content_sha256 == showdown.built_content_sha256;
}

void store_build_result(Database& db, std::int64_t showdown_id, std::int64_t built_changes,
                        const std::string& input_key,
                        const std::optional<std::string>& content_sha256) {
  db.execute(
      "INSERT INTO outbox_archive_inputs (showdown_id, changes, built_changes, input_key, "
      "buildable, content_sha256) VALUES (?, 0, ?, ?, ?, ?) ON CONFLICT (showdown_id) DO UPDATE "
      "SET built_changes = excluded.built_changes, input_key = excluded.input_key, "
      "buildable = excluded.buildable, content_sha256 = excluded.content_sha256",
      {showdown_id, built_changes, input_key, std::int64_t{content_sha256 ? 1 : 0},
       content_sha256 ? SqlValue(*content_sha256) : SqlValue(nullptr)});
}

bool failure_follows_from_inputs(const std::string& kind) {
  return kind_is_a(kind, kind::ValueError) || kind_is_a(kind, kind::FileNotFoundError);
}

}  // namespace dl::private_sync
