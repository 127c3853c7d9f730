// The window's reads of the journal. Each opens its own short read-only
// connection and closes it before returning, so the window never holds a
// read transaction (or a connection) between refreshes: a reader that stays
// open pins the write-ahead log, which then grows without bound while the
// watch worker writes. None of them ever creates the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/window/status_texts.h"
#include "journal/history_index.h"

namespace dl::desktop {

inline constexpr int LATEST_ROWS_LIMIT = 20;

struct ShowdownListRow {
  std::int64_t id = 0;  // the journal's row id
  ShowdownSummary summary;
};

// The most recently seen Showdowns (every column read, newest last_seen_at
// first, at most `limit`), each with how it ended or stands (terminal result,
// wins and lives); empty when the journal file does not exist. Fails with the
// database's failure when the journal cannot be read.
std::vector<ShowdownListRow> latest_rows(const std::filesystem::path& database,
                                         int limit = LATEST_ROWS_LIMIT);

// A Showdown of the journal's own list as a row of the history's pages: the
// plain list read without the index (a journal it cannot be made in).
HistoryRow history_row_of(const ShowdownSummary& summary, std::int64_t showdown_id = 0);

// The health log's newest replay entry and newest capture entry (a
// Showdown's end counts as a capture that went well), whichever of them is an
// error, the replay's first; nothing when both are fine or there is no journal.
std::optional<HealthProblem> health_problem(const std::filesystem::path& database);

// The number of Showdowns in the journal; 0 without a journal file.
std::int64_t showdown_count(const std::filesystem::path& database);

// Each day's result, wins and lives as the game's own saves told them (the
// round results that carry wins or lives; a replay's carry neither), oldest
// day first, as JSON objects {day, result, wins, lives}: what a Showdown's
// page shows of a day whose replay is missing. Empty without a journal.
Json game_day_results(const std::filesystem::path& database,
                      const std::string& archive_showdown_id);

// The number of battle summaries of one Showdown (a second short connection).
std::int64_t battle_count(const std::filesystem::path& database, std::int64_t showdown_id);

}  // namespace dl::desktop
