// The My Showdowns list over the whole history, decided without a window:
// the plain list as the first page, the query each search, filter and sort
// asks for, the next pages, the count line, the indexing that goes on in the
// background until the index is current, and what the cards say of a row.
#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <sstream>

#include "common/time.h"

#include "tests/desktop_app/controller_harness.h"

namespace dl::desktop::test {
namespace {

std::string id_ending(int n) {
  std::ostringstream id;
  id << "showdown-6f1c2d3e-4a5b-4c6d-8e7f-" << std::setw(12) << std::setfill('0') << n;
  return id.str();
}

class HistoryListTest : public ControllerFixture {
 protected:
  // `count` Showdowns, newest first, of `total` in the journal.
  void history_of(int count, std::int64_t total) {
    fake.showdowns.clear();
    for (int n = count; n >= 1; --n) {
      fake.showdowns.push_back(ShowdownSummary{id_ending(n), "complete", n % 30 + 1});
    }
    fake.showdown_total = total;
  }
  const ShowdownListState& shown() const { return screen.listings.back(); }
  std::size_t rows_shown() const { return shown().rows ? shown().rows->size() : 0; }
};

TEST_F(HistoryListTest, ThePlainListIsTheFirstPageOfTheNewestAndPagesOnByTheCursor) {
  history_of(45, 2000);
  controller->refresh_showdowns();
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
  tasks.finish("read");
  ASSERT_EQ(fake.history_queries.size(), 1u);
  const HistoryQuery& first = fake.history_queries[0];
  // The plain query: the journal's own list of the 20 most recently seen.
  EXPECT_FALSE(first.narrowed());
  EXPECT_EQ(first.sort, HistorySort::newest);
  EXPECT_EQ(first.limit, 20);
  EXPECT_FALSE(first.after);
  EXPECT_EQ(rows_shown(), 20u);
  EXPECT_EQ(shown().kept, 0u);
  EXPECT_TRUE(shown().plain);
  EXPECT_TRUE(shown().more);
  EXPECT_EQ(shown().count_line, "20 of 2,000 Showdowns");
  EXPECT_EQ(shown().indexing_line, "");
  EXPECT_EQ(shown().rows->front().archive_showdown_id, id_ending(45));

  // The next pages follow the cursor and are appended to the rows shown.
  controller->show_more_showdowns();
  controller->show_more_showdowns();  // one at a time: the second press waits for the first
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
  tasks.finish("read");
  EXPECT_EQ(fake.history_queries.back().after, std::optional<std::string>("20"));
  EXPECT_EQ(rows_shown(), 40u);
  EXPECT_EQ(shown().kept, 20u);
  EXPECT_EQ(shown().count_line, "40 of 2,000 Showdowns");
  controller->show_more_showdowns();
  tasks.finish("read");
  EXPECT_EQ(rows_shown(), 45u);
  EXPECT_EQ(shown().rows->back().archive_showdown_id, id_ending(1));
  EXPECT_FALSE(shown().more);
  EXPECT_FALSE(controller->more_showdowns());
  // At the end nothing more is read.
  controller->show_more_showdowns();
  EXPECT_TRUE(tasks.queue.empty());

  // REFRESH starts from the first page again.
  controller->refresh_showdowns();
  tasks.finish("read");
  EXPECT_EQ(rows_shown(), 20u);
  EXPECT_EQ(shown().kept, 0u);
  EXPECT_FALSE(fake.history_queries.back().after);
}

TEST_F(HistoryListTest, ThePeriodicRefreshNeverReadsTheList) {
  history_of(3, 3);
  controller->refresh_showdowns();
  tasks.finish("read");
  const std::size_t asked = fake.history_queries.size();
  const std::size_t lists = screen.listings.size();
  for (int n = 0; n < 3; ++n) {
    controller->refresh_runtime(true);
    tasks.finish_all();
  }
  EXPECT_EQ(fake.history_queries.size(), asked);
  EXPECT_EQ(screen.listings.size(), lists);
}

TEST_F(HistoryListTest, EachSearchFilterAndSortAsksTheIndexForItsFirstPage) {
  auto periods = [](HistoryPeriod period) -> PeriodRange {
    switch (period) {
      case HistoryPeriod::today: return {"2027-01-04T23:00:00Z", "2027-01-05T23:00:00Z"};
      case HistoryPeriod::this_week: return {"2027-01-03T23:00:00Z", "2027-01-10T23:00:00Z"};
      default: return {"2026-12-31T23:00:00Z", "2027-12-31T23:00:00Z"};
    }
  };
  controller = std::make_unique<DesktopController>(
      fake.operations(), screen, tasks, RefreshTiming{}, utc_time_text, MonotonicClock{}, periods);
  history_of(37, 2000);
  struct Case {
    const char* name;
    ShowdownQuery query;
    std::function<void(const HistoryQuery&)> check;
  };
  const std::vector<Case> cases = {
      {"search",
       {"  Emberfox "},
       [](const HistoryQuery& q) {
         EXPECT_EQ(q.search, "  Emberfox ");
         EXPECT_FALSE(q.since);
       }},
      {"result",
       {"", HistoryResult::lost},
       [](const HistoryQuery& q) { EXPECT_EQ(q.result, HistoryResult::lost); }},
      {"today in the player's calendar",
       {"", std::nullopt, HistoryPeriod::today},
       [](const HistoryQuery& q) {
         EXPECT_EQ(q.since, std::optional<std::string>("2027-01-04T23:00:00Z"));
         EXPECT_EQ(q.until, std::optional<std::string>("2027-01-05T23:00:00Z"));
       }},
      {"this week and a trainer",
       {"", std::nullopt, HistoryPeriod::this_week, "trainer_wren"},
       [](const HistoryQuery& q) {
         EXPECT_EQ(q.since, std::optional<std::string>("2027-01-03T23:00:00Z"));
         EXPECT_EQ(q.trainer_id, std::optional<std::string>("trainer_wren"));
       }},
      {"most wins",
       {"", std::nullopt, HistoryPeriod::all, std::nullopt, HistorySort::wins},
       [](const HistoryQuery& q) {
         EXPECT_EQ(q.sort, HistorySort::wins);
         EXPECT_FALSE(q.narrowed());
         EXPECT_FALSE(q.since);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller->apply_showdown_query(c.query);
    EXPECT_EQ(controller->showdown_query(), c.query);
    tasks.finish("read");
    c.check(fake.history_queries.back());
    EXPECT_FALSE(fake.history_queries.back().after);
    EXPECT_EQ(shown().kept, 0u);
    EXPECT_FALSE(shown().plain);
    // A search or filter counts the matches; a sort alone counts as the plain list does.
    EXPECT_EQ(shown().count_line,
              c.query.narrowed() ? "37 matching of 2,000" : "20 of 2,000 Showdowns");
  }

  // Escape clears the search alone; the filters stay.
  controller->apply_showdown_query({"wren", HistoryResult::won});
  tasks.finish("read");
  controller->clear_showdown_search();
  tasks.finish("read");
  EXPECT_EQ(fake.history_queries.back().search, "");
  EXPECT_EQ(fake.history_queries.back().result, HistoryResult::won);
  EXPECT_EQ(controller->showdown_query().search, "");
  // Nothing to clear: nothing read.
  controller->clear_showdown_search();
  EXPECT_TRUE(tasks.queue.empty());
}

TEST_F(HistoryListTest, ANextPageOfAnEarlierQueryIsDroppedAndAFailedOneKeepsTheRows) {
  history_of(45, 45);
  controller->refresh_showdowns();
  tasks.finish("read");
  controller->show_more_showdowns();
  // The player searches while the next page is out: the list is the search's.
  controller->apply_showdown_query({"emberfox"});
  tasks.finish("read");  // the page of the plain list, late
  EXPECT_EQ(rows_shown(), 20u);
  EXPECT_EQ(screen.listings.size(), 1u);
  tasks.finish("read");
  EXPECT_EQ(shown().count_line, "45 matching of 45");

  controller->show_more_showdowns();
  fake.showdowns_failure = Failure(kind::SqliteOperationalError, "disk I/O error");
  tasks.finish("read");
  EXPECT_EQ(rows_shown(), 20u);
  EXPECT_EQ(screen.last_notice(), "sqlite3.OperationalError: disk I/O error");
  EXPECT_EQ(screen.notices.back().place, ViewPlace::showdowns);
}

TEST_F(HistoryListTest, AnIndexBehindIsBuiltInBoundedStepsWhileTheListShowsWhatItHas) {
  history_of(20, 10000);
  fake.index_state = {9640, 10000};
  fake.index_step = 1000;  // as much as it is asked for
  controller->apply_showdown_query({"", HistoryResult::won});
  tasks.finish("read");
  EXPECT_EQ(shown().indexing_line, "Indexing your history\u2026 9,640 of 10,000");
  EXPECT_EQ(rows_shown(), 20u);
  EXPECT_TRUE(controller->indexing());
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"index"});
  // Indexing is no short work: the window counts as settled meanwhile.
  EXPECT_TRUE(controller->settled());

  // Another reading while a step is out starts no second indexing.
  controller->refresh_showdowns();
  tasks.finish("read");
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"index"});

  tasks.finish("index");
  EXPECT_EQ(shown().indexing_line, "Indexing your history\u2026 9,840 of 10,000");
  EXPECT_EQ(shown().kept, 20u);  // the rows stay as they are
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"index"});
  tasks.finish("index");
  // Current: the narrowed list is read once more, whole, and the line goes.
  EXPECT_FALSE(controller->indexing());
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
  tasks.finish("read");
  EXPECT_EQ(shown().indexing_line, "");
  EXPECT_EQ(shown().kept, 0u);
  EXPECT_TRUE(tasks.queue.empty());
  // Every step was bounded.
  ASSERT_FALSE(fake.index_calls.empty());
  for (const std::int64_t most : fake.index_calls) EXPECT_EQ(most, 200);
}

TEST_F(HistoryListTest, ThePlainListIsNotReadAgainWhenTheIndexCatchesUpAndAFailedStepStops) {
  history_of(20, 300);
  fake.index_state = {100, 300};
  fake.index_step = 200;
  controller->refresh_showdowns();
  tasks.finish("read");
  const std::size_t asked = fake.history_queries.size();
  tasks.finish("index");
  EXPECT_TRUE(tasks.queue.empty());
  EXPECT_EQ(fake.history_queries.size(), asked);
  EXPECT_EQ(shown().indexing_line, "");
  EXPECT_EQ(shown().count_line, "20 of 300 Showdowns");

  fake.index_state = {0, 300};
  fake.index_failure =
      Failure(kind::SqliteOperationalError, "attempt to write a readonly database");
  controller->refresh_showdowns();
  tasks.finish("read");
  tasks.finish("index");
  EXPECT_FALSE(controller->indexing());
  EXPECT_TRUE(tasks.queue.empty());
  EXPECT_EQ(screen.last_notice(), "sqlite3.OperationalError: attempt to write a readonly database");
  EXPECT_EQ(rows_shown(), 20u);
}

TEST_F(HistoryListTest, TheFiguresOverThePlainListAreReadAgainOnceTheIndexIsWhole) {
  // The figures come from the index alone: read while it is behind, they are
  // those of a part of the history.
  int figures = 0;
  DesktopOperations ops = fake.operations();
  ops.read_stats = [&figures](const HistoryQuery&) {
    ++figures;
    return HistoryStats{};
  };
  controller = std::make_unique<DesktopController>(std::move(ops), screen, tasks);
  history_of(20, 300);
  fake.index_state = {100, 300};
  fake.index_step = 200;
  controller->refresh_showdowns();
  tasks.finish("read");
  tasks.finish("read");  // the figures of the partial index
  EXPECT_EQ(figures, 1);
  tasks.finish("index");
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"read"});
  tasks.finish("read");
  EXPECT_EQ(figures, 2);
  EXPECT_TRUE(tasks.queue.empty());
}

TEST_F(HistoryListTest, RowsOfTheIndexKeepEveryFactTheCardsShow) {
  fake.history = [](const HistoryQuery&) {
    HistoryListing listing;
    HistoryRow row;
    row.archive_showdown_id = id_ending(7);
    row.status = "complete";
    row.days = 12;
    row.first_seen_at = "2026-03-01T18:04:05Z";
    row.ended_at = "2026-03-03T21:10:05Z";
    row.result = HistoryResult::lost;
    row.wins = 9;
    row.lives = 0;
    row.trainer_id = "trainer_wren";
    row.final_team = {{"emberfox", 4}, {"tide_crab", 3}};
    row.capture_completeness = "partial";
    listing.page.rows = {row};
    listing.page.total = listing.page.matching = 1;
    listing.state = {1, 1};
    return listing;
  };
  controller->refresh_showdowns();
  tasks.finish("read");
  ASSERT_EQ(rows_shown(), 1u);
  const ShowdownSummary& card = shown().rows->front();
  EXPECT_EQ(showdown_card_caption(card), "DAY 12 \u00b7 COMPLETE");
  EXPECT_EQ(showdown_card_name(card), "Showdown 000000000007");
  EXPECT_EQ(showdown_card_line(card, utc_time_text),
            "Started 2026-03-01 18:04 UTC \u00b7 12 days \u00b7 Lost \u00b7 9 wins \u00b7 0 lives");
  EXPECT_EQ(showdown_card_facts(card, utc_time_text),
            "Trainer Wren \u00b7 Ended 2026-03-03 21:10 UTC after 2 days 3 h \u00b7 Result: lost "
            "\u00b7 Team: Emberfox, Tide Crab");
  EXPECT_EQ(showdown_card_description(card, utc_time_text),
            "Started 2026-03-01 18:04 UTC \u00b7 Result: lost");
  EXPECT_EQ(shown().count_line, "1 of 1 Showdown");
}

TEST(HistoryTexts, DurationsResultsAndCounts) {
  struct Duration {
    std::int64_t seconds;
    const char* text;
  };
  for (const Duration& d : std::vector<Duration>{{0, "under a minute"},
                                                 {59, "under a minute"},
                                                 {60, "1 min"},
                                                 {3599, "59 min"},
                                                 {3600, "1 h"},
                                                 {5 * 3600 + 12 * 60 + 30, "5 h 12 min"},
                                                 {24 * 3600, "1 day"},
                                                 {2 * 86400 + 3 * 3600 + 59, "2 days 3 h"},
                                                 {400 * 86400, "400 days"}}) {
    EXPECT_EQ(duration_text(d.seconds), d.text) << d.seconds;
  }
  // Facts the index does not know are left out; the result is always said.
  ShowdownSummary running{"s", "capturing", 2, "2026-03-01T18:04:05Z"};
  EXPECT_EQ(showdown_card_facts(running, utc_time_text), "Result: in progress");
  ShowdownSummary unknown{"s", "complete", 2, "2026-03-01T18:04:05Z", true, "unknown"};
  unknown.ended_at = "2026-03-01T18:20:00Z";
  EXPECT_EQ(showdown_card_facts(unknown, utc_time_text),
            "Ended 2026-03-01 18:20 UTC after 15 min \u00b7 Result: unknown");
  // An end stored before the start (a clock set back) says no duration.
  unknown.ended_at = "2026-03-01T17:00:00Z";
  EXPECT_EQ(showdown_card_facts(unknown, utc_time_text),
            "Ended 2026-03-01 17:00 UTC \u00b7 Result: unknown");
  EXPECT_EQ(history_count_line(20, 2000, 2000, false), "20 of 2,000 Showdowns");
  EXPECT_EQ(history_count_line(20, 37, 2000, true), "37 matching of 2,000");
  EXPECT_EQ(history_count_line(0, 0, 0, false), "0 of 0 Showdowns");
  EXPECT_EQ(history_indexing_line({1240, 10000}), "Indexing your history\u2026 1,240 of 10,000");
  EXPECT_EQ(history_indexing_line({10000, 10000}), "");
}

TEST(HistoryPeriods, TheUtcCalendarBoundsEachPeriodAroundNow) {
  EXPECT_FALSE(utc_period_bounds(HistoryPeriod::all).since);
  const std::string now = utc_now();
  for (const HistoryPeriod period : {HistoryPeriod::today, HistoryPeriod::this_week,
                                     HistoryPeriod::this_month, HistoryPeriod::this_year}) {
    const PeriodRange range = utc_period_bounds(period);
    ASSERT_TRUE(range.since && range.until);
    EXPECT_LE(*range.since, now);
    EXPECT_GT(*range.until, now);
    EXPECT_EQ(range.since->substr(10), "T00:00:00Z");
  }
  const PeriodRange year = utc_period_bounds(HistoryPeriod::this_year);
  EXPECT_EQ(year.since->substr(4), "-01-01T00:00:00Z");
  EXPECT_EQ(year.until->substr(0, 4), std::to_string(std::stoi(year.since->substr(0, 4)) + 1));
  const PeriodRange month = utc_period_bounds(HistoryPeriod::this_month);
  EXPECT_EQ(month.since->substr(7), "-01T00:00:00Z");
}

}  // namespace
}  // namespace dl::desktop::test
