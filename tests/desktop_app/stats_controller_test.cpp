// What the Stats page does, decided without a window: it opens at once and
// adds up in the background the Showdowns of the list's filters (never its
// search), the summary over the list follows each reading of the list, a
// reading that comes back late is dropped, a failure says so on the page, and
// BACK returns to the list as it was.
#include <gtest/gtest.h>

#include <memory>

#include "tests/desktop_app/controller_harness.h"

namespace dl::desktop::test {
namespace {

class StatsScreen : public NotingScreen {
 public:
  std::vector<StatsPageView> stats_pages;
  int stats_closed = 0;
  std::vector<std::string> summaries;

  void show_stats_page(const StatsPageView& view) override { stats_pages.push_back(view); }
  void close_stats_page() override { ++stats_closed; }
  void show_stats_summary(const std::string& line) override { summaries.push_back(line); }
};

HistoryStats counted_stats(std::int64_t won, std::int64_t lost) {
  HistoryStats stats;
  stats.totals.showdowns = won + lost;
  stats.totals.finished = won + lost;
  stats.totals.won = won;
  stats.totals.lost = lost;
  stats.totals.win_rate = {won, won + lost, won + lost < FEW_SHOWDOWNS};
  return stats;
}

class StatsControllerTest : public ::testing::Test {
 protected:
  FakeOperations fake;
  StatsScreen screen;
  QueuedTasks tasks;
  std::vector<HistoryQuery> asked;
  HistoryStats answer = counted_stats(3, 1);
  std::optional<Failure> failure;
  std::unique_ptr<DesktopController> controller;

  void SetUp() override {
    DesktopOperations ops = fake.operations();
    ops.read_stats = [this](const HistoryQuery& query) {
      asked.push_back(query);
      if (failure) throw *failure;
      return answer;
    };
    controller = std::make_unique<DesktopController>(std::move(ops), screen, tasks);
  }
};

TEST_F(StatsControllerTest, ThePageOpensAtOnceAndAddsUpTheListsFiltersNotItsSearch) {
  ShowdownQuery query;
  query.search = "emberfox";
  query.result = HistoryResult::won;
  query.trainer_id = "trainer_wren";
  query.sort = HistorySort::wins;
  controller->apply_showdown_query(query);
  tasks.finish_all();
  asked.clear();

  controller->open_stats();
  EXPECT_TRUE(controller->stats_open());
  ASSERT_EQ(screen.stats_pages.size(), 1u);
  EXPECT_FALSE(screen.stats_pages.back().read);
  EXPECT_EQ(screen.stats_pages.back().problem, "Adding up your history\u2026");
  EXPECT_EQ(screen.stats_pages.back().scope,
            "All time \u00b7 Trainer Wren \u00b7 Won (the search is not counted)");
  EXPECT_TRUE(asked.empty());  // nothing is read on the window's thread

  tasks.finish("read");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].search, "");
  EXPECT_EQ(asked[0].result, HistoryResult::won);
  EXPECT_EQ(asked[0].trainer_id, std::optional<std::string>("trainer_wren"));
  EXPECT_FALSE(asked[0].after.has_value());
  ASSERT_EQ(screen.stats_pages.size(), 2u);
  const StatsPageView& page = screen.stats_pages.back();
  EXPECT_TRUE(page.read);
  EXPECT_EQ(page.problem, "");
  EXPECT_EQ(page.summary, "4 Showdowns \u00b7 75% won (fewer than 5 Showdowns)");
  EXPECT_EQ(page.counted, "Counted: 4 finished Showdowns, 0 in progress");
  // Over the list too, saying that its search is not counted.
  EXPECT_EQ(screen.summaries.back(),
            "4 Showdowns \u00b7 75% won (fewer than 5 Showdowns) \u00b7 the search is not counted");

  // BACK: the list as it was, not read again; a second BACK does nothing.
  const std::size_t lists = screen.listings.size();
  controller->close_stats();
  EXPECT_FALSE(controller->stats_open());
  EXPECT_EQ(screen.stats_closed, 1);
  controller->close_stats();
  EXPECT_EQ(screen.stats_closed, 1);
  EXPECT_TRUE(tasks.queue.empty());
  EXPECT_EQ(screen.listings.size(), lists);
}

TEST_F(StatsControllerTest, TheSummaryOverTheListFollowsEachReadingOfItsFirstPage) {
  controller->refresh_showdowns();
  tasks.finish("read");  // the list
  EXPECT_TRUE(screen.summaries.empty());
  tasks.finish("read");  // its figures
  EXPECT_EQ(screen.summaries,
            std::vector<std::string>{"4 Showdowns \u00b7 75% won (fewer than 5 Showdowns)"});
  // The page is not open: the figures change the line alone.
  EXPECT_TRUE(screen.stats_pages.empty());

  ShowdownQuery lost;
  lost.result = HistoryResult::lost;
  answer = counted_stats(0, 2);
  controller->apply_showdown_query(lost);
  tasks.finish_all();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].result, HistoryResult::lost);
  EXPECT_EQ(screen.summaries.back(), "2 Showdowns \u00b7 0% won (fewer than 5 Showdowns)");
}

TEST_F(StatsControllerTest, AReadingThatComesBackLateIsDropped) {
  // Two readings out at once (the list's, and the page opened meanwhile):
  // the newer answers first, and the older one, back late, changes nothing.
  controller->refresh_showdowns();
  tasks.finish("read");  // the list, which asks for its figures
  controller->open_stats();
  ASSERT_EQ(tasks.queue.size(), 2u);
  std::swap(tasks.queue[0], tasks.queue[1]);
  answer = counted_stats(5, 0);
  tasks.finish("read");  // the newer
  answer = counted_stats(0, 5);
  tasks.finish("read");  // the older
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(screen.stats_pages.back().summary, "5 Showdowns \u00b7 100% won");
  EXPECT_EQ(screen.summaries, std::vector<std::string>{"5 Showdowns \u00b7 100% won"});
}

TEST_F(StatsControllerTest, WhileTheIndexIsBuiltThePageSaysItCountsWhatIsIndexed) {
  fake.index_state = {1240, 10000};
  controller->refresh_showdowns();
  tasks.finish("read");  // the list, from a partial index
  controller->open_stats();
  tasks.finish("read");  // the list's figures
  tasks.finish("read");  // the page's
  EXPECT_TRUE(screen.stats_pages.back().read);
  EXPECT_EQ(screen.stats_pages.back().problem,
            "Indexing your history\u2026 1,240 of 10,000: the figures count the Showdowns indexed "
            "so far");
}

TEST_F(StatsControllerTest, AFailedReadingSaysSoOnThePageAndClearsTheSummary) {
  failure = Failure(kind::RuntimeError, "database is locked");
  controller->open_stats();
  tasks.finish("read");
  const StatsPageView& page = screen.stats_pages.back();
  EXPECT_FALSE(page.read);
  EXPECT_EQ(page.problem, "The figures could not be read. RuntimeError: database is locked");
  EXPECT_EQ(screen.summaries, std::vector<std::string>{""});
}

}  // namespace
}  // namespace dl::desktop::test
