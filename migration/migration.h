// The one-time Showdown v2 migration of a data directory: the check, the
// recovery backup, the journal migration in one transaction, the rewriting of
// the JSON files and the report left beside the backup.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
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
  // "sync-reset", where a throw rolls everything back; after the commit
  // "journal-committed", then "content-rewritten", "folders-renamed",
  // "exports-consolidated" (rewrite_json_files) and "report-written".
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

// Called with the mapping rows inside the journal transaction, just before
// its commit; a throw rolls everything back.
using MappingHook = std::function<void(const std::vector<MappingRow>&)>;

// Migrates the journal in one immediate transaction and returns the mapping
// rows in ascending Showdown row order. Any failure rolls everything back.
std::vector<MappingRow> migrate_database(const std::filesystem::path& journal,
                                         const MigrationSeams& seams = {},
                                         const MappingHook& before_commit = {});

// {status "migrated", database, recovery, showdowns, mapping, and the counters}
Json migration_report(const std::filesystem::path& journal, const std::filesystem::path& recovery,
                      const std::vector<MappingRow>& mapping, const JsonFileCounters& counters);

// The whole migration; returns the report, or {status "already-current",
// database} when nothing needed doing (then nothing is written). A migration
// that a kill or power cut stopped after its journal commit is finished first
// (finish_interrupted_migration), whatever the journal says.
Json migrate(const std::filesystem::path& data_dir, const std::filesystem::path& journal,
             const MigrationSeams& seams = {});

// From the journal commit on, a migration keeps "migration-pending.json"
// (the journal's path and the mapping rows) in its recovery folder until its
// report is written. This finds such a folder for `journal`: when the journal
// holds the mapping's identifiers it rewrites the files again with that
// mapping (every pass finishes what a cut-off one left), writes the report
// with `resumedAt` and returns it; when the journal step never committed it
// drops the note, and the migration then runs afresh with a new backup.
// Nothing when no migration of this journal was left half done.
std::optional<Json> finish_interrupted_migration(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& journal,
                                                 const MigrationSeams& seams = {});

// Rewrites the files with `mapping`, writes the report (with `resumedAt` when
// given) and drops the pending note; returns the report.
Json finish_migration(const std::filesystem::path& data_dir, const std::filesystem::path& journal,
                      const std::filesystem::path& recovery, const std::vector<MappingRow>& mapping,
                      const MigrationSeams& seams, const std::optional<std::string>& resumed_at);

}  // namespace dl::migration
