// The line under each Showdown's card texts (when it started, in the
// player's time, how many days, how it went, wins and lives) and the count
// over a list that shows only the newest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_app/window/status_texts.h"

namespace dl::desktop {
namespace {

std::string local(const std::string& utc) { return "local(" + utc.substr(0, 10) + ")"; }

TEST(ShowdownLine, SaysWhenHowLongHowItWentAndWhatWasLeft) {
  const std::string started = "2026-03-01T18:04:05Z";
  struct Case {
    const char* name;
    ShowdownSummary showdown;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"won, ended",
       {"s", "complete", 4, started, true, "victory", 10, 2},
       "Started local(2026-03-01) \u00b7 4 days \u00b7 Won \u00b7 10 wins \u00b7 2 lives"},
      {"lost, one of each",
       {"s", "complete", 1, started, true, "defeat", 1, 1},
       "Started local(2026-03-01) \u00b7 1 day \u00b7 Lost \u00b7 1 win \u00b7 1 life"},
      {"ended without a known result",
       {"s", "complete", 2, started, true, "unknown", 0, 0},
       "Started local(2026-03-01) \u00b7 2 days \u00b7 Ended \u00b7 0 wins \u00b7 0 lives"},
      {"in progress, nothing known yet",
       {"s", "capturing", 0, started, false, "", {}, {}},
       "Started local(2026-03-01) \u00b7 0 days \u00b7 In progress"},
      {"no start time stored",
       {"s", "capturing", 3, "", false, "", 2, {}},
       "3 days \u00b7 In progress \u00b7 2 wins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(showdown_card_line(c.showdown, local), c.line);
  }
  // Without a desktop zone the time is said in UTC.
  EXPECT_EQ(showdown_card_line(cases[3].showdown, utc_time_text),
            "Started 2026-03-01 18:04 UTC \u00b7 0 days \u00b7 In progress");
}

TEST(ShowdownLine, TheListSaysWhenItShowsOnlyTheNewest) {
  EXPECT_EQ(showdown_list_count(20, 143), "20 newest of 143");
  EXPECT_EQ(showdown_list_count(20, 1200), "20 newest of 1,200");
  EXPECT_EQ(showdown_list_count(20, 20), "");
  EXPECT_EQ(showdown_list_count(3, 3), "");
  EXPECT_EQ(showdown_list_count(0, 0), "");
}

TEST(ShowdownLine, CountsAreGroupedAndTimesReadAsStored) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1240), "1,240");
  EXPECT_EQ(grouped(-1234567), "-1,234,567");
  EXPECT_EQ(utc_time_text("2026-03-01T18:04:05.000120Z"), "2026-03-01 18:04 UTC");
  EXPECT_EQ(utc_time_text("yesterday"), "yesterday");
}

}  // namespace
}  // namespace dl::desktop
