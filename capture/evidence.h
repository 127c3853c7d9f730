// Evidence files: the exact inputs of every battle (pre-battle evidence), the
// newest sanitized save of every day (latest-player evidence), the game's
// opponent slate as first seen, and the terminal record of an ended Showdown.
// They live in <data dir>/evidence/<archive_showdown_id>/.
//
// Nothing here commits: events and replay job rows join the caller's
// transaction, while files are written at once (atomically, through ".tmp").
// Pre-battle, slate and terminal evidence are written once and never rewritten;
// latest-player evidence is rewritten every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "journal/journal.h"

namespace dl {

inline constexpr int PREBATTLE_EVIDENCE_SCHEMA_VERSION = 2;
inline constexpr int LATEST_PLAYER_EVIDENCE_SCHEMA_VERSION = 1;
inline constexpr int SLATE_EVIDENCE_SCHEMA_VERSION = 1;
inline constexpr int TERMINAL_EVIDENCE_SCHEMA_VERSION = 1;
inline constexpr const char* SOURCE_STATUS_LOCAL = "client-observed-local";

// (input digest or terminal digest, evidence file path)
using DigestAndPath = std::pair<std::string, std::filesystem::path>;

// The evidence places of a Showdown row (see journal/data_layout.h).
inline std::filesystem::path evidence_dir(const std::filesystem::path& data_dir,
                                          const ShowdownRow& showdown) {
  return evidence_dir(data_dir, showdown.archive_showdown_id);
}
inline std::filesystem::path prebattle_evidence_path(const std::filesystem::path& data_dir,
                                                     const ShowdownRow& showdown,
                                                     std::int64_t day) {
  return prebattle_evidence_path(data_dir, showdown.archive_showdown_id, day);
}
inline std::filesystem::path latest_player_evidence_path(const std::filesystem::path& data_dir,
                                                         const ShowdownRow& showdown,
                                                         std::int64_t day) {
  return latest_player_evidence_path(data_dir, showdown.archive_showdown_id, day);
}

// Removes the temporary files ("<name>.tmp") that a write cut short by a
// crash or a kill left in the evidence folders, once they are older than
// `min_age` (a write in progress in another process is left alone). Returns
// how many were removed; one that cannot be removed stays for the next start.
std::size_t remove_stale_evidence_temporaries(
    const std::filesystem::path& data_dir, std::chrono::seconds min_age = std::chrono::seconds(60));

// The player side of an evidence file: a sanitized copy of the save with
// `pending_battle_opponent` emptied (kept in place, or appended) and
// `prefetched_slate` removed.
Json player_data(const Json& save);

// Writes day-<N>-prebattle.json unless it exists; returns the input digest
// (over playerData and opponentData) and the path either way. Fails with
// ValueError "Pre-battle evidence has no opponent" before writing anything
// when the opponent is not a non-empty object.
DigestAndPath preserve_prebattle_evidence(
    const std::filesystem::path& data_dir, const ShowdownRow& showdown, std::int64_t day,
    const Json& player_source, const Json& opponent, const std::string& capture_method,
    const std::string& opponent_provenance,
    const std::optional<std::string>& known_input_sha256 = {});

// The input digest of pre-battle evidence: the canonical digest of the
// sanitized player data and opponent, which is what a replay depends on.
std::string prebattle_input_sha256(const Json& player_source, const Json& opponent);

// Rewrites day-<N>-latest-player.json from the current save; returns its path.
std::filesystem::path preserve_latest_player_evidence(const std::filesystem::path& data_dir,
                                                      const ShowdownRow& showdown, std::int64_t day,
                                                      const Json& current);

// Preserves the save's prefetched opponent slate (file written once, event
// recorded every time); nothing when the save has no usable slate.
std::optional<std::filesystem::path> preserve_prefetched_slate(
    Database& db, const std::filesystem::path& data_dir, const ShowdownRow& showdown,
    const Json& current);

// Compares a day's live opponent with the preserved slate entry of that day and
// records the outcome; "confirmed-by-live-opponent", "mismatch", or nothing
// when there is no slate evidence or no entry for the day.
std::optional<std::string> verify_live_opponent_against_slate(Database& db,
                                                              const std::filesystem::path& data_dir,
                                                              const ShowdownRow& showdown,
                                                              std::int64_t day,
                                                              const Json& opponent);

// The payload of a pre_battle_board event; boards are computed player first,
// so a bad player team fails before a bad opponent team.
Json pre_battle_board_payload(const Json& player_source, const Json& opponent,
                              const std::string& capture_method,
                              const std::string& opponent_provenance);

// Inserts a replay job unless (Showdown, day, input digest) exists; returns
// whether a row was inserted. Never commits.
bool insert_replay_job(Database& db, std::int64_t showdown_id, std::int64_t day,
                       const std::string& input_sha256, const std::string& status,
                       const std::filesystem::path& evidence_path);

// From a save holding a pending opponent: the live opponent check, pre-battle
// evidence, the pre_battle_board event and a "waiting-for-post-battle" job.
// Fails with ValueError "Pre-battle source has no opponent" first when the
// save holds none.
// `known_input_sha256`, when given, is prebattle_input_sha256 of the source
// and its opponent, already computed by the caller.
DigestAndPath ensure_prebattle_job(Database& db, const std::filesystem::path& data_dir,
                                   const ShowdownRow& showdown, std::int64_t day,
                                   const Json& source, const std::string& capture_method,
                                   const std::optional<std::string>& known_input_sha256 = {});

// Writes showdown-terminal.json unless it exists; returns the terminal digest
// (canonical digest of the terminal record) and the path either way.
DigestAndPath preserve_terminal_evidence(const std::filesystem::path& data_dir,
                                         const ShowdownRow& showdown, const Json& terminal,
                                         const std::string& source_sha256,
                                         const std::string& source_status = SOURCE_STATUS_LOCAL);

}  // namespace dl
