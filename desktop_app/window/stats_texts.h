// What the Stats page says, without the toolkit: the one-line summary, what
// was counted, every card's figures, tables and charts, from the HistoryStats
// that history_stats computes (the very figures the `stats` command prints).
//
// Honest numbers, as the page shows them: each rate with its counts
// ("43% · 860 of 2,000"); a rate is never rounded to 0% or 100% unless it is
// one; a figure with fewer than FEW_SHOWDOWNS Showdowns behind it carries the
// mark FEW_MARK and says so in words; Showdowns in progress and those whose
// result is unknown are counted apart and said apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/window/chart_view.h"
#include "desktop_app/window/status_texts.h"
#include "journal/history_index.h"
#include "journal/history_stats.h"

namespace dl::desktop {

inline constexpr const char* STATS_BUTTON_TEXT = "STATS";
inline constexpr const char* STATS_EYEBROW = "Your history";
inline constexpr const char* STATS_TITLE = "Stats";
// Beside a figure with fewer than 5 Showdowns behind it, and its legend.
inline constexpr const char* FEW_MARK = "*";
inline constexpr const char* FEW_LEGEND = "* fewer than 5 Showdowns behind it";
inline constexpr const char* FEW_WORDS = "fewer than 5 Showdowns behind it";

// "43%": the share in whole percent; 0% and 100% only when it is exactly
// that. Nothing when nothing was counted.
std::optional<std::string> percent_text(const Rate& rate);
// "43% · 860 of 2,000", "67% · 2 of 3 *"; "none counted" when `of` is 0.
std::string rate_text(const Rate& rate);
// The same for a screen reader: "43%, 860 of 2,000", "67%, 2 of 3, fewer than
// 5 Showdowns behind it", "none counted".
std::string rate_words(const Rate& rate);
// One decimal, the whole part grouped: "12.4", "1,240.5"; "–" for nothing.
std::string decimal_text(const std::optional<double>& value);

// Over the list and at the page's top: "2,000 Showdowns · 43% won · best 19
// wins · average final day 12.4" (the parts without a figure left out; a
// win rate of fewer than 5 Showdowns says so).
std::string stats_summary(const HistoryTotals& totals);
// The summary over the list, which follows its filters but not its search,
// and says so while one is set.
std::string stats_list_summary(const HistoryTotals& totals, bool searched);
// "Counted: 1,994 finished Showdowns, 6 in progress", naming those whose
// result is unknown when there are any, and those left out of the win rate.
std::string stats_counted(const HistoryTotals& totals);

// A figure of the Totals card.
struct StatsFigure {
  std::string label;  // "Win rate"
  std::string value;  // "43% · 860 of 2,000"
  std::string words;  // "Win rate: 43%, 860 of 2,000"
  bool few = false;
};

// A table of a card: its columns (the first takes the spare width), its rows
// as drawn and each row in words.
struct StatsTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row_words;
  std::vector<bool> few;   // per row: one of its figures has few Showdowns behind it
  std::string empty_text;  // shown when there are no rows
  bool any_few() const;
};

// Units and opponents listed on the page, at most.
inline constexpr std::size_t STATS_UNITS_LISTED = 12;
inline constexpr std::size_t STATS_OPPONENTS_LISTED = 10;

struct StatsPageView {
  std::string scope;    // what the figures follow: "All time · any trainer · any result"
  std::string summary;  // stats_summary
  std::string counted;  // stats_counted
  std::vector<StatsFigure> totals;
  ChartView by_day_chart;  // share alive after each day, battle win rate on it
  StatsTable by_day;
  StatsTable by_trainer;
  StatsTable by_unit;    // the player's board, most battles first
  StatsTable opponents;  // opponents' units met most often
  ChartView weekly_win_rate;
  ChartView weekly_final_day;
  StatsTable periods;  // this week, this month, all time
  // Set while the figures are being read, or when they could not be.
  std::string problem;
  bool read = false;  // the figures above are filled
};

// What the figures follow, from the list's filters: "All time · any trainer ·
// any result", "This week · Trainer Wren · Won"; a search set in the list is
// said not to be counted.
std::string stats_scope(HistoryPeriod period, const std::optional<std::string>& trainer_id,
                        std::optional<HistoryResult> result, bool searched);

// While the history index is still being built, the page says that its
// figures count what is indexed so far: "Indexing your history… 1,240 of
// 10,000: the figures count the Showdowns indexed so far"; empty once it is whole.
std::string stats_partial_line(const HistoryIndexState& state);

// The page of the figures, under the scope the list's filters give.
StatsPageView stats_page_view(const HistoryStats& stats, const std::string& scope);
// The page while its figures are read (nothing counted yet).
StatsPageView stats_page_reading(const std::string& scope);

// "May 4" for a week that starts on "2026-05-04".
std::string week_label(const std::string& date);

}  // namespace dl::desktop
