// What a history adds up to: figures across every Showdown the history index
// holds (or those a query's filters keep), read from the index's per-Showdown,
// per-day and per-unit rows, never from a recap. The Stats page and the
// `stats` command show what `history_stats` returns; `history_stats_json` is
// its one printed form.
//
// Honest numbers: every rate carries its counts; Showdowns in progress and
// those whose result is unknown are counted apart, never as losses; a day
// whose result is unknown is left out of that day's rate and counted as
// such; a figure with fewer than FEW_SHOWDOWNS Showdowns behind it says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "journal/database.h"
#include "journal/history_index.h"

namespace dl {

inline constexpr std::int64_t FEW_SHOWDOWNS = 5;

// `count` of `of`; the rate is nothing when `of` is 0. `few`: fewer than
// FEW_SHOWDOWNS Showdowns behind it.
struct Rate {
  std::int64_t count = 0;
  std::int64_t of = 0;
  bool few = true;
  std::optional<double> rate() const;
};

struct HistoryTotals {
  std::int64_t showdowns = 0;
  std::int64_t finished = 0;  // won, lost or ended without a known result
  std::int64_t won = 0;
  std::int64_t lost = 0;
  std::int64_t in_progress = 0;
  std::int64_t unknown = 0;
  Rate win_rate;  // won of won + lost
  std::optional<double> average_final_day;
  std::optional<std::int64_t> best_final_day;
  std::optional<double> average_wins;  // over the finished Showdowns whose wins are known
  std::int64_t wins_counted = 0;       // how many those are
  std::optional<std::int64_t> best_wins;
  // Won Showdowns in a row, by when they ended (in progress and unknown ones
  // are skipped, neither extending nor breaking a streak).
  std::int64_t current_streak = 0;
  std::int64_t longest_streak = 0;
};

struct DayFigures {
  std::int64_t day = 0;
  std::int64_t reached = 0;  // Showdowns whose final day is this one or later
  // Of those (less the ones that ended on this day with an unknown result),
  // still alive after it: a later day, a win or a run still in progress.
  Rate alive_after;
  std::int64_t ended_unknown = 0;
  Rate battle_win_rate;  // victories of the day's battles with a known result
  std::int64_t battles_unknown = 0;
};

struct TrainerFigures {
  std::string trainer_id;
  std::int64_t showdowns = 0;
  std::int64_t finished = 0;
  std::int64_t won = 0;
  Rate win_rate;
  std::optional<double> average_final_day;  // of the finished ones
};

struct UnitFigures {
  std::string unit_id;
  std::int64_t showdowns = 0;
  std::int64_t battles = 0;
  Rate battle_win_rate;  // on the player's board: battles won with it
  std::optional<double> average_damage_per_battle;
  std::optional<double> average_damage_per_level;
};

struct OpponentUnitFigures {
  std::string unit_id;
  std::int64_t battles = 0;  // battles against it
  Rate battle_win_rate;      // battles won against it
};

struct PeriodFigures {
  std::string start;           // the period's first day, YYYY-MM-DD (of the calendar's time)
  std::int64_t showdowns = 0;  // started in the period
  std::int64_t finished = 0;
  Rate win_rate;
  std::optional<double> average_final_day;  // of the finished ones
};

// Whose weeks and months the figures over time follow: the machine's clock
// read with an offset from UTC, weeks from `first_weekday`. The command keeps
// UTC weeks from Monday; the window gives the player's own.
struct StatsCalendar {
  std::chrono::minutes utc_offset{0};
  std::chrono::weekday first_weekday = std::chrono::Monday;
};

struct HistoryStats {
  HistoryTotals totals;
  std::vector<DayFigures> by_day;  // day 1 up
  std::vector<TrainerFigures> by_trainer;
  std::vector<UnitFigures> by_unit;                // most battles first
  std::vector<OpponentUnitFigures> opponents_met;  // most met first, at most 20
  std::vector<PeriodFigures> weeks;                // the last 52 weeks, oldest first
  PeriodFigures this_week;
  PeriodFigures this_month;
  PeriodFigures all_time;
};

// The figures of the Showdowns the query's search and filters keep (its
// sort, limit and cursor are not used). `now` places this week and month.
HistoryStats history_stats(Database& db, const HistoryQuery& query, SystemTime now = system_now(),
                           const StatsCalendar& calendar = {});

// The printed form: lowerCamelCase members, each rate as
// {"count", "of", "rate" (null when of is 0), "fewerThan5"}.
Json history_stats_json(const HistoryStats& stats);

}  // namespace dl
