/*
 * Checks the figures that history_stats reads from the history index, against numbers found in two
 * independent ways. The fixture writes six small Showdowns through HistoryJournal, and its tests
 * expect totals that can be counted by hand from SetUp. The random test builds its own journals,
 * keeps tallies while it writes, and compares those with the result. In both, catch_up comes after
 * the last write, because events that are not indexed do not reach the figures. A fixed current
 * time is passed wherever weeks or months are checked.
 */
#include "journal/history_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "journal/history_index.h"
#include "tests/journal/history_journal.h"

namespace dl {
namespace {

using test::HistoryJournal;

// Compares the numerator and denominator rather than the quotient, so 1 of 2 and 2 of 4 are told
// apart and a rate over nothing can be checked as 0 of 0.
void expect_rate(const Rate& rate, std::int64_t count, std::int64_t of, bool few,
                 const std::string& what) {
  EXPECT_EQ(rate.count, count) << what;
  EXPECT_EQ(rate.of, of) << what;
  EXPECT_EQ(rate.few, few) << what;
}

// Six Showdowns whose figures are counted below by hand.
class HandCountedHistory : public ::testing::Test {
 protected:
  // The numbers in the tests below are sums over these rows, so a change to one Showdown moves
  // expectations in several tests. Each seen() call sets the start that decides the week and month
  // of its Showdown.
  void SetUp() override {
    Database& db = journal_.db();
    (void)db;
    const ShowdownRow s1 = journal_.showdown("s1", 3);
    journal_.pre_battle(s1, 1, "trainer_a", {"emberfox"}, {"mossling"});
    // Tidecrab stands in slot 1 here, so the replay damage of day 2, which is for slot 0, goes to
    // emberfox alone.
    journal_.pre_battle(s1, 2, "trainer_a", {"emberfox", "tidecrab"}, {"mossling"});
    journal_.pre_battle(s1, 3, "trainer_a", {"tidecrab"}, {"mossling"});
    journal_.round(s1, 1, "victory", 1, 3);
    journal_.round(s1, 2, "defeat", 1, 2);
    journal_.round(s1, 3, "victory", 2, 2);
    journal_.summary(s1, 1, 100);
    journal_.summary(s1, 2, 50);
    // The end says 10 wins while the last round said 2. The totals expect 10 as the best, which
    // shows that the end's own count is the one used.
    journal_.ended(s1, "won", 3, 10, 2, "trainer_a", {"tidecrab"});
    journal_.seen(s1, "2026-05-05T10:00:00Z", "2026-05-05T11:00:00Z");

    const ShowdownRow s2 = journal_.showdown("s2", 2);
    journal_.pre_battle(s2, 1, "trainer_a", {"emberfox"}, {"mossling"});
    journal_.pre_battle(s2, 2, "trainer_a", {"emberfox"}, {"mossling"});
    journal_.round(s2, 1, "victory", 1, 3);
    journal_.round(s2, 2, "defeat", 1, 0);
    journal_.ended(s2, "lost", 2, 1, 0, "trainer_a", {"emberfox"});
    journal_.seen(s2, "2026-05-02T10:00:00Z", "2026-05-02T11:00:00Z");

    const ShowdownRow s3 = journal_.showdown("s3", 4);
    // "victory" must count as won just as "won" does. With no board, round or team, s3 adds to the
    // Showdown figures and the days reached, but to no battle or unit figure.
    journal_.ended(s3, "victory", 4, 4, 1, "trainer_b", {});
    journal_.seen(s3, "2026-04-20T10:00:00Z", "2026-04-20T11:00:00Z");

    const ShowdownRow s4 = journal_.showdown("s4", 2);
    // A round whose result is "unknown" is still a battle of day 1, but belongs to neither side of
    // the win rate.
    journal_.round(s4, 1, "unknown", std::nullopt, std::nullopt);
    // "abandoned" is neither won nor lost: s4 is finished, with an unknown result.
    journal_.ended(s4, "abandoned", 2, 0, 3, "trainer_b", {});
    journal_.seen(s4, "2026-01-10T10:00:00Z", "2026-01-10T11:00:00Z");

    const ShowdownRow s5 = journal_.showdown("s5", 1);
    // With a snapshot and no end, s5 stays in progress.
    journal_.snapshot(s5, 1, "trainer_a", 0, 5, {"voltwing"});
    journal_.seen(s5, "2025-04-01T10:00:00Z", "2025-04-01T11:00:00Z");

    const ShowdownRow s6 = journal_.showdown("s6", 1);
    journal_.ended(s6, "won", 1, 2, 4, "trainer_a", {});
    // Exactly the first instant of a Monday in UTC, so a shift of the calendar by an hour moves s6
    // into another week.
    journal_.seen(s6, "2026-05-04T00:00:00Z", "2026-05-04T01:00:00Z");
    journal_.catch_up();
  }

  // The time is a Wednesday noon, which puts the start of the default week on Monday 2026-05-04.
  HistoryStats stats(const HistoryQuery& query = {}) {
    return history_stats(journal_.db(), query, parse_utc("2026-05-06T12:00:00Z"));
  }

  HistoryJournal journal_;
};

TEST_F(HandCountedHistory, Totals) {
  const HistoryTotals t = stats().totals;
  EXPECT_EQ(t.showdowns, 6);
  EXPECT_EQ(t.finished, 5);
  EXPECT_EQ(t.won, 3);
  EXPECT_EQ(t.lost, 1);
  EXPECT_EQ(t.in_progress, 1);
  EXPECT_EQ(t.unknown, 1);
  // The unknown and the running one are no losses: 3 of 4.
  expect_rate(t.win_rate, 3, 4, true, "win rate");
  EXPECT_DOUBLE_EQ(*t.average_final_day, 12.0 / 5);  // finished only: 3, 2, 4, 2, 1
  EXPECT_EQ(t.best_final_day, 4);
  // Wins at the end of the five finished ones: 10 + 1 + 4 + 0 + 2 = 17. The running s5 is left
  // out, though its snapshot does carry a count of wins.
  EXPECT_DOUBLE_EQ(*t.average_wins, 17.0 / 5);
  EXPECT_EQ(t.best_wins, 10);
  // By their ends: won, lost, won, (unknown), won.
  EXPECT_EQ(t.current_streak, 2);
  // Newest first, s1 and s6 were won and s2 was lost, so the current run stops at 2. Before s2
  // only s3 was won, which makes no longer run.
  EXPECT_EQ(t.longest_streak, 2);
}

TEST_F(HandCountedHistory, ByDay) {
  const std::vector<DayFigures> days = stats().by_day;
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(days[0].reached, 6);
  // s6 ended on day 1, but as a win, and a win counts as alive after its last day. So does s5,
  // still running on day 1.
  expect_rate(days[0].alive_after, 6, 6, false, "day 1 alive");
  expect_rate(days[0].battle_win_rate, 2, 2, true, "day 1 battles");
  EXPECT_EQ(days[0].battles_unknown, 1);
  // Day 2: s4 ended there without a known result, s2 was lost there.
  EXPECT_EQ(days[1].reached, 4);
  EXPECT_EQ(days[1].ended_unknown, 1);
  // s4 is taken out of the denominator, not counted as dead: s1 and s3 are alive among s1, s2 and
  // s3.
  expect_rate(days[1].alive_after, 2, 3, true, "day 2 alive");
  expect_rate(days[1].battle_win_rate, 0, 2, true, "day 2 battles");
  expect_rate(days[2].alive_after, 2, 2, true, "day 3 alive");
  expect_rate(days[2].battle_win_rate, 1, 1, true, "day 3 battles");
  expect_rate(days[3].alive_after, 1, 1, true, "day 4 alive");
  // Only s3 reached day 4, and it has no battles, so the rate is over nothing and rate() must hold
  // no value rather than zero.
  expect_rate(days[3].battle_win_rate, 0, 0, true, "day 4 battles");
  EXPECT_FALSE(days[3].battle_win_rate.rate());
}

TEST_F(HandCountedHistory, ByTrainerAndUnit) {
  const HistoryStats s = stats();
  ASSERT_EQ(s.by_trainer.size(), 2u);
  EXPECT_EQ(s.by_trainer[0].trainer_id, "trainer_a");
  // s1, s2, s5 and s6. The running s5 counts here, but not in the win rate of 2 of 3 nor in the
  // average final day, (3 + 2 + 1) / 3 = 2.
  EXPECT_EQ(s.by_trainer[0].showdowns, 4);
  EXPECT_EQ(s.by_trainer[0].won, 2);
  expect_rate(s.by_trainer[0].win_rate, 2, 3, true, "trainer a");
  EXPECT_DOUBLE_EQ(*s.by_trainer[0].average_final_day, 2.0);
  EXPECT_EQ(s.by_trainer[1].trainer_id, "trainer_b");
  expect_rate(s.by_trainer[1].win_rate, 1, 1, true, "trainer b");
  // s4's unknown result is left out of the win rate, yet its final day counts: (4 + 2) / 2 = 3.
  EXPECT_DOUBLE_EQ(*s.by_trainer[1].average_final_day, 3.0);

  // A lower bound is enough, as only the first two entries are read. Emberfox with four battles
  // stands before tidecrab with two.
  ASSERT_GE(s.by_unit.size(), 2u);
  const UnitFigures& fox = s.by_unit[0];
  EXPECT_EQ(fox.unit_id, "emberfox");
  EXPECT_EQ(fox.showdowns, 2);
  EXPECT_EQ(fox.battles, 4);
  expect_rate(fox.battle_win_rate, 2, 4, true, "emberfox");
  // The average is over battles that have a replay figure. The two battles of s2 have none and are
  // not taken as zero, which would give 150 / 4 = 37.5.
  EXPECT_DOUBLE_EQ(*fox.average_damage_per_battle, 75.0);  // 100 and 50, both at level 1
  EXPECT_DOUBLE_EQ(*fox.average_damage_per_level, 75.0);
  const UnitFigures& crab = s.by_unit[1];
  EXPECT_EQ(crab.unit_id, "tidecrab");
  EXPECT_EQ(crab.battles, 2);
  expect_rate(crab.battle_win_rate, 1, 2, true, "tidecrab");
  EXPECT_FALSE(crab.average_damage_per_battle);  // no replay figure of its own

  ASSERT_EQ(s.opponents_met.size(), 1u);
  EXPECT_EQ(s.opponents_met[0].unit_id, "mossling");
  EXPECT_EQ(s.opponents_met[0].battles, 5);
  expect_rate(s.opponents_met[0].battle_win_rate, 3, 5, true, "against mossling");
}

TEST_F(HandCountedHistory, OverTime) {
  const HistoryStats s = stats();
  EXPECT_EQ(s.this_week.start, "2026-05-04");
  EXPECT_EQ(s.this_week.showdowns, 2);  // s1, and s6 at the week's first instant
  expect_rate(s.this_week.win_rate, 2, 2, true, "this week");
  // Final days 3 for s1 and 1 for s6.
  EXPECT_DOUBLE_EQ(*s.this_week.average_final_day, 2.0);
  EXPECT_EQ(s.this_month.start, "2026-05-01");
  EXPECT_EQ(s.this_month.showdowns, 3);
  expect_rate(s.this_month.win_rate, 2, 3, true, "this month");
  // The whole history starts on the day of the earliest Showdown, s5.
  EXPECT_EQ(s.all_time.start, "2025-04-01");
  EXPECT_EQ(s.all_time.showdowns, 6);
  // 52 weeks including the current one, oldest first: the first starts 51 weeks before 2026-05-04.
  ASSERT_EQ(s.weeks.size(), 52u);
  EXPECT_EQ(s.weeks.front().start, "2025-05-12");
  EXPECT_EQ(s.weeks.back().start, "2026-05-04");
  EXPECT_EQ(s.weeks.back().showdowns, 2);
  EXPECT_EQ(s.weeks[50].start, "2026-04-27");
  EXPECT_EQ(s.weeks[50].showdowns, 1);  // s2, on a Saturday
  // Adding up the weeks shows that no Showdown is counted in two of them and none falls between
  // them.
  std::int64_t in_weeks = 0;
  for (const PeriodFigures& week : s.weeks) in_weeks += week.showdowns;
  EXPECT_EQ(in_weeks, 5);  // all but s5, more than a year ago
}

TEST_F(HandCountedHistory, WeeksAndMonthsFollowTheCalendarGiven) {
  const SystemTime now = parse_utc("2026-05-06T12:00:00Z");
  // An hour west of UTC, s6's start (Monday 00:00 UTC) is still Sunday.
  StatsCalendar west;
  // With the offset, s6 starts on Sunday at 23:00 and goes to the week before, leaving s1 alone in
  // this week.
  west.utc_offset = std::chrono::minutes(-60);
  HistoryStats s = history_stats(journal_.db(), {}, now, west);
  EXPECT_EQ(s.this_week.start, "2026-05-04");
  EXPECT_EQ(s.this_week.showdowns, 1);
  EXPECT_EQ(s.this_week.finished, 1);
  EXPECT_EQ(s.weeks[50].showdowns, 2);  // s2 and s6
  // Weeks from Sunday: s2's Saturday is the week before, s6's Monday this one.
  StatsCalendar sunday;
  sunday.first_weekday = std::chrono::Sunday;
  s = history_stats(journal_.db(), {}, now, sunday);
  // The week now runs from Sunday 2026-05-03, so s1 and s6 are both still in it.
  EXPECT_EQ(s.this_week.start, "2026-05-03");
  EXPECT_EQ(s.this_week.showdowns, 2);
  EXPECT_EQ(s.weeks.back().start, "2026-05-03");
  // A month begins at the calendar's midnight too.
  StatsCalendar east;
  // At UTC+14 the given noon of 30 April is already 02:00 on 1 May, so the current month is May.
  // The same instant in UTC, below, is still April.
  east.utc_offset = std::chrono::minutes(14 * 60);
  s = history_stats(journal_.db(), {}, parse_utc("2026-04-30T12:00:00Z"), east);
  EXPECT_EQ(s.this_month.start, "2026-05-01");
  EXPECT_EQ(s.this_month.showdowns, 3);  // s1, s2, s6; s3 started in April
  s = history_stats(journal_.db(), {}, parse_utc("2026-04-30T12:00:00Z"));
  EXPECT_EQ(s.this_month.start, "2026-04-01");
  // A period is not cut off at the current time: s3 started in April, and s1, s2 and s6 started
  // after the time given, yet all four count.
  EXPECT_EQ(s.this_month.showdowns, 4);
  // Finished counts stand beside the averages they are taken over.
  s = stats();
  EXPECT_EQ(s.totals.wins_counted, 5);
  EXPECT_EQ(s.by_trainer[0].finished, 3);
  EXPECT_EQ(s.all_time.finished, 5);
}

TEST_F(HandCountedHistory, FiguresFollowTheFilters) {
  HistoryQuery trainer;
  trainer.trainer_id = "trainer_b";
  const HistoryStats b = stats(trainer);
  EXPECT_EQ(b.totals.showdowns, 2);
  EXPECT_EQ(b.totals.won, 1);
  EXPECT_EQ(b.totals.unknown, 1);
  // Neither s3 nor s4 was given a board or a final team with units.
  EXPECT_TRUE(b.by_unit.empty());
  ASSERT_EQ(b.by_trainer.size(), 1u);

  HistoryQuery won;
  won.result = HistoryResult::won;
  // The result leaves s1, s3 and s6, and the start date then drops s3, which was won in April.
  won.since = "2026-05-01T00:00:00Z";
  const HistoryStats w = stats(won);
  EXPECT_EQ(w.totals.showdowns, 2);
  expect_rate(w.totals.win_rate, 2, 2, true, "won this month");

  const Json printed = history_stats_json(stats());
  EXPECT_EQ(printed.get("totals").get("winRate").get("count").as_int64(), 3);
  EXPECT_DOUBLE_EQ(printed.get("totals").get("winRate").get("rate").as_number(), 0.75);
  EXPECT_TRUE(printed.get("totals").get("winRate").get("fewerThan5").as_bool());
  // Index 3 is day 4, which has no battles. Its rate is printed as null, so a reader of the JSON
  // can tell it from a rate of zero.
  EXPECT_TRUE(printed.get("byDay").as_array()[3].get("battleWinRate").get("rate").is_null());
  EXPECT_EQ(printed.get("byUnit").as_array()[0].get("unitId").as_string(), "emberfox");
}

TEST(HistoryStats, AJournalWithoutAnIndexHasNoFigures) {
  HistoryJournal journal;
  // catch_up is not called, so the journal holds a Showdown but has never been indexed. The answer
  // must be empty figures, not a failure.
  journal.showdown("one", 1);
  const HistoryStats stats = history_stats(journal.db(), {});
  EXPECT_EQ(stats.totals.showdowns, 0);
  EXPECT_TRUE(stats.by_day.empty());
}

// Random histories against a count done the plain way, Showdown by Showdown.
TEST(HistoryStats, FiguresAgreeWithABruteForceCountOverRandomHistories) {
  const std::vector<std::string> units = {"emberfox", "tidecrab", "mossling", "voltwing"};
  const std::vector<std::string> outcomes = {"won", "lost", "abandoned", ""};
  const std::vector<std::string> results = {"victory", "defeat", "unknown", ""};
  // The sequence of mt19937 is fixed by the C++ standard, and taking the remainder avoids the
  // library's distributions, which may differ between implementations. A failing seed therefore
  // fails again with the same history.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) {
      return static_cast<std::size_t>(rng() % static_cast<unsigned>(n));
    };
    HistoryJournal journal;
    // The expected figures, counted as they are made.
    std::map<std::string, std::int64_t> count;
    // Entries start at zero the first time they are named, as the map value-initialises its
    // arrays.
    std::map<std::int64_t, std::array<std::int64_t, 3>> by_day;  // won, lost, unknown battles
    std::map<std::string, std::array<std::int64_t, 3>> by_unit;  // battles, won, lost
    std::map<std::int64_t, std::array<std::int64_t, 3>> alive;   // reached, judged, alive
    for (int n = 0; n < 30; ++n) {
      const std::int64_t days = 1 + static_cast<std::int64_t>(pick(6));
      const ShowdownRow s = journal.showdown("r" + std::to_string(n), days);
      for (std::int64_t day = 1; day <= days; ++day) {
        const std::string& result = results[pick(results.size())];
        const std::vector<std::string> board = {units[pick(units.size())]};
        journal.pre_battle(s, day, "t", board, {});
        // Counted before the result is looked at: a battle with an unknown result belongs to the
        // unit's battles, but to neither its wins nor its losses.
        ++by_unit[board[0]][0];
        // An empty result writes no round at all, while "unknown" writes one without a usable
        // answer. Both must end up as an unknown battle.
        if (!result.empty()) journal.round(s, day, result, std::nullopt, std::nullopt);
        if (result == "victory")
          ++by_day[day][0], ++by_unit[board[0]][1];
        else if (result == "defeat")
          ++by_day[day][1], ++by_unit[board[0]][2];
        else
          ++by_day[day][2];  // a board without a known result is an unknown battle
      }
      const std::string& outcome = outcomes[pick(outcomes.size())];
      // An empty outcome leaves the Showdown without an end, so it is in progress.
      if (!outcome.empty()) journal.ended(s, outcome, days, 1, 1, "t", {});
      const std::string result = outcome == "won"    ? "won"
                                 : outcome == "lost" ? "lost"
                                 : outcome.empty()   ? "in-progress"
                                                     : "unknown";
      ++count[result];
      for (std::int64_t day = 1; day <= days; ++day) {
        ++alive[day][0];
        // The last day of a Showdown with an unknown end is reached but cannot be judged. One that
        // ended unknown on day 3 adds to reached on days 1 to 3, but to judged and alive on days 1
        // and 2 only. One lost on day 3 is judged there too, and is not alive.
        if (day == days && result == "unknown") continue;
        ++alive[day][1];
        if (day < days || result == "won" || result == "in-progress") ++alive[day][2];
      }
    }
    journal.catch_up();
    const HistoryStats stats = history_stats(journal.db(), {});
    EXPECT_EQ(stats.totals.showdowns, 30);
    EXPECT_EQ(stats.totals.won, count["won"]);
    EXPECT_EQ(stats.totals.lost, count["lost"]);
    EXPECT_EQ(stats.totals.in_progress, count["in-progress"]);
    EXPECT_EQ(stats.totals.unknown, count["unknown"]);
    expect_rate(stats.totals.win_rate, count["won"], count["won"] + count["lost"],
                count["won"] + count["lost"] < 5, "win rate");
    for (const DayFigures& day : stats.by_day) {
      // A day that nobody counted would be created here with zeros, and so differ from the
      // figures.
      const auto& b = by_day[day.day];
      expect_rate(day.battle_win_rate, b[0], b[0] + b[1], b[0] + b[1] < 5,
                  "battles of day " + std::to_string(day.day));
      EXPECT_EQ(day.battles_unknown, b[2]);
      const auto& a = alive[day.day];
      EXPECT_EQ(day.reached, a[0]);
      expect_rate(day.alive_after, a[2], a[1], a[1] < 5, "alive after " + std::to_string(day.day));
    }
    // The loop above visits only days that the figures contain, so a missing day is found by
    // comparing the sizes. The same holds for units below.
    EXPECT_EQ(stats.by_day.size(), alive.size());
    for (const UnitFigures& unit : stats.by_unit) {
      const auto& u = by_unit[unit.unit_id];
      EXPECT_EQ(unit.battles, u[0]) << unit.unit_id;
      EXPECT_EQ(unit.battle_win_rate.count, u[1]) << unit.unit_id;
      EXPECT_EQ(unit.battle_win_rate.of, u[1] + u[2]) << unit.unit_id;
    }
    EXPECT_EQ(stats.by_unit.size(), by_unit.size());
  }
}

}  // namespace
}  // namespace dl
