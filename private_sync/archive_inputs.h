// What the outbox pass remembers of each Showdown's archive between passes,
// so that a Showdown whose inputs did not change is not rebuilt every 2.0 s.
//
// An archive is a function of: the Showdown's journal rows (its `showdowns`
// row, its events and its battle summaries), the journal's recorder version
// and schema settings, the pre-battle evidence files of its days, and the
// builder itself. The pass keeps, per Showdown, the result of its last build
// (the fingerprint, or "cannot be built") together with what it was built
// from:
// - journal rows: a change counter per Showdown that triggers on those three
//   tables raise on every insert, update and delete, in the writer's own
//   transaction, whichever process writes;
// - everything else: an input key, the digest of the settings, the data
//   directory and the identity of every evidence file the build reads (device,
//   inode, size, modification and change times; a missing file counts too).
// A cached result is used only when the counter and the key are unchanged, so
// a skipped Showdown is one that a full rebuild would find unchanged too.
//
// Finding the Showdowns to build costs no more with a longer history: a
// partial index holds exactly the rows whose counter moved since their last
// build (a Showdown without a kept result counts as moved, and so does one
// whose sync state changed what a build would decide), and a change of the
// settings marks every row as moved. Evidence files are the one input the
// journal does not count; a pass either looks at every Showdown's files (the
// reference form) or at a rotating slice of them (see OutboxPassOptions).
// Files changed within the last seconds are not trusted (their timestamps may
// not yet tell two writes apart), and failures that do not follow from the
// inputs (a locked journal, a file that cannot be opened) are never cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_settle.h"
#include "journal/database.h"

namespace dl::private_sync {

// The cache table and the counting triggers. When any of them was missing,
// every cached result is dropped in the same transaction: changes made while a
// trigger was missing were not counted.
void ensure_archive_input_tracking(Database& db);

// One Showdown as the pass first reads it: identity, sync state and what the
// last build knew.
struct ShowdownInputs {
  std::int64_t id = 0;
  std::string archive_showdown_id;
  std::int64_t latest_day = 0;

  bool has_state = false;
  std::optional<std::string> state_content_sha256;
  bool remote_deleted = false;

  std::int64_t changes = 0;  // the counter now
  std::optional<std::int64_t> built_changes;
  std::optional<std::string> built_input_key;
  bool built_buildable = false;
  std::optional<std::string> built_content_sha256;
};

// Marks every kept result as moved when the settings differ from those the
// results were built under, and remembers the new settings. Writes (and takes
// the write lock) only then.
void ensure_settings_current(Database& db, const std::string& settings_key);

// Every Showdown in ascending id, read in one statement.
std::vector<ShowdownInputs> read_showdown_inputs(Database& db);
// The Showdowns whose counter moved since their last build, in ascending id,
// found through the stale index.
std::vector<ShowdownInputs> read_stale_showdown_inputs(Database& db);
// Up to `limit` Showdowns that follow `after_id`, going round to the first
// Showdown at the end, in that order.
std::vector<ShowdownInputs> read_showdown_inputs_from(Database& db, std::int64_t after_id,
                                                      std::size_t limit);
// The Showdown's counter now (0 when it has no row).
std::int64_t current_changes(Database& db, std::int64_t showdown_id);
// Records that the Showdown was looked at after `built_changes` and needs no
// build (it is deleted on the service); keeps no result. Joins the
// connection's transaction.
void store_skip(Database& db, std::int64_t showdown_id, std::int64_t built_changes);

// Digest of what every archive of this journal depends on besides its own
// rows and files: recorder version and schema settings (journal meta rows and
// the builder's own schema versions), the data directory and the time zone.
std::string settings_input_key(Database& db, const std::filesystem::path& data_dir,
                               const std::optional<std::string>& time_zone);

// The input key of one Showdown, or nothing when its files cannot be
// identified reliably (then it is built every pass and nothing is cached):
// a file that cannot be looked at, or one changed within `settle_time`.
std::optional<std::string> showdown_input_key(
    const std::string& settings_key, const std::filesystem::path& data_dir,
    const ShowdownInputs& showdown, std::chrono::milliseconds settle_time = FILE_SETTLE_TIME);

// True when the cached result stands for a build from these inputs, so that a
// rebuild would give the same result: unbuildable, or the fingerprint that the
// sync state already holds.
bool cached_result_holds(const ShowdownInputs& showdown, const std::optional<std::string>& key);

// Stores the result of a build; `content_sha256` is nothing when the archive
// could not be built. Joins the connection's transaction.
void store_build_result(Database& db, std::int64_t showdown_id, std::int64_t built_changes,
                        const std::string& input_key,
                        const std::optional<std::string>& content_sha256);

// True for failure kinds that follow from the inputs alone (ValueError and its
// kinds, FileNotFoundError), whose "cannot be built" may be cached.
bool failure_follows_from_inputs(const std::string& kind);

}  // namespace dl::private_sync
