// Closing a Showdown from the game's terminal journal, with the account of
// which expected battle days were and were not captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/file_settle.h"
#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"
#include "platform/platform.h"

namespace dl {

inline constexpr const char* TERMINAL_SOURCE_LOCAL = "client-observed-local";
inline constexpr const char* TERMINAL_SOURCE_RECOVERY = "client-observed-transient-recovery";

// What the terminal pass needs; paths absolute.
struct TerminalArgs {
  std::filesystem::path userdata_dir;
  std::filesystem::path data_dir;
  std::filesystem::path database;
  JournalMeta meta;
};

// Matches the newest usable terminal record to a captured Showdown and closes it;
// returns an idle result or the finalization result. Opens and closes the journal,
// or, with `kept`, uses the kept connection and leaves it open.
// Older records of the journal close their Showdowns too while these are still
// "capturing" (see close_ended_showdowns).
Json observe_terminal(const TerminalArgs& args, KeptJournal* kept = nullptr);

// The terminal pass in full: the newest record that matches a captured
// Showdown closes it (again), and every older record closes its Showdown when
// that one is still "capturing", since its run has ended. Returns the
// finalization results, newest first, or one idle result. When a closing
// fails (its work undone), the others still run and the first failure is
// passed on afterwards.
//
// With `running_showdown` (the Archive Showdown ID of the run whose save pair
// is present), only Showdowns still "capturing" other than that one are
// closed: a run that ended while nobody watched, with the next run already
// started. Nothing closed before is touched again, so the running Showdown
// stays the most recently seen one.
std::vector<Json> close_ended_showdowns(const TerminalArgs& args, KeptJournal* kept = nullptr,
                                        const std::string* running_showdown = nullptr);

// What the watch loop's last terminal pass looked at: the terminal journal
// file as it stood (settled, so that a rewrite within its timestamps' step
// cannot hide) and the journal as other processes had left it. While both
// stay, a pass finds what the last one found and closes nothing new, so it is
// left out: a journal of thousands of finished runs is not read four times a
// second between runs.
struct TerminalMemo {
  bool valid = false;
  std::filesystem::path file;
  platform::FileIdentity identity;
  std::pair<std::uint64_t, std::int64_t> journal_mark;
};

// The terminal pass of the watch loop: close_ended_showdowns on the kept
// connection, or the idle result "terminal-journal-unchanged" while `memo`
// says nothing changed since the last pass that ran.
std::vector<Json> close_ended_showdowns_remembered(
    const TerminalArgs& args, KeptJournal& kept, TerminalMemo& memo,
    std::chrono::milliseconds settle_time = FILE_SETTLE_TIME);

// Closes one Showdown with a terminal record; commits. Fails with ValueError
// "Terminal record has no valid final day" before writing anything.
Json finalize_terminal_record(Database& db, const TerminalArgs& args, const ShowdownRow& showdown,
                              const Json& terminal, const std::string& source_sha,
                              const std::string& source_status = TERMINAL_SOURCE_LOCAL);

// Creates the final day's replay job from the confirmed opponent slate when the
// day's live pre-battle save was never captured; returns whether it did. No commit.
bool ensure_terminal_fallback_job(Database& db, const TerminalArgs& args,
                                  const ShowdownRow& showdown, std::int64_t day);

// Terminal recovery: closes the most recently seen Showdown with the record in
// the given file (absolute).
Json recover_terminal(const TerminalArgs& args, const std::filesystem::path& terminal_json);

}  // namespace dl
