// Closing a Showdown from the game's terminal journal, with the account of
// which expected battle days were and were not captured.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "recorder/cli.h"
#include "journal/database.h"
#include "journal/journal.h"

namespace dl {

inline constexpr const char* TERMINAL_SOURCE_LOCAL = "client-observed-local";
inline constexpr const char* TERMINAL_SOURCE_RECOVERY = "client-observed-transient-recovery";

// Matches the newest usable terminal record to a captured Showdown and closes it;
// returns an idle result or the finalization result. Opens and closes the journal.
Json observe_terminal(const CommandLine& args);

// Closes one Showdown with a terminal record; commits. Fails with ValueError
// "Terminal record has no valid final day" before writing anything.
Json finalize_terminal_record(Database& db, const CommandLine& args, const ShowdownRow& showdown,
                              const Json& terminal, const std::string& source_sha,
                              const std::string& source_status = TERMINAL_SOURCE_LOCAL);

// Creates the final day's replay job from the confirmed opponent slate when the
// day's live pre-battle save was never captured; returns whether it did. No commit.
bool ensure_terminal_fallback_job(Database& db, const CommandLine& args, const ShowdownRow& showdown,
                                  std::int64_t day);

// Brings the newest showdown_ended account up to date after a replay. No commit.
void refresh_terminal_completeness(Database& db, std::int64_t showdown_id);

// Terminal recovery: closes the most recently seen Showdown with the record in
// the file given by --terminal-json.
Json recover_terminal(const CommandLine& args);

}  // namespace dl
