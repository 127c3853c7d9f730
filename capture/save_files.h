// Where the game keeps its saves and terminal journals, and how a run of the
// game is identified without ever storing its identifier.
//
//   <userdata>/accounts/<any account folder>/run_save.json       current save
//   <userdata>/accounts/<any account folder>/run_save.bak.json   previous save
//   <userdata>/accounts/<any account folder>/offline_journal.json  finished runs
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure/failure.h"

#include "common/json.h"
#include "journal/journal.h"

namespace dl {

inline constexpr const char* CURRENT_SAVE_NAME = "run_save.json";
inline constexpr const char* BACKUP_SAVE_NAME = "run_save.bak.json";
inline constexpr const char* OFFLINE_JOURNAL_NAME = "offline_journal.json";

// The last day a Showdown is recorded for. Real runs end after a few dozen
// days; a save or terminal record beyond this bound is refused like any
// other invalid day, so that no day number can make a pass's work unbounded.
inline constexpr std::int64_t MAX_DAY = 1000;

// The most recently modified accounts/*/run_save.json (modification time in
// nanoseconds; ties go to the first folder in name order). Fails with
// FileNotFoundError "No run_save.json was found" when there is none, or with
// the platform's FileNotFoundError when a listed file vanishes before it is ranked.
// A candidate whose modification time cannot be read for another reason (a
// link loop, no access) is broken: with `skipped` it is passed over and its
// failure added there, so that one broken account folder does not stop the
// capture of the others; without, its failure is passed on.
std::filesystem::path latest_save(const std::filesystem::path& userdata_dir,
                                  std::vector<Failure>* skipped = nullptr);
// The run_save.bak.json beside a current save.
std::filesystem::path backup_save_path(const std::filesystem::path& current_save);
// The most recently modified accounts/*/offline_journal.json, or nothing.
std::optional<std::filesystem::path> latest_offline_journal(
    const std::filesystem::path& userdata_dir);

// The save's run_id; fails with ValueError "Save has no valid game session
// identifier" unless it is a non-empty string.
std::string require_game_session_id(const Json& save);

}  // namespace dl
