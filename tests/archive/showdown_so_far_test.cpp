// The record as far as a Showdown has come: what the window's Showdown page
// reads while the Showdown is still being played or replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/showdown_record.h"
#include "common/json.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using namespace archive_test;
using game_sim::BattleResult;
using game_sim::ShowdownScript;

// Plays a short Showdown into a scratch journal, takes something away with SQL or by deleting a
// file, and looks at what build_showdown_so_far still returns. The fixture owns the directory and
// the journal, and so_far() builds the record anew from both, so it sees a change made just before
// it. A day needs its summary, so summarize_all_days() has to follow play(). day_numbers() keeps
// the record's own order, which makes the tests pin the order of the days as well.
std::vector<std::int64_t> day_numbers(const Json& record) {
  std::vector<std::int64_t> days;
  for (const Json& day : record.get("days").as_array())
    days.push_back(day.get("day").as_integer().value);
  return days;
}

class ShowdownSoFarTest : public ::testing::Test {
 protected:
  Json so_far() {
    return build_showdown_so_far(journal_.database(), journal_.data_dir(), journal_.id());
  }
  // Must stay above journal_: members are built in the order of declaration, and journal_ takes
  // its path from here.
  test::ScratchDir dir_;
  ArchiveJournal journal_{dir_.path()};
};

TEST_F(ShowdownSoFarTest, DaysWithoutSummaryOrEvidenceAreLeftOutWhereTheArchiveRefuses) {
  journal_.play(ShowdownScript{.days = 3, .outcome = BattleResult::Victory});
  journal_.summarize_all_days();
  const std::int64_t id = journal_.showdown().id;
  // Every day there: the same record the archive is built from.
  EXPECT_EQ(
      canonical_json(so_far()),
      canonical_json(build_showdown(journal_.database(), journal_.data_dir(), journal_.id())));

  struct Case {
    const char* name;
    std::string change;
    std::vector<std::int64_t> days;
  };
  const std::vector<Case> cases = {
      {"day 2 waiting for its replay", "DELETE FROM battle_summaries WHERE day = 2", {1, 3}},
      {"no replay yet", "DELETE FROM battle_summaries", {}},
      {"a summary beyond the latest day", "UPDATE showdowns SET latest_day = 2", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.sql(c.change);
    const Json record = so_far();
    EXPECT_EQ(day_numbers(record), c.days);
    // The script ends in a Victory, yet the record reads as in progress in these cases, even when
    // the summaries of days 1 and 2 are complete up to latest_day.
    EXPECT_EQ(record.get("completionStatus"), Json("in-progress"));
    EXPECT_NE(failure_of(
                  [&] { build_showdown(journal_.database(), journal_.data_dir(), journal_.id()); }),
              "no failure");
    // Puts back three summaries and latest_day 3, so that a case does not inherit the change of
    // the one before it.
    journal_.sql("DELETE FROM battle_summaries");
    journal_.sql("UPDATE showdowns SET latest_day = 3 WHERE id = ?", {id});
    journal_.summarize_all_days();
  }
  // No summary at all: no observation time yet.
  journal_.sql("DELETE FROM battle_summaries");
  EXPECT_TRUE(so_far().get("observedAt").is_null());
}

TEST_F(ShowdownSoFarTest, MissingEvidenceLeavesItsDayOutAndTheModeUnknown) {
  journal_.play(ShowdownScript{.days = 2, .outcome = BattleResult::Victory});
  journal_.summarize_all_days();
  // The summary of day 1 stays in the database, so the missing file alone is what drops the day.
  std::filesystem::remove(journal_.evidence_file(1));
  const Json record = so_far();
  EXPECT_EQ(day_numbers(record), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(canonical_json(record.get("mode")),
            R"({"curated":false,"endless":false,"ranked":false})");
}

TEST_F(ShowdownSoFarTest, UnknownShowdownsAndMalformedRecapsStillFail) {
  journal_.play(ShowdownScript{.days = 2, .outcome = BattleResult::Victory});
  journal_.summarize_all_days();
  EXPECT_EQ(failure_of([&] {
              build_showdown_so_far(journal_.database(), journal_.data_dir(),
                                    "showdown-00000000-0000-4000-8000-000000000000");
            }),
            "ValueError: Recorder Showdown was not found");
  // The row for day 2 exists but units is an object here. Such a day raises a failure instead of
  // being skipped like a day without a summary.
  journal_.sql(
      "UPDATE battle_summaries SET payload_json = '{\"units\": {}, \"teams\": []}' "
      "WHERE day = 2");
  EXPECT_EQ(failure_kind_of([&] { so_far(); }), "TypeError");
}

}  // namespace
}  // namespace dl
