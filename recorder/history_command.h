// The `history` command: one page of the whole history, searched, filtered
// and sorted by the same query the window's My Showdowns list uses, for
// scripts and players who keep their own sheets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "failure/failure.h"
#include "journal/database.h"
#include "journal/history_index.h"

namespace dl {

// The command's options as given on the command line (nothing: not given).
struct HistoryOptionTexts {
  std::optional<std::string> search;
  std::optional<std::string> result;  // "won", "lost", "in-progress", "unknown"
  std::optional<std::string> since;   // YYYY-MM-DD (a UTC day) or a UTC timestamp
  std::optional<std::string> until;   // the same; a day counts whole
  std::optional<std::string> trainer;
  std::optional<std::string> sort;  // "newest", "oldest", "wins", "days"
  std::optional<std::int64_t> limit;
  std::optional<std::string> after;
};

// The query the options ask for; a value out of its choices or range fails
// with cli::UsageError (a malformed command line).
HistoryQuery history_query(const HistoryOptionTexts& options);

// The start of the period `--since` names, or the end of the one `--until`
// names (exclusive), as a UTC text: a date is a whole UTC day. Nothing when
// the text is neither a date nor a UTC timestamp.
std::optional<std::string> history_since_bound(const std::string& text);
std::optional<std::string> history_until_bound(const std::string& text);

// The journal's connection with its history index made (when missing) and
// brought up to date, for the commands that read it. The journal must exist:
// it is never created here. Fails as opening or catching up fails.
Database open_current_history(const std::filesystem::path& database);

// Brings the journal's history index up to date (made when missing) and
// returns the page as the command prints it: `total`, `matching`, `rows`,
// `next`. The journal must exist: it is never created here. A cursor the
// query refuses fails with cli::UsageError; a journal that cannot be opened
// or read fails with RuntimeError naming the file.
Json history_command(const std::filesystem::path& database, const HistoryQuery& query);

// The failure that says the journal could not be read, naming the file.
Failure unreadable_journal(const std::filesystem::path& database, const std::exception& error);

// One page as printed.
Json history_page_json(const HistoryPage& page);

}  // namespace dl
