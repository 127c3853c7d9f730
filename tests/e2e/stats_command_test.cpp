// `stats` prints every figure of the window's Stats page: for a table of
// filters its output is what the window's read gives, member for member; its
// malformed command lines and missing journals end as every command's do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/desktop_operations.h"
#include "journal/history_stats.h"
#include "recorder/config.h"
#include "recorder/history_command.h"
#include "tests/support/test_support.h"
#include "tools/history/recorded_history.h"

namespace dl {
namespace {

// Gives back a default Json when the run fails, so that output which may not be JSON is never
// parsed. The failure is already recorded by then, but the caller goes on, and one that reads
// members needs its own check first.
Json stats_of(const std::filesystem::path& data_dir, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"stats", "--data-dir", data_dir.string()};
  args.insert(args.end(), options.begin(), options.end());
  const auto result = test::run_worker(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.exit_status == 0 ? parse_json(result.out) : Json();
}

TEST(StatsCommand, PrintsWhatTheWindowsStatsPageReadsForEachFilter) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  history::add_varied_history(data_dir, 180, 44, history::EvidenceCopies::none);
  desktop::DesktopPlaces places;
  places.data_dir = data_dir;
  places.config = load_program_config(read_process_facts());
  const desktop::DesktopOperations operations = desktop::desktop_operations(places);
  // The operation is a member that can be unset, so it is tested once here before the loop calls
  // it.
  ASSERT_TRUE(operations.read_stats);

  const Json all = stats_of(data_dir, {});
  // Stops the test if the unfiltered run failed, since the totals read from `all` below would mean
  // nothing.
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all.get("totals").get("showdowns").as_int64(), 180);
  const std::string trainer = "trainer_odile";

  // The options and the query state the same filter in two forms and have to be changed together.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    HistoryQuery query;
  };
  HistoryQuery won;
  won.result = HistoryResult::won;
  HistoryQuery by_trainer;
  by_trainer.trainer_id = trainer;
  HistoryQuery period;
  period.since = *history_since_bound("2026-06-01");
  period.until = *history_until_bound("2026-12-31");
  // Copied after the trainer was set on `by_trainer`, so this query carries both filters. Moving
  // the copy above that assignment would lose the trainer and no longer match its options.
  HistoryQuery together = by_trainer;
  together.result = HistoryResult::lost;
  const std::vector<Case> cases = {
      {"everything", {}, HistoryQuery{}},
      {"won", {"--result", "won"}, won},
      {"a trainer", {"--trainer", trainer}, by_trainer},
      {"a period", {"--since", "2026-06-01", "--until", "2026-12-31"}, period},
      {"a trainer's losses", {"--trainer", trainer, "--result", "lost"}, together},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json printed = stats_of(data_dir, c.options);
    // The window's figures pass through `history_stats_json` first, so both sides are compared as
    // canonical text of the same shape.
    const Json read = history_stats_json(operations.read_stats(c.query));
    EXPECT_EQ(canonical_json(printed), canonical_json(read));
  }
  // The filters narrow the figures as they say.
  const Json only_won = stats_of(data_dir, {"--result", "won"});
  // The table above would still pass if both sides ignored a filter in the same way. These checks
  // compare a filtered run with the unfiltered one instead: if 70 of the 180 Showdowns were won,
  // the filtered run must report 70 won, 0 lost and 70 in total.
  EXPECT_EQ(only_won.get("totals").get("won").as_int64(), all.get("totals").get("won").as_int64());
  EXPECT_EQ(only_won.get("totals").get("lost").as_int64(), 0);
  EXPECT_EQ(only_won.get("totals").get("showdowns").as_int64(),
            all.get("totals").get("won").as_int64());
}

// Keeps two kinds of failure apart by exit status: 2 for a command line that is refused, 1 for a
// journal that is not there.
TEST(StatsCommand, MalformedOptionsAndMissingJournalsEndAsEveryCommandDoes) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  history::add_varied_history(data_dir, 12, 5, history::EvidenceCopies::none);
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* said;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"--result", "draw"}, 2, "argument --result: invalid choice: 'draw'"},
      {{"--since", "yesterday"}, 2, "argument --since: invalid date"},
      {{"--limit", "5"}, 2, "argument --limit: not allowed with stats"},
      {{"--sort", "wins"}, 2, "argument --sort: not allowed with stats"},
      {{"--after", "n|x|1"}, 2, "argument --after: not allowed with stats"},
  };
  for (const Case& c : cases) {
    // The data folder holds a real journal of 12 Showdowns, so the options alone can be the cause
    // of the failure.
    std::vector<std::string> args = {"stats", "--data-dir", data_dir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = test::run_worker(args);
    EXPECT_EQ(result.exit_status, c.status) << c.said;
    // Searched for anywhere in standard error, because the usage text is printed to the same
    // stream.
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: "), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // This folder is not created by the test, so neither it nor a journal exists when the command
  // runs.
  const auto empty = dir.path() / "empty";
  const auto missing = test::run_worker({"stats", "--data-dir", empty.string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("recorder.sqlite3"), std::string::npos) << missing.err;
  // SQLite can create a missing database when it opens one. A command that only reads must not
  // leave an empty journal behind, which a later run could take for a real one.
  EXPECT_FALSE(std::filesystem::exists(empty / "recorder.sqlite3"));
}

}  // namespace
}  // namespace dl
