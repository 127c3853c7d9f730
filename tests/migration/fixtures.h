// Data directories in the form earlier builds left them: a journal with the
// old identity columns and meta values, evidence, replay and export files
// under old identifiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/database.h"

namespace dl::test {

// Identifiers the old builds wrote, one per kind the migration must handle.
inline const std::string SHORT_ID = "showdown-0123456789abcdef";
inline const std::string UPPER_ID = "showdown-1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
inline const std::string FULL_ID = "showdown-6f1c3a5e-8b2d-4c7e-9a10-2b3c4d5e6f70";
inline const std::string DIGEST_1 = std::string(64, 'a');
inline const std::string DIGEST_2 = std::string(64, 'b');
inline const std::string DIGEST_3 = std::string(64, 'c');

struct OldShowdown {
  std::string identifier;
  std::string digest;
};

// Creates a journal of the old form with plain SQL: `showdowns` with
// `showdown_key` and `public_showdown_id` (no scheme column), meta rows
// schema_version "2" and showdown_archive_schema_version "1", and the sync
// tables with queued work. When `old_columns` is false the showdowns table
// has the current column names and only the meta rows are old.
void create_old_journal(const std::filesystem::path& journal,
                        const std::vector<OldShowdown>& showdowns, bool old_columns = true);

// The standard three Showdowns (SHORT_ID, UPPER_ID, FULL_ID) with events and
// replay jobs whose keys and paths name their own identifier, one event of
// FULL_ID whose key mentions SHORT_ID, two outbox rows and two sync state rows.
void create_standard_old_journal(const std::filesystem::path& journal,
                                 const std::filesystem::path& data_dir);

// Everything in a journal as text: the schema of every table and every row
// of every table in row order. Equal dumps mean equal journals.
std::string dump_journal(const std::filesystem::path& journal);

// Every file under `root` (relative generic path -> bytes), SQLite's -wal and
// -shm side files left out.
std::map<std::string, std::string> snapshot_files(const std::filesystem::path& root);

// Writes a JSON file as indented text followed by a line break.
void write_json(const std::filesystem::path& path, const Json& value);

// The recovery folders under <data_dir>/recovery.
std::vector<std::filesystem::path> recovery_folders(const std::filesystem::path& data_dir);

// One column of a query as texts.
std::vector<std::string> texts(Database& db, const std::string& sql);

}  // namespace dl::test
