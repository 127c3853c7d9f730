#include "journal/journal.h"

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/sync_state.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace dl {
namespace {

constexpr const char* SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS recorder_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS showdowns (
  id INTEGER PRIMARY KEY,
  source_fingerprint_scheme TEXT NOT NULL,
  source_fingerprint_digest TEXT NOT NULL UNIQUE,
  archive_showdown_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  latest_day INTEGER NOT NULL,
  source_steam_build INTEGER NOT NULL,
  source_exe_sha256 TEXT NOT NULL,
  source_pack_sha256 TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY,
  showdown_id INTEGER NOT NULL REFERENCES showdowns(id),
  captured_at TEXT NOT NULL,
  save_seq INTEGER NOT NULL,
  day INTEGER NOT NULL,
  stage TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  UNIQUE(showdown_id, content_sha256)
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  showdown_id INTEGER NOT NULL REFERENCES showdowns(id),
  event_key TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL,
  day INTEGER,
  source_kind TEXT NOT NULL,
  confidence TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS replay_jobs (
  id INTEGER PRIMARY KEY,
  showdown_id INTEGER NOT NULL REFERENCES showdowns(id),
  day INTEGER NOT NULL,
  input_sha256 TEXT NOT NULL,
  status TEXT NOT NULL,
  evidence_path TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_error TEXT,
  UNIQUE(showdown_id, day, input_sha256)
);
CREATE TABLE IF NOT EXISTS battle_summaries (
  id INTEGER PRIMARY KEY,
  showdown_id INTEGER NOT NULL REFERENCES showdowns(id),
  day INTEGER NOT NULL,
  recap_sha256 TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(showdown_id, day)
);
CREATE INDEX IF NOT EXISTS events_showdown ON events(showdown_id, id);
CREATE TABLE IF NOT EXISTS health_events (
  id INTEGER PRIMARY KEY,
  recorded_at TEXT NOT NULL,
  severity TEXT NOT NULL,
  code TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS health_events_code ON health_events(code, id);
CREATE INDEX IF NOT EXISTS replay_jobs_status ON replay_jobs(status, created_at, id);
)SQL";

// Timestamps leave out a fraction of zero ("...:05Z" beside "...:05.25Z"), and
// "Z" sorts after ".", so the texts are compared with every fraction written
// out: then text order is time order, to the microsecond.
constexpr const char* SEEN_AT_IN_FULL =
    "(CASE WHEN instr(last_seen_at, '.') > 0 THEN last_seen_at "
    "ELSE replace(last_seen_at, 'Z', '.000000Z') END)";

// The index the latest Showdowns are read through (see
// prepare_journal_connection); it replaces one on the plain text.
std::string seen_index_sql() {
  return std::string("CREATE INDEX IF NOT EXISTS showdowns_seen ON showdowns(") + SEEN_AT_IN_FULL +
         ", id); DROP INDEX IF EXISTS showdowns_last_seen;";
}

bool has_seen_index(Database& db) {
  return db
      .query_one(
          "SELECT 1 AS found FROM sqlite_master WHERE type = 'index' AND name = 'showdowns_seen'")
      .has_value();
}

const std::regex& archive_id_pattern() {
  static const std::regex pattern(
      "^showdown-[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return pattern;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs the statements of a script one by one, so that they join the open transaction.
void run_in_transaction(Database& db, std::string_view script) {
  while (!script.empty()) {
    const std::size_t end = script.find(';');
    const std::string_view statement = script.substr(0, end);
    if (statement.find_first_not_of(" \n\t") != std::string_view::npos) db.execute(statement);
    if (end == std::string_view::npos) break;
    script.remove_prefix(end + 1);
  }
}

void write_meta(Database& db, const JournalMeta& journal_meta) {
  const std::pair<const char*, std::string> meta[] = {
      {"schema_version", std::to_string(journal_meta.schema_version)},
      {"recorder_version", journal_meta.recorder_version},
      {"release_channel", journal_meta.release_channel},
      {"showdown_archive_schema_version",
       std::to_string(journal_meta.showdown_archive_schema_version)},
  };
  // Rows that already hold their value are left alone: an opening that
  // changes nothing writes nothing and takes no write lock.
  std::map<std::string, std::string> stored;
  for (const Row& row : db.query("SELECT key, value FROM recorder_meta")) {
    if (const auto* value = std::get_if<std::string>(&row["value"])) {
      if (const auto* key = std::get_if<std::string>(&row["key"])) stored[*key] = *value;
    }
  }
  for (const auto& [key, value] : meta) {
    const auto found = stored.find(key);
    if (found != stored.end() && found->second == value) continue;
    db.execute("INSERT OR REPLACE INTO recorder_meta(key, value) VALUES (?, ?)",
               {std::string(key), value});
  }
}

// The write-ahead log, kept in the file once set. Setting it takes a lock
// that SQLite does not wait for: processes opening a new journal at once
// would fail with "database is locked", so a busy switch is tried again
// until the journal's busy time-out has passed. A journal already in that
// mode is only looked at.
void use_write_ahead_log(Database& db) {
  const auto mode = db.query_one("PRAGMA journal_mode");
  if (mode && lower(mode->text("journal_mode")) == "wal") return;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(JOURNAL_BUSY_TIMEOUT_MS);
  for (;;) {
    try {
      db.execute_script("PRAGMA journal_mode=WAL;");
      return;
    } catch (const Failure& failure) {
      const bool busy =
          failure.is(kind::SqliteOperationalError) && failure.message() == "database is locked";
      if (!busy || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A new journal is made in one write transaction: every table and the meta
// rows appear together or not at all, so a process killed while making it
// leaves a journal without tables (which the next opening makes again, and the
// migration check counts as no journal), never one with tables but no meta.
// Two processes making it at once are serialized by the transaction; the
// second one's statements find everything in place.
void create_journal(Database& db, const JournalMeta& journal_meta) {
  db.begin_immediate();
  run_in_transaction(db, SCHEMA_SQL);
  run_in_transaction(db, seen_index_sql());
  ensure_sync_schema(db);
  write_meta(db, journal_meta);
  db.commit();
}

}  // namespace

ShowdownRow showdown_from_row(const Row& row) {
  return ShowdownRow{row.integer("id"),
                     row.text("source_fingerprint_scheme"),
                     row.text("source_fingerprint_digest"),
                     row.text("archive_showdown_id"),
                     row.text("status"),
                     row.text("first_seen_at"),
                     row.text("last_seen_at"),
                     row.integer("latest_day"),
                     row.integer("source_steam_build"),
                     row.text("source_exe_sha256"),
                     row.text("source_pack_sha256")};
}

Database connect_database(const std::filesystem::path& path, const JournalMeta& journal_meta) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw platform::failure_for(ec, path.parent_path());
  }
  OpenOptions options;
  options.busy_timeout_ms = JOURNAL_BUSY_TIMEOUT_MS;
  Database db = Database::open(path, options);
  // Any failure from here on closes the connection (the destructor) and passes on unchanged.
  prepare_journal_connection(db, journal_meta);
  return db;
}

void prepare_journal_connection(Database& db, const JournalMeta& journal_meta) {
  use_write_ahead_log(db);
  db.execute_script("PRAGMA foreign_keys=ON;");
  if (table_columns(db, "recorder_meta").empty() && table_columns(db, "showdowns").empty()) {
    create_journal(db, journal_meta);
  }
  db.execute_script(SCHEMA_SQL);
  require_showdown_identity_schema(db);
  // The latest Showdowns (the window's list and cards, the status report) are
  // read from this index, in time that does not grow with the history. Made
  // once the table is known to be this schema's. It replaces an index on the
  // plain text, whose order is not time order.
  const std::vector<std::string> columns = table_columns(db, "showdowns");
  if (std::find(columns.begin(), columns.end(), "last_seen_at") != columns.end() &&
      !has_seen_index(db)) {
    // Under the write lock from the start: processes opening the journal at
    // once wait for each other instead of failing on a stale look.
    db.begin_immediate();
    if (!has_seen_index(db)) run_in_transaction(db, seen_index_sql());
    db.commit();
  }
  ensure_sync_schema(db);
  write_meta(db, journal_meta);
  db.commit();
}

void require_showdown_identity_schema(Database& db) {
  const std::vector<std::string> columns = table_columns(db, "showdowns");
  for (const char* needed :
       {"archive_showdown_id", "source_fingerprint_digest", "source_fingerprint_scheme"}) {
    if (std::find(columns.begin(), columns.end(), needed) == columns.end()) {
      throw Failure(kind::RuntimeError,
                    "Recorder data schema is obsolete; run the one-time Showdown v2 migration");
    }
  }
  // Every preparation of a connection looks; SQLite itself picks out the rows
  // that may fail (each row that fails the checks below is among them), so
  // that a history of thousands is not read into this process each time.
  // Equal character and byte lengths leave no NUL and no multi-byte
  // character for the patterns to miss.
  const std::string hex = "[0-9a-f]";
  const auto repeat = [&hex](int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += hex;
    return text;
  };
  const std::string id_pattern = "showdown-" + repeat(8) + "-" + repeat(4) + "-[1-5]" + repeat(3) +
                                 "-[89ab]" + repeat(3) + "-" + repeat(12);
  const auto rows = db.query(
      "SELECT source_fingerprint_scheme, source_fingerprint_digest, archive_showdown_id "
      "FROM showdowns WHERE source_fingerprint_scheme IS NOT ? "
      "OR typeof(source_fingerprint_digest) <> 'text' OR length(source_fingerprint_digest) <> 64 "
      "OR length(CAST(source_fingerprint_digest AS BLOB)) <> 64 "
      "OR source_fingerprint_digest GLOB '*[^0-9a-f]*' "
      "OR typeof(archive_showdown_id) <> 'text' OR length(archive_showdown_id) <> 45 "
      "OR length(CAST(archive_showdown_id AS BLOB)) <> 45 OR NOT (archive_showdown_id GLOB ?) "
      "ORDER BY id",
      {std::string(FINGERPRINT_SCHEME), id_pattern});
  for (const Row& row : rows) {
    const SqlValue& scheme = row["source_fingerprint_scheme"];
    const SqlValue& digest = row["source_fingerprint_digest"];
    const SqlValue& archive_id = row["archive_showdown_id"];
    const auto* scheme_text = std::get_if<std::string>(&scheme);
    if (!scheme_text || *scheme_text != FINGERPRINT_SCHEME) {
      throw Failure(kind::RuntimeError,
                    "Recorder database has an unsupported source fingerprint scheme");
    }
    const auto* digest_text = std::get_if<std::string>(&digest);
    if (!digest_text || !is_sha256_text(*digest_text)) {
      throw Failure(kind::RuntimeError,
                    "Recorder database has an invalid source fingerprint digest");
    }
    const auto* id_text = std::get_if<std::string>(&archive_id);
    if (!id_text || !is_archive_showdown_id(*id_text)) {
      throw Failure(kind::RuntimeError, "Recorder database has an invalid Archive Showdown ID");
    }
  }
}

namespace {

std::string utc_in_full(SystemTime instant) {
  std::string text = format_utc(instant);
  if (text.find('.') == std::string::npos) text.insert(text.size() - 1, ".000000");
  return text;
}

}  // namespace

std::string seen_cutoff_key(SystemTime now) { return utc_in_full(now + SEEN_AHEAD_ALLOWANCE); }

std::vector<Row> latest_showdown_rows(Database& db, std::int64_t limit, SystemTime now) {
  // Showdowns seen up to a little past now, newest first; after them those
  // seen further ahead (a clock that was set forward), also newest first.
  // Each half walks the index on the same expression backwards.
  const std::string seen = SEEN_AT_IN_FULL;
  const std::string cutoff = seen_cutoff_key(now);
  const std::string order = " ORDER BY " + seen + " DESC, id DESC LIMIT ?";
  std::vector<Row> rows =
      db.query("SELECT * FROM showdowns WHERE " + seen + " <= ?" + order, {cutoff, limit});
  const auto found = static_cast<std::int64_t>(rows.size());
  if (found < limit) {
    for (Row& row : db.query("SELECT * FROM showdowns WHERE " + seen + " > ?" + order,
                             {cutoff, limit - found})) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<Row> latest_showdown_row(Database& db, SystemTime now) {
  std::vector<Row> rows = latest_showdown_rows(db, 1, now);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<ShowdownRow> find_showdown(Database& db, const std::string& fingerprint_digest) {
  auto row = db.query_one(
      "SELECT * FROM showdowns WHERE source_fingerprint_scheme = ? AND source_fingerprint_digest = "
      "?",
      {std::string(FINGERPRINT_SCHEME), fingerprint_digest});
  if (!row) return std::nullopt;
  return showdown_from_row(*row);
}

std::string source_run_fingerprint(const std::string& run_id) {
  return sha256_bytes(std::string(FINGERPRINT_SCHEME) + ":" + run_id);
}

std::string new_archive_showdown_id() {
  unsigned char bytes[16];
  platform::random_bytes(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string id = "showdown-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[bytes[i] >> 4]);
    id.push_back(hex[bytes[i] & 0xF]);
  }
  return id;
}

bool is_archive_showdown_id(const std::string& text) {
  return std::regex_match(text, archive_id_pattern());
}

ShowdownRow ensure_showdown(Database& db, const std::string& fingerprint_digest, std::int64_t day,
                            std::int64_t steam_build, const std::string& exe_sha256,
                            const std::string& pack_sha256, const IdGenerator& new_id) {
  const std::string now = utc_now();
  std::optional<ShowdownRow> existing = find_showdown(db, fingerprint_digest);
  if (!existing) {
    bool settled = false;
    for (int attempt = 0; attempt < 8 && !settled; ++attempt) {
      try {
        db.execute(
            "INSERT INTO showdowns(source_fingerprint_scheme, source_fingerprint_digest, "
            "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, "
            "source_steam_build, source_exe_sha256, source_pack_sha256) "
            "VALUES (?, ?, ?, 'capturing', ?, ?, ?, ?, ?, ?)",
            {std::string(FINGERPRINT_SCHEME), fingerprint_digest, new_id(), now, now, day,
             steam_build, lower(exe_sha256), lower(pack_sha256)});
        settled = true;
      } catch (const Failure& failure) {
        if (!failure.is(kind::SqliteIntegrityError)) throw;
        // Another process may have created the same Showdown meanwhile; else the
        // new ID collided and a fresh one is tried.
        if (find_showdown(db, fingerprint_digest)) settled = true;
      }
    }
    if (!settled)
      throw Failure(kind::RuntimeError, "Unable to allocate a unique Archive Showdown ID");
  } else {
    db.execute(
        "UPDATE showdowns SET last_seen_at = ?, latest_day = MAX(latest_day, ?) WHERE id = ?",
        {now, day, existing->id});
  }
  db.commit();
  return *find_showdown(db, fingerprint_digest);
}

// GCC 12 takes the string alternative of the day's SqlValue for maybe
// uninitialized when it holds an integer or null (a known false positive of
// its flow analysis through std::variant); silenced here, where it shows.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool add_event(Database& db, std::int64_t showdown_id, const std::string& event_key,
               const std::string& event_type, std::optional<std::int64_t> day,
               const std::string& source_kind, const std::string& confidence, const Json& payload) {
  SqlValue day_value = day ? SqlValue(*day) : SqlValue(nullptr);
  return db.execute(
             "INSERT OR IGNORE INTO events(showdown_id, event_key, event_type, day, source_kind, "
             "confidence, observed_at, payload_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {showdown_id, event_key, event_type, day_value, source_kind, confidence, utc_now(),
              canonical_json(payload)}) == 1;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void add_health_event(Database& db, const std::string& severity, const std::string& code,
                      const std::string& detail) {
  db.execute("INSERT INTO health_events(recorded_at, severity, code, detail) VALUES (?, ?, ?, ?)",
             {utc_now(), severity, code, detail});
}

}  // namespace dl
