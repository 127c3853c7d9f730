// The one-time Showdown v2 migration of a data directory: the check, the
// recovery backup, the journal migration in one transaction, the rewriting of
// the JSON files and the report left beside the backup.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "journal/database.h"
#include "migration/json_files.h"
#include "migration/mapping.h"

namespace dl::migration {

// Points where a test may step into a migration. Production callers leave
// every member empty.
struct MigrationSeams {
  // Source of the recovery folder's stamp; utc_stamp when empty.
  std::function<std::string()> stamp;
  // Source of new identifiers; new_archive_showdown_id when empty.
  std::function<std::string()> new_id;
  // Called after each named step: in the backup after "journal-copied"; inside
  // the journal transaction after "renamed", "identifiers-replaced" and
  // "sync-reset", where a throw rolls everything back.
  std::function<void(std::string_view step)> after_step;
};

// True when the journal exists and still has the old identity columns or
// meta values other than schema "3" and archive schema "2". A journal file of
// 0 bytes, or one without a showdowns table (its making was cut off), counts
// as no journal. Opens the journal read-only; fails with the
// database's error.
bool needs_migration(const std::filesystem::path& journal);

// Makes recovery/showdown-v2-<stamp> with a consistent copy of the journal,
// copies of evidence/, replays/ and exports/, and backup-manifest.json.
// When that folder exists already (a backup of the same second), the first
// free "showdown-v2-<stamp>-<n>" (n from 2) is made instead; an earlier backup
// is never written into.
std::filesystem::path backup_data(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& journal,
                                  const MigrationSeams& seams = {});

// "showdown-" and a new UUID not in `used` (which gains it); fails with
// RuntimeError after 8 candidates that were all in use.
std::string allocate_showdown_id(std::set<std::string>& used,
                                 const std::function<std::string()>& new_id = {});

// Migrates the journal in one immediate transaction and returns the mapping
// rows in ascending Showdown row order. Any failure rolls everything back.
std::vector<MappingRow> migrate_database(const std::filesystem::path& journal,
                                         const MigrationSeams& seams = {});

// {status "migrated", database, recovery, showdowns, mapping, and the counters}
Json migration_report(const std::filesystem::path& journal, const std::filesystem::path& recovery,
                      const std::vector<MappingRow>& mapping, const JsonFileCounters& counters);

// The whole migration; returns the report, or {status "already-current",
// database} when nothing needed doing (then nothing is written).
Json migrate(const std::filesystem::path& data_dir, const std::filesystem::path& journal,
             const MigrationSeams& seams = {});

}  // namespace dl::migration
