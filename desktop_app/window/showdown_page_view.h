// What a Showdown's own page shows, from the Showdown's record as far as it
// has come (build_showdown_so_far): the header, the strip of days, both boards
// of the selected day with each unit's battle figures, the trainers, and the
// wins and lives across the days. Plain values only, so the page is checked
// by tables without a window; the page widget draws them as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/window/status_texts.h"

namespace dl::desktop {

// One battle figure of a unit: its short label, its value, and the bar's
// length as a share of the day's largest value of that figure (0 to 1).
struct FigureBar {
  std::string label;  // "DMG"
  std::string value;  // "1,240"
  double share = 0;
};

// One slot of a board, where the page draws it.
struct SlotView {
  int slot_index = 0;
  int row = 0;     // 0 top, 1 bottom
  int column = 0;  // 0 left .. 2 right, as drawn
  bool empty = true;
  std::string unit;    // "Unit 25"
  std::string detail;  // "Lv 3 · Shiny"
  bool shiny = false;
  bool knocked_out = false;
  std::vector<FigureBar> bars;  // the figures of the day, in one order for every slot
  std::string accessible_name;  // "Your front left: unit 25, level 3, dealt 1,240 damage, ..."
};

struct TrainerView {
  std::string hit_points;  // "HP 30 → 12 of 30"
  double start_share = 0;  // hit points as shares of the maximum
  double end_share = 0;
  std::string statuses;  // "Burn 2 · Shock 1" or "No statuses"
};

// A board's cell as drawn, row-major: row * 3 + column.
constexpr std::size_t cell_index(int row, int column) {
  return static_cast<std::size_t>(row) * 3 + static_cast<std::size_t>(column);
}

struct BoardView {
  std::string caption;  // "YOUR BOARD" / "OPPONENT"
  // Row-major as drawn: cell_index(row, column).
  std::array<SlotView, 6> cells;
  TrainerView trainer;
};

struct DayStripItem {
  std::int64_t day = 0;
  bool recorded = false;  // it has its battle summary
  std::string title;      // "Day 2"
  std::string result;     // "Won", "Lost", "Unknown", "Waiting for its replay"
  std::string tone;       // moss, coral, muted, amber
  std::string standing;   // "Wins 3 → 4 · Lives 5 → 5"; without a replay, the game's
                          // own: "Game: won · Wins 4 · Lives 5"
  std::string accessible_name;
};

// A point of the wins and lives chart: after the day (day 0: before day 1).
struct ChartPoint {
  std::int64_t day = 0;
  std::optional<std::int64_t> wins;
  std::optional<std::int64_t> lives;
};

struct ShowdownPageView {
  std::string archive_showdown_id;
  std::string title;                      // "Showdown 0123456789ab"
  std::vector<std::string> header_lines;  // started/ended, build and mode, completeness
  std::vector<DayStripItem> days;         // day 1 to the latest day
  std::optional<std::int64_t> selected_day;
  // The selected day's boards; nothing when it waits for its replay.
  std::optional<BoardView> player;
  std::optional<BoardView> opponent;
  std::string waiting_text;  // what the board area says without boards
  std::vector<ChartPoint> chart;
  std::string chart_name;  // the chart in words, for screen readers
  // Set while the record is being read, or when it could not be read ("kind: message").
  std::string problem;
};

// The window's own member beside the record it reads (not the record's): the
// game's own result, wins and lives of each day ({day, result, wins, lives}),
// shown for the days whose replay is missing (game_day_results).
inline constexpr const char* GAME_DAYS_MEMBER = "gameDays";

// The day a page opens on: the latest day with its battle summary, else day 1
// (nothing for a Showdown without days).
std::optional<std::int64_t> first_page_day(const Json& record);

// The page for `record` with `day` selected (a day outside the Showdown
// selects nothing). Times are shown in the player's local time.
ShowdownPageView showdown_page_view(const Json& record, std::optional<std::int64_t> day,
                                    const LocalTimeText& local_time);

// Where a slot is drawn for a side ("player", "opponent"): the orientation of
// the game's screen, row by row from the top, left to right.
struct SlotPlace {
  int row = 0;
  int column = 0;
};
SlotPlace slot_place(const std::string& side, int slot_index);

}  // namespace dl::desktop
