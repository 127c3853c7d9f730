// What the Stats page says, from a small HistoryStats whose every text is
// written here by hand: the summary and counted lines, each rate with its
// counts, figures with few Showdowns behind them marked, unknown results said
// apart, units and trainers named as the window names them, and the charts'
// values in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_app/window/stats_texts.h"

namespace dl::desktop {
namespace {

// 2,000 Showdowns: 860 won, 1,122 lost, 12 ended without a known result, 6 in progress.
HistoryStats two_thousand() {
  HistoryStats stats;
  HistoryTotals& t = stats.totals;
  // The totals have to agree with one another: 860 won, 1,122 lost and 12 unknown make the 1,994
  // finished, and the 6 in progress bring them to 2,000. The tests below quote these figures as
  // text, so a number changed here must be changed there too.
  t.showdowns = 2000;
  t.finished = 1994;
  t.won = 860;
  t.lost = 1122;
  t.in_progress = 6;
  t.unknown = 12;
  // A rate holds the count, the total it is taken from and the mark for few Showdowns. The total
  // is 860 + 1,122 = 1,982 and not 1,994, because the 12 unknown results are neither won nor lost.
  t.win_rate = {860, 1982, false};
  t.average_final_day = 12.44;
  t.best_final_day = 30;
  // 7.25 lies exactly halfway between two tenths and is expected as "7.3", so this value pins that
  // halves go up. 12.44 above is a plain case of rounding down.
  t.average_wins = 7.25;
  t.best_wins = 19;
  t.current_streak = 3;
  t.longest_streak = 9;
  DayFigures day1;
  day1.day = 1;
  day1.reached = 2000;
  // The 2 Showdowns that ended on the day without a known result leave the total: 2,000 reached
  // it, 1,998 are counted. The 10 unknown battles are left out of the 1,990 below in the same way.
  day1.alive_after = {1990, 1998, false};
  day1.ended_unknown = 2;
  day1.battle_win_rate = {1300, 1990, false};
  day1.battles_unknown = 10;
  DayFigures day2;
  day2.day = 2;
  day2.reached = 4;
  day2.alive_after = {3, 4, true};
  day2.battle_win_rate = {1, 4, true};
  stats.by_day = {day1, day2};
  // The two trainers add up to the totals: 1,997 + 3 Showdowns, 1,991 + 3 finished, 858 + 2 won,
  // and 1,979 + 3 in the win rate.
  stats.by_trainer = {{.trainer_id = "trainer_wren",
                       .showdowns = 1997,
                       .finished = 1991,
                       .won = 858,
                       .win_rate = {858, 1979, false},
                       .average_final_day = 12.5},
                      {.trainer_id = "old_mara",
                       .showdowns = 3,
                       .finished = 3,
                       .won = 2,
                       .win_rate = {2, 3, true},
                       .average_final_day = 4.0}};
  // The second unit has neither of its two averages, which the table must show as a dash and not
  // as 0.0.
  stats.by_unit = {{"ember_fox", 1500, 9000, {5000, 8900, false}, 1240.46, 310.0},
                   {"tidecrab", 2, 3, {1, 3, true}, std::nullopt, std::nullopt}};
  stats.opponents_met = {{"mossling", 4000, {2100, 3950, false}}};
  // A week in which nothing was played still takes its place among the weeks, with a rate of 0 of
  // 0.
  const PeriodFigures quiet{.start = "2026-04-27", .win_rate = {0, 0, true}};
  const PeriodFigures busy{.start = "2026-05-04",
                           .showdowns = 40,
                           .finished = 38,
                           .win_rate = {17, 38, false},
                           .average_final_day = 11.96};
  // Three of its four started Showdowns finished: an average of few.
  const PeriodFigures thin{.start = "2026-05-11",
                           .showdowns = 4,
                           .finished = 3,
                           .win_rate = {1, 3, true},
                           .average_final_day = 5.0};
  stats.weeks = {quiet, busy, thin};
  // This week is the one of May 4 although the last entry of the weeks is May 11. The table's row
  // is thereby shown to come from this field and not from the end of the list.
  stats.this_week = busy;
  stats.this_month = {.start = "2026-05-01",
                      .showdowns = 40,
                      .finished = 38,
                      .win_rate = {17, 38, false},
                      .average_final_day = 11.96};
  stats.all_time = {.start = "2025-05-10",
                    .showdowns = 2000,
                    .finished = 1994,
                    .win_rate = {860, 1982, false},
                    .average_final_day = 12.44};
  return stats;
}

TEST(StatsTexts, EachRateCarriesItsCountsAndNeverRoundsToNoneOrAll) {
  // The text is the short form for a table cell, with an asterisk for few Showdowns. The words are
  // the long form, where the asterisk becomes a phrase.
  struct Case {
    Rate rate;
    const char* text;
    const char* words;
  };
  // 1 of 8 is 12.5% and goes up to 13%. 1 of 300 is 0.33% but is held at 1%, and 299 of 300 is
  // 99.67% but is held at 99%, so 0% and 100% are left for a true none and a true all.
  const Case cases[] = {
      {{860, 2000, false}, "43% \u00b7 860 of 2,000", "43%, 860 of 2,000"},
      {{2, 3, true}, "67% \u00b7 2 of 3 *", "67%, 2 of 3, fewer than 5 Showdowns behind it"},
      {{1, 8, false}, "13% \u00b7 1 of 8", "13%, 1 of 8"},
      {{1, 300, false}, "1% \u00b7 1 of 300", "1%, 1 of 300"},
      {{299, 300, false}, "99% \u00b7 299 of 300", "99%, 299 of 300"},
      {{5, 5, false}, "100% \u00b7 5 of 5", "100%, 5 of 5"},
      {{0, 7, false}, "0% \u00b7 0 of 7", "0%, 0 of 7"},
      {{0, 0, true}, "none counted", "none counted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rate_text(c.rate), c.text);
    EXPECT_EQ(rate_words(c.rate), c.words);
  }
  // Without anything counted there is no percentage at all, so a caller has to handle the missing
  // value and cannot take it for 0%.
  EXPECT_FALSE(percent_text({0, 0, true}).has_value());
}

TEST(StatsTexts, DecimalsAndWeekLabels) {
  EXPECT_EQ(decimal_text(12.44), "12.4");
  // The rounding carries into the whole number. Unlike a percentage, a small decimal may round to
  // nothing, as 0.04 does below.
  EXPECT_EQ(decimal_text(12.96), "13.0");
  EXPECT_EQ(decimal_text(1240.46), "1,240.5");
  EXPECT_EQ(decimal_text(0.04), "0.0");
  EXPECT_EQ(decimal_text(std::nullopt), "\u2013");
  EXPECT_EQ(week_label("2026-05-04"), "May 4");
  EXPECT_EQ(week_label("2025-12-29"), "Dec 29");
  // A text that cannot be read as a date comes back unchanged, so a bad label neither throws nor
  // disappears.
  EXPECT_EQ(week_label("not a date"), "not a date");
}

TEST(StatsTexts, SummaryAndCountedLinesSayWhatWasCounted) {
  const HistoryStats stats = two_thousand();
  EXPECT_EQ(stats_summary(stats.totals),
            "2,000 Showdowns \u00b7 43% won \u00b7 best 19 wins \u00b7 average final day 12.4");
  EXPECT_EQ(stats_counted(stats.totals),
            "Counted: 1,994 finished Showdowns, 6 in progress; 12 ended with no known result, "
            "left out of the win rate");

  // Nothing finished yet: no rate, no best, no average, and nothing invented.
  HistoryTotals fresh;
  // Parts with nothing behind them drop out of the summary, which leaves the count alone, in the
  // singular for one.
  fresh.showdowns = 1;
  fresh.in_progress = 1;
  EXPECT_EQ(stats_summary(fresh), "1 Showdown");
  EXPECT_EQ(stats_counted(fresh), "Counted: 0 finished Showdowns, 1 in progress");
  HistoryTotals one;
  one.showdowns = 1;
  one.finished = 1;
  one.lost = 1;
  // 0 of 1 is a real rate and is shown as 0%, unlike a rate with no total. In this line few
  // Showdowns are said in brackets and not by an asterisk.
  one.win_rate = {0, 1, true};
  one.best_wins = 1;
  one.average_final_day = 2;
  EXPECT_EQ(stats_summary(one),
            "1 Showdown \u00b7 0% won (fewer than 5 Showdowns) \u00b7 best 1 win \u00b7 average "
            "final day 2.0");
  // The number in progress is given even when it is zero, while the part about unknown results
  // appears only when there are some.
  EXPECT_EQ(stats_counted(one), "Counted: 1 finished Showdown, 0 in progress");
}

TEST(StatsTexts, TotalsCardCountsInProgressAndUnknownApart) {
  const StatsPageView view = stats_page_view(two_thousand(), "All time");
  EXPECT_TRUE(view.read);
  EXPECT_EQ(view.scope, "All time");
  std::vector<std::string> shown;
  // Label and value are joined so that one comparison checks the wording, the order and that no
  // figure is missing or extra.
  for (const StatsFigure& figure : view.totals) shown.push_back(figure.label + "=" + figure.value);
  const std::vector<std::string> expected = {
      "Showdowns recorded=2,000",
      "Finished=1,994",
      "Won=860",
      "Lost=1,122",
      "In progress=6",
      "Result unknown=12",
      "Win rate of finished Showdowns=43% \u00b7 860 of 1,982",
      "Average final day=12.4",
      "Best final day=30",
      "Average wins=7.3",
      "Best wins=19",
      "Current streak of wins=3",
      "Longest streak of wins=9"};
  EXPECT_EQ(shown, expected);
  // The index follows the order of the list above: a figure put in before the win rate moves it.
  EXPECT_EQ(view.totals[6].words, "Win rate of finished Showdowns: 43%, 860 of 1,982");
}

TEST(StatsTexts, TablesNameUnitsAndTrainersAndMarkFewShowdowns) {
  const StatsPageView view = stats_page_view(two_thousand(), "All time");

  // The rows are indexed next, so a wrong number of them has to end the test here.
  ASSERT_EQ(view.by_day.rows.size(), 2u);
  // 1,990 of 1,998 is 99.6% and would round to 100%, yet 8 Showdowns did end on that day, so the
  // cell is held at 99%. The last cell joins the two unknown counts.
  EXPECT_EQ(view.by_day.rows[0],
            (std::vector<std::string>{"Day 1", "2,000", "99% \u00b7 1,990 of 1,998",
                                      "65% \u00b7 1,300 of 1,990", "2 ended \u00b7 10 battles"}));
  EXPECT_EQ(view.by_day.row_words[0],
            "Day 1: reached by 2,000 Showdowns; alive after it 99%, 1,990 of 1,998; battles won "
            "65%, 1,300 of 1,990; left out as unknown: 2 Showdowns ended on it, 10 battles");
  EXPECT_EQ(view.by_day.few, (std::vector<bool>{false, true}));
  EXPECT_EQ(view.by_day.rows[1][2], "75% \u00b7 3 of 4 *");

  ASSERT_EQ(view.by_trainer.rows.size(), 2u);
  EXPECT_EQ(view.by_trainer.rows[0], (std::vector<std::string>{"Trainer Wren", "1,997", "858",
                                                               "43% \u00b7 858 of 1,979", "12.5"}));
  // The name is made from the id: the underscore becomes a space and each word gets a capital.
  EXPECT_EQ(view.by_trainer.rows[1][0], "Old Mara");
  EXPECT_EQ(view.by_trainer.few, (std::vector<bool>{false, true}));
  EXPECT_EQ(view.by_trainer.row_words[1],
            "Old Mara: 3 Showdowns, 2 won; win rate 67%, 2 of 3, fewer than 5 Showdowns behind "
            "it; average final day 4.0 over 3 finished");

  ASSERT_EQ(view.by_unit.rows.size(), 2u);
  EXPECT_EQ(view.by_unit.rows[0],
            (std::vector<std::string>{"Ember Fox", "1,500", "9,000", "56% \u00b7 5,000 of 8,900",
                                      "1,240.5", "310.0"}));
  EXPECT_EQ(
      view.by_unit.rows[1],
      (std::vector<std::string>{"Tidecrab", "2", "3", "33% \u00b7 1 of 3 *", "\u2013", "\u2013"}));
  EXPECT_TRUE(view.by_unit.any_few());
  ASSERT_EQ(view.opponents.rows.size(), 1u);
  EXPECT_EQ(view.opponents.rows[0],
            (std::vector<std::string>{"Mossling", "4,000", "53% \u00b7 2,100 of 3,950"}));
  EXPECT_EQ(view.opponents.row_words[0],
            "Against Mossling: 4,000 battles; won 53%, 2,100 of 3,950");
  EXPECT_FALSE(view.opponents.any_few());

  ASSERT_EQ(view.periods.rows.size(), 3u);
  // 17 of 38 is 44.7%, shown as 45%, and the average of 11.96 is shown as 12.0.
  EXPECT_EQ(view.periods.rows[0], (std::vector<std::string>{"This week", "since 2026-05-04", "40",
                                                            "45% \u00b7 17 of 38", "12.0"}));
  EXPECT_EQ(view.periods.rows[2][0], "All time");
  EXPECT_EQ(view.periods.rows[2][3], "43% \u00b7 860 of 1,982");
}

TEST(StatsTexts, ListsAreCutToWhatThePageShows) {
  HistoryStats stats = two_thousand();
  stats.by_unit.clear();
  // Twenty must stay above STATS_UNITS_LISTED: if the limit reached 20, nothing would be cut and
  // the test would show nothing.
  for (int i = 0; i < 20; ++i) {
    stats.by_unit.push_back({"unit_" + std::to_string(i), 10, 10, {5, 10, false}, 1.0, 1.0});
  }
  const StatsPageView view = stats_page_view(stats, "");
  EXPECT_EQ(view.by_unit.rows.size(), STATS_UNITS_LISTED);
  // The cut keeps the front of the list in the order given; the words for each row are cut along
  // with the rows.
  EXPECT_EQ(view.by_unit.rows.front()[0], "Unit 0");
  EXPECT_EQ(view.by_unit.row_words.size(), STATS_UNITS_LISTED);

  const StatsPageView empty = stats_page_view(HistoryStats{}, "");
  EXPECT_TRUE(empty.by_unit.rows.empty());
  EXPECT_EQ(empty.by_unit.empty_text, "No unit on your board yet.");
  EXPECT_TRUE(empty.by_day_chart.empty());
  EXPECT_EQ(empty.by_day_chart.description, "No day played yet");
}

TEST(StatsTexts, ChartsCarryEveryValueAndLeaveGapsWhereNothingWasCounted) {
  const StatsPageView view = stats_page_view(two_thousand(), "All time");
  const ChartView& days = view.by_day_chart;
  EXPECT_EQ(days.x_labels, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(days.first_value, 1);
  ASSERT_EQ(days.series.size(), 2u);
  EXPECT_EQ(days.series[0].tone, "moss");
  // The chart gets the exact value, about 99.6, while the description below gives the 99% of the
  // tables. Only the texts are rounded and held below 100.
  EXPECT_NEAR(*days.series[0].values[0], 100.0 * 1990 / 1998, 1e-9);
  EXPECT_EQ(days.series[0].few, (std::vector<bool>{false, true}));
  EXPECT_NEAR(*days.series[1].values[1], 25.0, 1e-9);
  // The scale of a rate runs to 100 and does not shrink to the highest value.
  EXPECT_EQ(days.y_max, 100);
  EXPECT_EQ(days.description,
            "Day 1: alive after it 99%, 1,990 of 1,998, battles won 65%, 1,300 of 1,990; Day 2: "
            "alive after it 75%, 3 of 4, fewer than 5 Showdowns behind it, battles won 25%, 1 of "
            "4, fewer than 5 Showdowns behind it");

  const ChartView& rate = view.weekly_win_rate;
  // The quiet week keeps its label, so the gap has its place on the axis, but the description
  // further down leaves that week out.
  EXPECT_EQ(rate.x_labels, (std::vector<std::string>{"Apr 27", "May 4", "May 11"}));
  ASSERT_EQ(rate.series.size(), 1u);
  EXPECT_FALSE(rate.series[0].values[0].has_value());  // a week without a result is a gap, not 0%
  EXPECT_NEAR(*rate.series[0].values[1], 100.0 * 17 / 38, 1e-9);
  EXPECT_EQ(rate.series[0].few, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(rate.description,
            "Week of 2026-05-04: 45%, 17 of 38; Week of 2026-05-11: 33%, 1 of 3, fewer than 5 "
            "Showdowns behind it");

  const ChartView& final_day = view.weekly_final_day;
  EXPECT_FALSE(final_day.series[0].values[0].has_value());
  EXPECT_NEAR(*final_day.series[0].values[1], 11.96, 1e-9);
  // The highest average is 11.96, and the top of the scale is the whole number above it.
  EXPECT_EQ(final_day.y_max, 12);
  EXPECT_EQ(final_day.y_top, "12");
  // A week's average is marked by the finished Showdowns behind it, not those started.
  EXPECT_EQ(final_day.series[0].few, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(final_day.description,
            "Week of 2026-05-04: average final day 12.0 over 38 finished Showdowns; Week of "
            "2026-05-11: average final day 5.0 over 3 finished Showdowns, fewer than 5 Showdowns "
            "behind it");
}

TEST(StatsTexts, APartialIndexIsSaidAndAWholeOneIsNot) {
  // The first number is what is indexed and the second is the whole. Once they are equal the line
  // is empty.
  EXPECT_EQ(stats_partial_line({3, 10}),
            "Indexing your history\u2026 3 of 10: the figures count the Showdowns indexed so far");
  EXPECT_EQ(stats_partial_line({10, 10}), "");
}

TEST(StatsTexts, WhileReadingNothingIsCounted) {
  const StatsPageView view = stats_page_reading("This week");
  EXPECT_FALSE(view.read);
  EXPECT_EQ(view.scope, "This week");
  // The waiting text travels in the problem field although nothing has failed, so it is the read
  // flag together with this text that tells the page what to show.
  EXPECT_EQ(view.problem, "Adding up your history\u2026");
}

}  // namespace
}  // namespace dl::desktop
