// What opening a Showdown's page does, decided without a window: the record
// read in the background, the day it opens on, moving between days, reads
// that come back late or for a page already left, failures, the periodic
// refresh following a Showdown still being played, and the way back.
#include <gtest/gtest.h>

#include <memory>

#include "tests/desktop_app/controller_harness.h"

namespace dl::desktop::test {
namespace {

const char* const ID = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

Json record_of(int latest_day, std::vector<int> replayed) {
  Json days = Json::array();
  for (int day : replayed) {
    days.push_back(Json::object({{"day", day},
                                 {"result", "victory"},
                                 {"playerWinsBefore", day - 1},
                                 {"playerWinsAfter", day},
                                 {"playerLivesBefore", 3},
                                 {"playerLivesAfter", 3}}));
  }
  return Json::object({{"showdownId", ID},
                       {"startedAt", "2026-03-01T18:04:05Z"},
                       {"latestObservedDay", latest_day},
                       {"days", std::move(days)}});
}

class ShowdownPageControllerTest : public ControllerFixture {
 protected:
  const ShowdownPageView& page() const { return screen.pages.back(); }
};

TEST_F(ShowdownPageControllerTest, OpeningReadsInTheBackgroundAndShowsTheLatestReplayedDay) {
  fake.record = record_of(3, {1, 2});
  controller->open_showdown(ID);
  // At once: the page with its title, saying it is being read.
  ASSERT_EQ(screen.pages.size(), 1u);
  EXPECT_EQ(page().title, "Showdown 0123456789ab");
  EXPECT_EQ(page().problem, "Reading this Showdown\u2026");
  EXPECT_TRUE(fake.read_records.empty());
  tasks.finish("read");
  EXPECT_EQ(fake.read_records, std::vector<std::string>{ID});
  EXPECT_EQ(page().problem, "");
  EXPECT_EQ(page().selected_day, 2);
  EXPECT_TRUE(page().player.has_value());
  EXPECT_EQ(controller->open_page(), std::optional<std::string>(ID));
}

TEST_F(ShowdownPageControllerTest, DaysAreSelectedAndSteppedWithinTheShowdownWithoutReadingAgain) {
  fake.record = record_of(3, {1, 2});
  controller->open_showdown(ID);
  tasks.finish("read");
  struct Case {
    const char* name;
    std::function<void()> act;
    std::int64_t day;
  };
  for (const Case& c : std::vector<Case>{
           {"select day 1", [&] { controller->select_page_day(1); }, 1},
           {"step back from the first day", [&] { controller->step_page_day(-1); }, 1},
           {"step forward", [&] { controller->step_page_day(1); }, 2},
           {"to the waiting day", [&] { controller->step_page_day(1); }, 3},
           {"past the last day", [&] { controller->step_page_day(1); }, 3},
           {"a day beyond the Showdown", [&] { controller->select_page_day(9); }, 3},
       }) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_EQ(controller->page_day(), c.day);
    EXPECT_EQ(page().selected_day, c.day);
  }
  EXPECT_FALSE(page().player.has_value());  // day 3 waits for its replay
  EXPECT_TRUE(tasks.queue.empty());
  EXPECT_EQ(fake.read_records.size(), 1u);
}

TEST_F(ShowdownPageControllerTest, BackShowsTheListReadAgainAndLateReadsOfTheLeftPageAreDropped) {
  fake.record = record_of(2, {1, 2});
  controller->open_showdown(ID);
  controller->close_showdown();
  EXPECT_EQ(screen.pages_closed, 1);
  EXPECT_FALSE(controller->open_page());
  const std::size_t shown = screen.pages.size();
  tasks.finish("read");  // the page's read, back after the page was left
  EXPECT_EQ(screen.pages.size(), shown);
  tasks.finish("read");  // the list
  EXPECT_EQ(screen.lists.size(), 1u);
  // Back again does nothing more without a page.
  controller->close_showdown();
  EXPECT_EQ(screen.pages_closed, 1);
}

TEST_F(ShowdownPageControllerTest, AFailedFirstReadSaysSoOnThePageALaterOneKeepsWhatIsShown) {
  fake.record_failure = Failure(kind::ValueError, "Recorder Showdown was not found");
  controller->open_showdown(ID);
  tasks.finish("read");
  EXPECT_EQ(page().problem,
            "This Showdown could not be read. ValueError: Recorder Showdown was not found");
  EXPECT_TRUE(page().days.empty());

  fake.record_failure.reset();
  fake.record = record_of(2, {1});
  controller->open_showdown(ID);
  tasks.finish("read");
  const std::size_t shown = screen.pages.size();
  fake.record_failure = Failure(kind::SqliteOperationalError, "database is locked");
  controller->refresh_runtime(true);
  tasks.finish("read");  // the refresh, which reads the open page again
  tasks.finish("read");
  EXPECT_EQ(screen.pages.size(), shown);
  EXPECT_EQ(page().problem, "");
}

TEST_F(ShowdownPageControllerTest, ThePeriodicRefreshFollowsAShowdownStillBeingPlayed) {
  fake.record = record_of(2, {1});
  controller->open_showdown(ID);
  tasks.finish("read");
  controller->select_page_day(2);
  EXPECT_FALSE(page().player.has_value());
  // Day 2 has been replayed meanwhile and day 3 begun.
  fake.record = record_of(3, {1, 2});
  controller->refresh_runtime(false);  // not periodic: the page is not read
  tasks.finish("read");
  EXPECT_FALSE(tasks.has("read"));
  controller->refresh_runtime(true);
  tasks.finish("read");
  tasks.finish("read");
  // The selected day stays; its boards are there now.
  EXPECT_EQ(page().selected_day, 2);
  EXPECT_TRUE(page().player.has_value());
  EXPECT_EQ(page().days.size(), 3u);
}

}  // namespace
}  // namespace dl::desktop::test
