/*
 * Turns computed history figures into the strings, table cells and chart points that the Stats
 * page draws. stats_page_view is the entry point: it hands each part of a HistoryStats to one
 * small builder and collects the results in a StatsPageView. The builders share a few formatters,
 * so a rate reads alike in a card, a table and a chart description. Each figure is made twice,
 * once compact for the eye and once in full words for a screen reader. Nothing is kept between
 * calls, so the output depends on the arguments alone.
 */
#include "desktop_app/window/stats_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "desktop_app/window/status_texts.h"
#include "journal/history_index.h"

namespace dl::desktop {
namespace {

std::string showdowns_text(std::int64_t count) { return counted(count, "Showdown", "Showdowns"); }

// A missing count shows as a dash, while a real zero shows as "0", so the two can be told apart.
std::string optional_count(const std::optional<std::int64_t>& value) {
  return value ? grouped(*value) : std::string("\u2013");
}

// A rate with nothing counted has no point on a chart.
std::optional<double> percent_value(const Rate& rate) {
  // rate() has no value when there is no share to give. That absence is passed on rather than
  // turned into 0, which would draw as a real result of 0%.
  const auto share = rate.rate();
  if (!share) return std::nullopt;
  return *share * 100;
}

std::string figure_words(const std::string& label, const std::string& words) {
  return label + ": " + words;
}

StatsFigure count_figure(const std::string& label, std::int64_t value) {
  return {label, grouped(value), figure_words(label, grouped(value)), false};
}

// The few flag is raised only when something was counted. With `of` at 0 the text is "none
// counted", which carries no mark, so a flag would announce a legend for a mark that is not there.
StatsFigure rate_figure(const std::string& label, const Rate& rate) {
  return {label, rate_text(rate), figure_words(label, rate_words(rate)), rate.few && rate.of > 0};
}

StatsFigure decimal_figure(const std::string& label, const std::optional<double>& value) {
  return {label, decimal_text(value), figure_words(label, decimal_text(value)), false};
}

StatsFigure best_figure(const std::string& label, const std::optional<std::int64_t>& value) {
  return {label, optional_count(value), figure_words(label, optional_count(value)), false};
}

// Uses the same test as rate_figure, so a row is flagged exactly when rate_text has put the mark
// in one of its cells.
bool marked(const Rate& rate) { return rate.few && rate.of > 0; }

// ---- cards -----------------------------------------------------------------------------------

std::vector<StatsFigure> totals_figures(const HistoryTotals& t) {
  return {count_figure("Showdowns recorded", t.showdowns),
          count_figure("Finished", t.finished),
          count_figure("Won", t.won),
          count_figure("Lost", t.lost),
          count_figure("In progress", t.in_progress),
          count_figure("Result unknown", t.unknown),
          rate_figure("Win rate of finished Showdowns", t.win_rate),
          decimal_figure("Average final day", t.average_final_day),
          best_figure("Best final day", t.best_final_day),
          decimal_figure("Average wins", t.average_wins),
          best_figure("Best wins", t.best_wins),
          count_figure("Current streak of wins", t.current_streak),
          count_figure("Longest streak of wins", t.longest_streak)};
}

// Each pass of the loop adds one entry to rows, row_words and few. The three lists are matched by
// index, so a row that is skipped or added must be skipped or added in all of them.
StatsTable days_table(const std::vector<DayFigures>& days) {
  StatsTable table;
  table.columns = {"Day", "Reached", "Alive after it", "Battles won", "Unknown"};
  table.empty_text = "No day played yet.";
  for (const DayFigures& day : days) {
    // Two separate gaps share this cell: Showdowns that ended on the day with no known result, and
    // battles with no known result. With 1 and 3 it reads "1 ended · 3 battles".
    const std::string unknown =
        grouped(day.ended_unknown) + " ended · " + grouped(day.battles_unknown) + " battles";
    table.rows.push_back({"Day " + std::to_string(day.day), grouped(day.reached),
                          rate_text(day.alive_after), rate_text(day.battle_win_rate), unknown});
    table.row_words.push_back("Day " + std::to_string(day.day) + ": reached by " +
                              showdowns_text(day.reached) + "; alive after it " +
                              rate_words(day.alive_after) + "; battles won " +
                              rate_words(day.battle_win_rate) +
                              "; left out as unknown: " + showdowns_text(day.ended_unknown) +
                              " ended on it, " + counted(day.battles_unknown, "battle", "battles"));
    // One flag covers the whole row, so either of its two rates is enough to set it.
    table.few.push_back(marked(day.alive_after) || marked(day.battle_win_rate));
  }
  return table;
}

StatsTable trainers_table(const std::vector<TrainerFigures>& trainers) {
  StatsTable table;
  table.columns = {"Trainer", "Showdowns", "Won", "Win rate", "Average final day"};
  table.empty_text = "No trainer known yet.";
  for (const TrainerFigures& trainer : trainers) {
    const std::string name = trainer_name(trainer.trainer_id);
    table.rows.push_back({name, grouped(trainer.showdowns), grouped(trainer.won),
                          rate_text(trainer.win_rate), decimal_text(trainer.average_final_day)});
    // The spoken row also gives the number of finished Showdowns behind the average, which has no
    // column of its own.
    table.row_words.push_back(name + ": " + showdowns_text(trainer.showdowns) + ", " +
                              grouped(trainer.won) + " won; win rate " +
                              rate_words(trainer.win_rate) + "; average final day " +
                              decimal_text(trainer.average_final_day) + " over " +
                              grouped(trainer.finished) + " finished");
    // Only the win rate decides the flag. The average final day is drawn without a mark, even when
    // few finished Showdowns stand behind it.
    table.few.push_back(marked(trainer.win_rate));
  }
  return table;
}

StatsTable units_table(const std::vector<UnitFigures>& units) {
  StatsTable table;
  table.columns = {"Unit",        "Showdowns",         "Battles",
                   "Battles won", "Damage per battle", "Damage per level"};
  table.empty_text = "No unit on your board yet.";
  // The list is cut, not sorted: the first STATS_UNITS_LISTED entries are kept in the order given,
  // so the caller must pass the units with the most important first. A shorter list is shown
  // whole.
  for (std::size_t i = 0; i < units.size() && i < STATS_UNITS_LISTED; ++i) {
    const UnitFigures& unit = units[i];
    const std::string name = unit_name(unit.unit_id);
    table.rows.push_back({name, grouped(unit.showdowns), grouped(unit.battles),
                          rate_text(unit.battle_win_rate),
                          decimal_text(unit.average_damage_per_battle),
                          decimal_text(unit.average_damage_per_level)});
    table.row_words.push_back(name + ": in " + showdowns_text(unit.showdowns) + " and " +
                              counted(unit.battles, "battle", "battles") + "; battles won " +
                              rate_words(unit.battle_win_rate) + "; average damage " +
                              decimal_text(unit.average_damage_per_battle) + " per battle, " +
                              decimal_text(unit.average_damage_per_level) + " per level");
    table.few.push_back(marked(unit.battle_win_rate));
  }
  return table;
}

StatsTable opponents_table(const std::vector<OpponentUnitFigures>& units) {
  StatsTable table;
  table.columns = {"Opponents' unit", "Battles against it", "Battles won against it"};
  table.empty_text = "No opponent met yet.";
  // As with the player's units, the incoming order decides which entries survive the cut.
  for (std::size_t i = 0; i < units.size() && i < STATS_OPPONENTS_LISTED; ++i) {
    const OpponentUnitFigures& unit = units[i];
    const std::string name = unit_name(unit.unit_id);
    table.rows.push_back({name, grouped(unit.battles), rate_text(unit.battle_win_rate)});
    table.row_words.push_back("Against " + name + ": " +
                              counted(unit.battles, "battle", "battles") + "; won " +
                              rate_words(unit.battle_win_rate));
    table.few.push_back(marked(unit.battle_win_rate));
  }
  return table;
}

void add_period(StatsTable& table, const std::string& name, const PeriodFigures& period) {
  // A period with no start date gets an empty "From" cell, and its spoken row drops the phrase
  // together with its comma: "All time: 12 Showdowns; ..." rather than "All time, : 12 Showdowns;
  // ...".
  const std::string since = period.start.empty() ? std::string() : "since " + period.start;
  table.rows.push_back({name, since, grouped(period.showdowns), rate_text(period.win_rate),
                        decimal_text(period.average_final_day)});
  table.row_words.push_back(name + (since.empty() ? "" : ", " + since) + ": " +
                            showdowns_text(period.showdowns) + "; win rate " +
                            rate_words(period.win_rate) + "; average final day " +
                            decimal_text(period.average_final_day));
  table.few.push_back(marked(period.win_rate));
}

// The three rows are added whatever the figures are, so this table cannot be empty and sets no
// empty_text.
StatsTable periods_table(const HistoryStats& stats) {
  StatsTable table;
  table.columns = {"Period", "From", "Showdowns", "Win rate", "Average final day"};
  add_period(table, "This week", stats.this_week);
  add_period(table, "This month", stats.this_month);
  add_period(table, "All time", stats.all_time);
  return table;
}

// ---- charts ------------------------------------------------------------------------------------

ChartView days_chart(const std::vector<DayFigures>& days) {
  ChartView chart;
  chart.name = "Share alive after each day and battle win rate on it";
  chart.y_max = 100;
  chart.y_top = "100%";
  chart.y_bottom = "0%";
  chart.empty_text = "No day played yet";
  chart.first_value = 1;
  ChartSeries alive{"alive after the day", "moss", {}, {}};
  ChartSeries battles{"battles won", "cyan", {}, {}};
  std::string words;
  for (const DayFigures& day : days) {
    // Every day adds a label, a value and a flag to both series, even when nothing was counted. An
    // uncounted rate leaves a gap at its own place instead of moving later days to the left.
    chart.x_labels.push_back(std::to_string(day.day));
    alive.values.push_back(percent_value(day.alive_after));
    alive.few.push_back(day.alive_after.few);
    battles.values.push_back(percent_value(day.battle_win_rate));
    battles.few.push_back(day.battle_win_rate.few);
    if (!words.empty()) words += "; ";
    words += "Day " + std::to_string(day.day) + ": alive after it " + rate_words(day.alive_after) +
             ", battles won " + rate_words(day.battle_win_rate);
  }
  // With no day at all the description repeats the text drawn in the empty chart, so a screen
  // reader is not left with silence.
  chart.description = words.empty() ? chart.empty_text : words;
  chart.series = {std::move(alive), std::move(battles)};
  return chart;
}

ChartView weeks_win_rate_chart(const std::vector<PeriodFigures>& weeks) {
  ChartView chart;
  chart.name = "Win rate per week, the last 52 weeks";
  chart.y_max = 100;
  chart.y_top = "100%";
  chart.y_bottom = "0%";
  chart.empty_text = "No Showdown won or lost in these weeks";
  ChartSeries rate{"win rate", "amber", {}, {}};
  std::string words;
  for (const PeriodFigures& week : weeks) {
    // The label, value and flag go in before the check for an empty week below. If that check came
    // first, weeks without a result would vanish from the axis and the rest would close up.
    chart.x_labels.push_back(week_label(week.start));
    rate.values.push_back(percent_value(week.win_rate));
    rate.few.push_back(week.win_rate.few);
    // Weeks without a counted result are left out of the spoken description only, which keeps a
    // year with few played weeks short.
    if (week.win_rate.of == 0) continue;
    if (!words.empty()) words += "; ";
    words += "Week of " + week.start + ": " + rate_words(week.win_rate);
  }
  chart.description = words.empty() ? chart.empty_text : words;
  chart.series = {std::move(rate)};
  return chart;
}

ChartView weeks_final_day_chart(const std::vector<PeriodFigures>& weeks) {
  ChartView chart;
  chart.name = "Average final day per week, the last 52 weeks";
  chart.y_bottom = "0";
  chart.empty_text = "No Showdown finished in these weeks";
  ChartSeries days{"average final day", "cyan", {}, {}};
  // Starts at 1 so that the axis keeps a height above zero when no week has an average.
  double top = 1;
  std::string words;
  for (const PeriodFigures& week : weeks) {
    chart.x_labels.push_back(week_label(week.start));
    days.values.push_back(week.average_final_day);
    // An average is of the week's finished Showdowns: marked by how many they are.
    const bool few = week.finished < FEW_SHOWDOWNS;
    days.few.push_back(few);
    // The week already has its label, its empty value and its flag, so only the scale and the
    // words skip it.
    if (!week.average_final_day) continue;
    // Rounded up to a whole day so the highest point stays within the chart: averages of 9.2 and
    // 12.4 give a top of 13.
    top = std::max(top, std::ceil(*week.average_final_day));
    if (!words.empty()) words += "; ";
    words += "Week of " + week.start + ": average final day " +
             decimal_text(week.average_final_day) + " over " + grouped(week.finished) +
             " finished " + (week.finished == 1 ? "Showdown" : "Showdowns") +
             (few ? std::string(", ") + FEW_WORDS : std::string());
  }
  // y_max and the y_top label come from the same whole number, so the label names the exact height
  // of the axis.
  chart.y_max = top;
  chart.y_top = std::to_string(static_cast<std::int64_t>(top));
  chart.description = words.empty() ? chart.empty_text : words;
  chart.series = {std::move(days)};
  return chart;
}

}  // namespace

// Tells whether the table needs a legend for the mark. An empty table gives false.
bool StatsTable::any_few() const { return std::find(few.begin(), few.end(), true) != few.end(); }

std::optional<std::string> percent_text(const Rate& rate) {
  // Guards the division below; the callers turn the missing result into "none counted" or leave
  // the part out.
  if (rate.of <= 0) return std::nullopt;
  auto percent = static_cast<std::int64_t>(
      std::llround(100.0 * static_cast<double>(rate.count) / static_cast<double>(rate.of)));
  // 1 of 300 is not none, and 299 of 300 is not all.
  if (rate.count > 0) percent = std::max<std::int64_t>(percent, 1);
  // Together with the line above this keeps 0% for a count of exactly 0 and 100% for a full count.
  // 1 of 300 rounds to 0 and is raised to 1; 299 of 300 rounds to 100 and is lowered to 99; 860 of
  // 2,000 stays at 43.
  if (rate.count < rate.of) percent = std::min<std::int64_t>(percent, 99);
  return std::to_string(percent) + "%";
}

std::string rate_text(const Rate& rate) {
  const auto percent = percent_text(rate);
  if (!percent) return "none counted";
  return *percent + DOT_SEPARATOR + grouped(rate.count) + " of " + grouped(rate.of) +
         (rate.few ? std::string(" ") + FEW_MARK : std::string());
}

// Follows rate_text case by case, with commas for the drawn separator and a phrase for the mark. A
// change to what one of them reports belongs in the other too.
std::string rate_words(const Rate& rate) {
  const auto percent = percent_text(rate);
  if (!percent) return "none counted";
  return *percent + ", " + grouped(rate.count) + " of " + grouped(rate.of) +
         (rate.few ? std::string(", ") + FEW_WORDS : std::string());
}

std::string decimal_text(const std::optional<double>& value) {
  // Infinity and NaN are shown as a missing value, since they could not be turned into whole
  // tenths below.
  if (!value || !std::isfinite(*value)) return "\u2013";
  // Rounding to whole tenths first lets a carry reach the whole part: 11.96 becomes 120 tenths and
  // prints "12.0". 1240.46 becomes 12405 tenths and prints "1,240.5".
  const auto tenths = std::llround(std::fabs(*value) * 10);
  // The sign is dropped when the value rounds to nothing, so -0.04 reads "0.0" and not "-0.0".
  const std::string sign = *value < 0 && tenths > 0 ? "-" : "";
  return sign + grouped(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string stats_summary(const HistoryTotals& totals) {
  std::string line = showdowns_text(totals.showdowns);
  // percent_text decides whether the part appears at all, so a history with no counted result says
  // nothing of a win rate instead of claiming 0%.
  if (const auto percent = percent_text(totals.win_rate)) {
    line += DOT_SEPARATOR + *percent + " won";
    // The line gives the percentage without its counts, so a small base has to be said in words
    // here.
    if (totals.win_rate.few) line += " (fewer than 5 Showdowns)";
  }
  if (totals.best_wins)
    line += std::string(DOT_SEPARATOR) + "best " + counted(*totals.best_wins, "win", "wins");
  if (totals.average_final_day) {
    line +=
        std::string(DOT_SEPARATOR) + "average final day " + decimal_text(totals.average_final_day);
  }
  return line;
}

std::string stats_list_summary(const HistoryTotals& totals, bool searched) {
  return stats_summary(totals) +
         (searched ? std::string(DOT_SEPARATOR) + "the search is not counted" : std::string());
}

// The noun agrees with the finished count alone: "1 finished Showdown, 6 in progress".
std::string stats_counted(const HistoryTotals& totals) {
  std::string line = "Counted: " + grouped(totals.finished) + " finished " +
                     (totals.finished == 1 ? "Showdown" : "Showdowns") + ", " +
                     grouped(totals.in_progress) + " in progress";
  // The clause is added only when such Showdowns exist, and it explains why the finished count can
  // be larger than the base of the win rate.
  if (totals.unknown > 0) {
    line +=
        "; " + grouped(totals.unknown) + " ended with no known result, left out of the win rate";
  }
  return line;
}

std::string week_label(const std::string& date) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the two index reads behind it stay inside the string. Text of
  // another shape comes back unchanged, and anything after the tenth character is ignored.
  if (date.size() < 10 || date[4] != '-' || date[7] != '-') return date;
  const int month = (date[5] - '0') * 10 + (date[6] - '0');
  const int day = (date[8] - '0') * 10 + (date[9] - '0');
  // Keeps the index into MONTHS between 0 and 11. For "2026-05-04" the month is 5 and the day 4,
  // which gives MONTHS[4] and "May 4", without the leading zero.
  if (month < 1 || month > 12 || day < 1 || day > 31) return date;
  return std::string(MONTHS[month - 1]) + " " + std::to_string(day);
}

// A filter that is not set is named as "any ..." rather than left out, so the line has its three
// parts in the same order for every choice.
std::string stats_scope(HistoryPeriod period, const std::optional<std::string>& trainer_id,
                        std::optional<HistoryResult> result, bool searched) {
  std::string line = period_choice_text(period);
  line += DOT_SEPARATOR + (trainer_id ? trainer_name(*trainer_id) : std::string("any trainer"));
  line += DOT_SEPARATOR + (result ? result_choice_text(*result) : std::string("any result"));
  if (searched) line += " (the search is not counted)";
  return line;
}

std::string stats_partial_line(const HistoryIndexState& state) {
  const std::string indexing = history_indexing_line(state);
  // An empty indexing line means that the index is whole, and then the page has nothing to
  // qualify.
  if (indexing.empty()) return {};
  return indexing + ": the figures count the Showdowns indexed so far";
}

StatsPageView stats_page_view(const HistoryStats& stats, const std::string& scope) {
  StatsPageView view;
  view.scope = scope;
  view.summary = stats_summary(stats.totals);
  view.counted = stats_counted(stats.totals);
  view.totals = totals_figures(stats.totals);
  view.by_day_chart = days_chart(stats.by_day);
  view.by_day = days_table(stats.by_day);
  view.by_trainer = trainers_table(stats.by_trainer);
  view.by_unit = units_table(stats.by_unit);
  view.opponents = opponents_table(stats.opponents_met);
  view.weekly_win_rate = weeks_win_rate_chart(stats.weeks);
  view.weekly_final_day = weeks_final_day_chart(stats.weeks);
  view.periods = periods_table(stats);
  // Marks the figures as filled. The problem text stays as StatsPageView sets it up, and
  // stats_page_reading overrides both.
  view.read = true;
  return view;
}

StatsPageView stats_page_reading(const std::string& scope) {
  // Builds the full page from an empty HistoryStats, so that the cards, columns and captions
  // already stand while the figures are read. The read flag must be cleared afterwards, because
  // stats_page_view sets it.
  StatsPageView view = stats_page_view(HistoryStats{}, scope);
  view.read = false;
  view.problem = "Adding up your history\u2026";
  return view;
}

}  // namespace dl::desktop
