// The history index: one row per Showdown with what a list of a long history
// shows and filters on (when it started and ended, how it ended, wins and
// lives, trainer, final team, capture account, build, days replayed), one row
// per day (its result, wins and lives after it, whether it was replayed) and
// one row per unit met on either board (battles with it and their results,
// its levels and the damage it dealt in the replays), so that figures across
// the whole history never read a recap again. It is derived from the journal
// alone and can be
// thrown away at any time (drop_history_index): it is built again from the
// journal.
//
// Where it lives: tables of the journal itself, beside the Parts' tables,
// none of which it changes. Triggers on `showdowns`, `events`, `snapshots`
// and `battle_summaries` raise a Showdown's change counter in the very
// transaction that changes its facts, whichever process makes it (the watch
// worker, a replay worker, `finalize`, the migration); the catch-up rebuilds
// only the Showdowns whose counter moved and records the counter it built in
// the same transaction as the rows, so the index is never taken for newer
// than it is. Unchanged history costs nothing but the triggers' one write.
//
// A missing index, a missing trigger or an index of another form
// (HISTORY_INDEX_FORM) is made anew: every Showdown is marked, and the
// catch-up then builds them newest first, in slices (a short read of one
// Showdown's rows with no lock held, then a write transaction of at most
// `write_slice`), so that recording goes on meanwhile and the index can be
// read (partly built) at any time.
//
// Threads: the functions take the connection they work on and keep nothing
// between calls; any number of processes may catch up at once (each Showdown
// is written only when its counter is still the one its facts were read at).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "journal/database.h"

namespace dl {

// Bump when what the index holds or how it is derived changes: an index of
// another form is rebuilt.
inline constexpr std::int64_t HISTORY_INDEX_FORM = 1;

// How a Showdown ended, in words: the terminal record's outcome; a Showdown
// that no terminal record closed is in progress; an ended one whose outcome
// the game did not name is unknown. Never guessed from the last battle.
enum class HistoryResult { won, lost, in_progress, unknown };
// "won", "lost", "in-progress", "unknown" (stored, printed and parsed so).
std::string_view history_result_text(HistoryResult result);
std::optional<HistoryResult> parse_history_result(std::string_view text);

struct TeamUnit {
  std::string unit_id;  // the game's species id
  std::optional<std::int64_t> level;
};

struct HistoryRow {
  std::int64_t showdown_id = 0;  // the journal's row id
  std::string archive_showdown_id;
  std::string first_seen_at;            // UTC text, as stored
  std::string last_seen_at;             // UTC text, as stored
  std::optional<std::string> ended_at;  // when the terminal record was stored
  std::string status;                   // the journal's status
  std::int64_t days = 0;                // the latest (final) day
  HistoryResult result = HistoryResult::in_progress;
  std::optional<std::int64_t> wins;  // at the end, or after the latest battle seen
  std::optional<std::int64_t> lives;
  std::optional<std::string> trainer_id;
  std::vector<TeamUnit> final_team;  // the terminal record's, else the latest board seen
  std::optional<std::string> capture_completeness;  // "complete"/"partial" once ended
  std::int64_t steam_build = 0;
  std::int64_t days_replayed = 0;  // battle summaries stored
};

enum class HistorySort { newest, oldest, wins, days };
std::string_view history_sort_text(HistorySort sort);  // "newest", "oldest", "wins", "days"
std::optional<HistorySort> parse_history_sort(std::string_view text);

inline constexpr int HISTORY_PAGE_SIZE = 20;
inline constexpr int HISTORY_PAGE_LIMIT = 1000;

// What to list. An empty search and no filter, sorted newest, is the plain
// list of the most recently seen Showdowns.
struct HistoryQuery {
  // Matches the whole archive id or its last 12 characters, a trainer id, or
  // a unit (its id or its name as shown), without regard to case.
  std::string search;
  std::optional<HistoryResult> result;
  // Started (first seen) at or after `since` and before `until`: UTC texts.
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> trainer_id;
  HistorySort sort = HistorySort::newest;
  int limit = HISTORY_PAGE_SIZE;  // 1 to HISTORY_PAGE_LIMIT
  // The `next` of the page before; pages follow one another by key, never by
  // position, so a Showdown recorded meanwhile does not shift them.
  std::optional<std::string> after;

  // A search or any filter is set.
  bool narrowed() const;
};

struct HistoryPage {
  std::int64_t total = 0;     // Showdowns in the index
  std::int64_t matching = 0;  // of them, those the query matches
  std::vector<HistoryRow> rows;
  std::optional<std::string> next;  // the cursor of the following page; none at the end
};

// How far the index is built: Showdowns the index holds, of all. A Showdown
// the index holds may be a change or two behind (a Showdown being played
// changes four times a second); the next catch-up brings it in, and the
// plain list never waits for it. Not current: the index is being built.
struct HistoryIndexState {
  std::int64_t indexed = 0;
  std::int64_t total = 0;
  bool current() const { return indexed >= total; }
};

struct HistoryCatchUp {
  // A write transaction ends after the Showdown that passes this: well inside
  // the 50 ms that any one hold of the journal's write lock may last, with room
  // for the commit itself.
  std::chrono::milliseconds write_slice{25};
  // Showdowns read before each write transaction.
  std::size_t batch = 64;
  // Stop after this many Showdowns were built (nothing: until current).
  std::optional<std::int64_t> most;
  // A catch-up asked to stop ends after the Showdown in hand.
  std::stop_token stop;
};

// Creates the index (tables, triggers) when it is missing, incomplete or of
// another form, marking every Showdown to be built; otherwise writes nothing.
// Needs a connection that may write and a journal with the Parts' tables.
void ensure_history_index(Database& db);

// Builds the Showdowns whose facts changed since they were last built (after
// ensure_history_index); returns the state reached.
HistoryIndexState catch_up_history_index(Database& db, const HistoryCatchUp& options = {});

// The state, read only (an index not made yet: nothing indexed).
HistoryIndexState history_index_state(Database& db);

// One page of the query, read only, from what is indexed. A cursor that is
// not one this query gave fails with ValueError "Invalid history cursor".
// Sorted newest, the Showdowns seen ahead of `now` (a clock that was set
// forward) come after all others, as in the journal's list of the latest.
HistoryPage query_history(Database& db, const HistoryQuery& query, SystemTime now = system_now());

// The trainers of the indexed Showdowns, in order, for a filter.
std::vector<std::string> history_trainers(Database& db);

// Removes the index's tables and triggers (it is made anew by the next ensure).
void drop_history_index(Database& db);

// A unit's name as the window shows it: its id, "_" as a blank, each word
// with its first letter in upper case ("emberfox" → "Emberfox").
std::string unit_name(std::string_view unit_id);

}  // namespace dl
