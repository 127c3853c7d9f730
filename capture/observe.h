// The observation pass: read the newest save pair, normalize it, store the
// snapshot when it is new, derive the events the change shows and move the
// day's replay job along. Idempotent: a pass over an unchanged pair adds
// nothing but the Showdown's last_seen_at.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/stable_read.h"
#include "common/file_settle.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"

namespace dl {

// What a pass needs; paths already made absolute.
struct ObserveArgs {
  std::filesystem::path userdata_dir;
  std::filesystem::path data_dir;
  std::filesystem::path database;
  std::int64_t steam_build = 0;
  std::string exe_sha256;
  std::string pack_sha256;
  JournalMeta meta;
  // With the watch loop's memo: how long a save must have stayed unwritten
  // before its file version stands for the bytes read from it.
  std::chrono::milliseconds save_settle_time = FILE_SETTLE_TIME;
};

// Reading: the newest current save and the backup beside it, both read stably.
struct SavePair {
  std::filesystem::path current_path;
  std::filesystem::path backup_path;
  Json current;
  Json backup;
  // Broken candidates passed over on the way to the newest save ("save-file-skipped").
  std::vector<Failure> skipped;
};
SavePair read_save_pair(const std::filesystem::path& userdata_dir,
                        const StableReadWait& wait = sleep_wait);

// Preparing: the checks that run before the journal is opened (session,
// day and save sequence, stage), and the normalized snapshot with its digest.
struct PreparedObservation {
  std::string fingerprint;
  std::int64_t day = 0;
  std::int64_t save_seq = 0;
  std::string stage;
  Json snapshot;
  std::string snapshot_json;  // canonical JSON of the snapshot
  std::string snapshot_sha256;
  // At stage "pre-battle-ready" with a pending opponent: the input digest of
  // the day's pre-battle evidence made from the current save.
  std::optional<std::string> prebattle_input_sha256;
};
PreparedObservation prepare_observation(const SavePair& pair);

// What the watch loop keeps of its last pass: the save pair's bytes and what
// they were made into, so that a pass over unchanged saves does not parse,
// normalize and digest them again. A save is read (twice, as every stable
// read does) unless it is the very file version read last time: settled, and
// with the same identity (see common/file_settle.h). Everything the pass
// derives in the journal is derived anew on every pass, as without it.
struct ObservationMemo {
  struct SaveFile {
    std::string bytes;
    // The version the bytes were read from, when it had settled before the read.
    std::optional<platform::FileIdentity> identity;
  };
  SavePair pair;
  SaveFile current;
  SaveFile backup;
  std::optional<PreparedObservation> prepared;
  // The last pass over these bytes wrote nothing but the Showdown's sighting.
  bool only_sighting = false;
};

// Recording: the Showdown, the snapshot, evidence, events and the day's replay
// job, committed once at the end. The journal is opened for the pass and
// closed after it, or, with `kept`, taken from the kept connection and left
// open (a failure leaves it to the owner to close).
// With `only_sighting`, tells whether the pass wrote nothing but the
// Showdown's sighting (`last_seen_at`).
Json record_observation(const ObserveArgs& args, const SavePair& pair,
                        const PreparedObservation& prepared, KeptJournal* kept = nullptr,
                        bool* only_sighting = nullptr);

// The watch loop's pass in its two halves. Reading: the save pair into the
// memo, prepared (parsed only when its bytes changed); returns whether they
// changed since the memo's last read. A failure empties the memo. Recording:
// what the memo holds, as record_observation does, given the reading's answer.
bool read_observation(const ObserveArgs& args, const StableReadWait& wait, ObservationMemo& memo);
Json record_read_observation(const ObserveArgs& args, ObservationMemo& memo, bool changed,
                             KeptJournal* kept);

// One whole pass; returns the observation result. With `memo`, the pair is
// taken from the memo when its bytes did not change, and the memo keeps this
// pass's pair.
Json observe(const ObserveArgs& args, const StableReadWait& wait = sleep_wait,
             KeptJournal* kept = nullptr, ObservationMemo* memo = nullptr);

void record_progress_events(Database& db, const ShowdownRow& showdown, const Json& current,
                            const Json& backup, std::int64_t day, std::int64_t save_seq);

// The day of every waiting replay job this call made ready because a later
// day is now visible, ascending (a day with two released jobs appears twice).
std::vector<std::int64_t> recover_advanced_day_jobs(Database& db, const ShowdownRow& showdown,
                                                    const Json& current, std::int64_t current_day);

// {"<name>": {"before": ..., "after": ...}} for every member whose values
// differ, names ascending; a missing member counts as null.
Json changed_fields(const Json& before, const Json& after);

}  // namespace dl
