// The window and the command line list the same history the same way: for a
// table of searches, filters, sorts and pages, the rows the window's read
// gives are the rows `history` prints, member for member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/desktop_operations.h"
#include "journal/data_layout.h"
#include "recorder/config.h"
#include "recorder/history_command.h"
#include "tests/support/test_support.h"
#include "tools/history/recorded_history.h"

namespace dl {
namespace {

// One selection of history rows written twice, as command-line options and as the query for the
// window's read. Nothing derives one form from the other, so an edit to `options` needs the
// matching edit to `query`, or the two sides compare different selections.
struct Case {
  std::string name;
  std::vector<std::string> options;
  HistoryQuery query;
};

// Lets a changed query be written inside the table's initializer list: it starts from a default
// HistoryQuery, and fields the callback leaves alone keep their defaults, just as an omitted
// option does. The callback runs before the return, so capturing locals by reference is fine.
HistoryQuery make(const std::function<void(HistoryQuery&)>& set) {
  HistoryQuery query;
  set(query);
  return query;
}

TEST(HistoryWindowAgreement, TheWindowAndTheCommandListTheSameRows) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto made = history::add_varied_history(data_dir, 240, 31, history::EvidenceCopies::none,
                                                parse_utc("2026-12-31T12:00:00Z"));
  desktop::DesktopPlaces places;
  places.data_dir = data_dir;
  places.config = load_program_config(read_process_facts());
  const desktop::DesktopOperations operations = desktop::desktop_operations(places);

  // Uses EXPECT rather than ASSERT because a lambda that returns a value cannot contain a fatal
  // assertion. After a failed run the output is therefore still parsed, and the worker's standard
  // error is in the failure message.
  const auto command = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {"history", "--data-dir", data_dir.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto result = test::run_worker(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return parse_json(result.out);
  };
  // The command catches the index up whole; the window then reads it as built.
  const Json everything = command({"--sort", "oldest", "--limit", "1000"});
  // The limit of 1000 is above the 240 copies made, so one page has to hold them all. The size
  // must be settled before the next line indexes into the rows: 240 / 3 picks row 80.
  ASSERT_EQ(everything.get("rows").size(), made.size());
  const Json& sample = everything.get("rows").as_array()[made.size() / 3];
  const std::string trainer = sample.get("trainerId").as_string();
  const std::string id = sample.get("showdownId").as_string();
  const std::string unit = sample.get("finalTeam").as_array().front().get("unitId").as_string();
  // Both cursors come from the command and are later given to both sides, so the window has to
  // accept what the command printed. This one follows 15 rows by wins, and its case repeats that
  // sort and limit, which makes it ask for the 16th to 30th rows.
  const std::string wins_cursor =
      command({"--sort", "wins", "--limit", "15"}).get("next").as_string();
  const std::string newest_cursor = command({"--limit", "20"}).get("next").as_string();

  const std::vector<Case> cases = {
      {"the plain list", {}, HistoryQuery{}},
      {"its next page", {"--after", newest_cursor}, make([&](HistoryQuery& q) {
         q.after = newest_cursor;
       })},
      {"won", {"--result", "won"}, make([](HistoryQuery& q) { q.result = HistoryResult::won; })},
      {"in progress by days",
       {"--result", "in-progress", "--sort", "days"},
       make([](HistoryQuery& q) {
         q.result = HistoryResult::in_progress;
         q.sort = HistorySort::days;
       })},
      {"unknown, oldest", {"--result", "unknown", "--sort", "oldest"}, make([](HistoryQuery& q) {
         q.result = HistoryResult::unknown;
         q.sort = HistorySort::oldest;
       })},
      {"a trainer", {"--trainer", trainer}, make([&](HistoryQuery& q) { q.trainer_id = trainer; })},
      {"a period", {"--since", "2026-04-01", "--until", "2026-06-30"}, make([](HistoryQuery& q) {
         // The query holds bounds where the command takes date text, so the same two dates go
         // through the conversion functions here.
         q.since = *history_since_bound("2026-04-01");
         q.until = *history_until_bound("2026-06-30");
       })},
      {"an id's end", {"--search", id.substr(id.size() - 12)}, make([&](HistoryQuery& q) {
         // Needs an id of at least 12 characters. With a shorter one the unsigned subtraction
         // wraps round and `substr` throws.
         q.search = id.substr(id.size() - 12);
       })},
      {"a unit, by wins, 50 a page",
       {"--search", unit, "--sort", "wins", "--limit", "50"},
       make([&](HistoryQuery& q) {
         q.search = unit;
         q.sort = HistorySort::wins;
         q.limit = 50;
       })},
      {"the second page by wins",
       {"--sort", "wins", "--limit", "15", "--after", wins_cursor},
       make([&](HistoryQuery& q) {
         q.sort = HistorySort::wins;
         q.limit = 15;
         q.after = wins_cursor;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command has to run before the read, because the window does not bring the index up to
    // date itself.
    const Json printed = command(c.options);
    const desktop::HistoryListing listing = operations.read_history(c.query);
    const Json shown = history_page_json(listing.page);
    // Two empty lists would also agree, so a case that matches nothing must fail here instead of
    // passing without having compared a row.
    EXPECT_FALSE(printed.get("rows").as_array().empty());
    EXPECT_EQ(canonical_json(shown.get("rows")), canonical_json(printed.get("rows")));
    EXPECT_EQ(shown.get("matching"), printed.get("matching"));
    EXPECT_EQ(shown.get("total"), printed.get("total"));
    EXPECT_EQ(shown.get("next"), printed.get("next"));
    EXPECT_TRUE(listing.state.current());
  }
}

}  // namespace
}  // namespace dl
