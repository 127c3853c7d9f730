// The journal: schema, connection opening, Showdown identity, events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"
#include "journal/database.h"

namespace dl {

inline constexpr const char* FINGERPRINT_SCHEME = "duskledger-showdown-recorder-v1";

// The journal and archive forms this build writes (recorder_meta's
// schema_version and showdown_archive_schema_version). A configuration that
// names others is refused, since the migration check would otherwise find
// every journal out of date and migrate it again at each start.
inline constexpr std::int64_t DATA_SCHEMA_VERSION = 3;
inline constexpr std::int64_t SHOWDOWN_ARCHIVE_SCHEMA_VERSION = 2;

// One row of `showdowns`.
struct ShowdownRow {
  std::int64_t id = 0;
  std::string source_fingerprint_scheme;
  std::string source_fingerprint_digest;
  std::string archive_showdown_id;
  std::string status;
  std::string first_seen_at;
  std::string last_seen_at;
  std::int64_t latest_day = 0;
  std::int64_t source_steam_build = 0;
  std::string source_exe_sha256;
  std::string source_pack_sha256;
};
ShowdownRow showdown_from_row(const Row& row);

// The values of the running recorder that every opening of the journal
// records in recorder_meta.
struct JournalMeta {
  std::int64_t schema_version = 0;
  std::string recorder_version;
  std::string release_channel;
  std::int64_t showdown_archive_schema_version = 0;
};

// Opens the journal with the schema in place and the meta rows refreshed
// (10 s busy timeout, WAL, foreign keys on). Creates missing folders and file.
Database connect_database(const std::filesystem::path& path, const JournalMeta& meta);
// What connect_database does on the connection it opened: the PRAGMAs, the
// schema, the identity check, the sync tables and the meta rows (each written
// only when it does not already hold its value), then commit.
void prepare_journal_connection(Database& db, const JournalMeta& meta);

// Fails with RuntimeError when the Showdown identity columns or values are not
// of the current scheme.
void require_showdown_identity_schema(Database& db);

// "showdown-" + a random version 4 UUID in lowercase hyphenated form.
std::string new_archive_showdown_id();
// True when the text is a well-formed Archive Showdown ID.
bool is_archive_showdown_id(const std::string& text);

// SHA-256 hex of "duskledger-showdown-recorder-v1:" followed by the game's
// run identifier: how a Showdown is found again without storing the run id.
std::string source_run_fingerprint(const std::string& run_id);

// The Showdown of a source fingerprint digest, if the journal has one.
std::optional<ShowdownRow> find_showdown(Database& db, const std::string& fingerprint_digest);

// The most recently seen Showdowns first: by last_seen_at, newest first. A
// last_seen_at further ahead of `now` than this was written while the wall
// clock was wrong (moved forward, then back); it never decides which Showdown
// is the latest: such rows come after every other, newest first among them.
inline constexpr std::chrono::minutes SEEN_AHEAD_ALLOWANCE{5};
// The last sighting time, every fraction written out, that still counts as
// seen up to now (`now` plus the allowance); later ones were seen ahead.
std::string seen_cutoff_key(SystemTime now);
// Up to `limit` rows of `showdowns` (every column) in that order.
std::vector<Row> latest_showdown_rows(Database& db, std::int64_t limit,
                                      SystemTime now = system_now());
// The latest Showdown's row, or nothing when the journal holds none.
std::optional<Row> latest_showdown_row(Database& db, SystemTime now = system_now());

using IdGenerator = std::function<std::string()>;
// Finds or creates the Showdown of a source fingerprint digest and commits.
ShowdownRow ensure_showdown(Database& db, const std::string& fingerprint_digest, std::int64_t day,
                            std::int64_t steam_build, const std::string& exe_sha256,
                            const std::string& pack_sha256,
                            const IdGenerator& new_id = new_archive_showdown_id);

// Inserts an event unless its key exists; returns whether a row was inserted.
// Never commits. A null `day` is stored as NULL.
bool add_event(Database& db, std::int64_t showdown_id, const std::string& event_key,
               const std::string& event_type, std::optional<std::int64_t> day,
               const std::string& source_kind, const std::string& confidence, const Json& payload);

// Inserts a health row (never commits).
void add_health_event(Database& db, const std::string& severity, const std::string& code,
                      const std::string& detail);

}  // namespace dl
