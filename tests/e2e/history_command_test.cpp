// `history` through the built program on a varied history: every filter and
// sort lists exactly the Showdowns it should, page after page, in its order;
// malformed options exit 2 with the usage line; a journal that is missing or
// cannot be read exits 1 naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "tests/support/test_support.h"
#include "tools/history/recorded_history.h"

namespace dl {
namespace {

using test::run_worker;
using test::ScratchDir;

// The tests rely on this lying between 100 and 1000: above 100 the unfiltered listings use the
// larger page size, and up to 1000 one page of the greatest limit holds the whole history.
constexpr int SHOWDOWNS = 300;

// What the journal itself says of one Showdown, read without the index.
struct Known {
  // The archive id, which the command prints as showdownId.
  std::string id;
  // The table's row id; it decides the order of Showdowns last seen at the same moment.
  std::int64_t row = 0;
  // Kept as text because the command prints it unchanged and date_of cuts the day from it;
  // first_seen is the same moment for comparing.
  std::string first_seen_at;
  SystemTime first_seen{};
  SystemTime last_seen{};
  std::string status;
  std::int64_t days = 0;
  // One of won, lost, unknown or in-progress, the words the command prints and --result accepts.
  std::string result;
  std::string trainer;
};

// Any outcome other than the strings "won" and "lost" counts as unknown. The Showdown has still
// ended, so it is not in progress.
std::string outcome_word(const Json& terminal) {
  const Json& outcome = terminal.get("outcome");
  if (outcome == Json("won")) return "won";
  if (outcome == Json("lost")) return "lost";
  return "unknown";
}

// Builds the expected values from the journal's tables with plain queries, so a mistake in the
// history command cannot also slip into what it is compared with.
std::vector<Known> read_known(const std::filesystem::path& database) {
  Database db = open_plain_connection(database);
  std::vector<Known> known;
  // Ordered by row id, so an index into the result picks the same Showdown each time for the same
  // journal.
  for (const Row& row : db.query("SELECT * FROM showdowns ORDER BY id")) {
    Known showdown;
    showdown.id = row.text("archive_showdown_id");
    showdown.row = row.integer("id");
    showdown.first_seen_at = row.text("first_seen_at");
    showdown.first_seen = parse_utc(showdown.first_seen_at);
    showdown.last_seen = parse_utc(row.text("last_seen_at"));
    showdown.status = row.text("status");
    showdown.days = row.integer("latest_day");
    // If a Showdown has several ended events, the one with the highest id counts.
    const auto ended = db.query_one(
        "SELECT payload_json FROM events WHERE showdown_id = ? AND event_type = 'showdown_ended' "
        "ORDER BY id DESC LIMIT 1",
        {showdown.row});
    // Only a Showdown without an ended event takes its trainer from this latest snapshot.
    const auto snapshot = db.query_one(
        "SELECT payload_json FROM snapshots WHERE showdown_id = ? ORDER BY id DESC LIMIT 1",
        {showdown.row});
    if (ended) {
      const Json terminal = parse_json(ended->text("payload_json"));
      showdown.result = outcome_word(terminal);
      showdown.trainer = terminal.get("trainerId").as_string();
    } else {
      // No ended event means in progress, whatever the status column says; the first test checks
      // that the two agree.
      showdown.result = "in-progress";
      showdown.trainer = parse_json(snapshot->text("payload_json")).get("trainerId").as_string();
    }
    known.push_back(showdown);
  }
  return known;
}

// One varied history for the whole file (recording its runs takes seconds).
class HistoryCommand : public ::testing::Test {
 protected:
  // The journal must be recorded before read_known opens it. Both results stay unchanged for the
  // suite: its tests only read, so they can run in any order.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    history::add_varied_history(data_dir(), SHOWDOWNS, 31, history::EvidenceCopies::none,
                                parse_utc("2026-12-31T12:00:00Z"));
    known_ = new std::vector<Known>(read_known(database()));
  }
  static void TearDownTestSuite() {
    delete known_;
    delete dir_;
  }
  // This and the two accessors below work only between SetUpTestSuite and TearDownTestSuite, while
  // the pointers are set.
  static std::filesystem::path data_dir() { return dir_->path() / "data"; }
  static std::filesystem::path database() { return database_path(data_dir()); }
  static const std::vector<Known>& known() { return *known_; }
  // Whether two printed rows are in the order the sort gives: by what they
  // print (wins, days), then by when the journal last saw them, newest first
  // (oldest: the other way round).
  static bool in_order(const std::string& sort, const Json& before, const Json& after) {
    // The printed rows carry no last-seen time, so it is looked up in the journal's own record by
    // id.
    const Known& a = by_id(before.get("showdownId").as_string());
    const Known& b = by_id(after.get("showdownId").as_string());
    // Pairs compare by time first and by row id second, so two different Showdowns never tie and a
    // strict comparison is enough.
    const auto seen_a = std::pair(a.last_seen, a.row);
    const auto seen_b = std::pair(b.last_seen, b.row);
    if (sort == "oldest") return seen_a < seen_b;
    // A row without a wins count is taken as -1 and so belongs after a row with 0 wins in the
    // descending order.
    const auto number = [](const Json& value) {
      return value.is_null() ? std::int64_t{-1} : value.as_int64();
    };
    // Only different counts decide here: 7 before 4 is right, 4 before 7 is wrong, and 7 before 7
    // falls through to the last-seen comparison at the end.
    if (sort == "wins" && number(before.get("wins")) != number(after.get("wins"))) {
      return number(before.get("wins")) > number(after.get("wins"));
    }
    if (sort == "days" && before.get("days") != after.get("days")) {
      return before.get("days").as_int64() > after.get("days").as_int64();
    }
    return seen_a > seen_b;
  }

  // The id must be one of known(), since the element found is returned without a check for the
  // end.
  static const Known& by_id(const std::string& id) {
    return *std::find_if(known().begin(), known().end(),
                         [&](const Known& showdown) { return showdown.id == id; });
  }

  // The command's output, checked to be one indented JSON object.
  static Json history(const std::vector<std::string>& options) {
    // The options follow the command and its data folder, so callers pass only what differs.
    std::vector<std::string> args = {"history", "--data-dir", data_dir().string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto result = run_worker(args);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(options) << result.err;
    const Json page = parse_json(result.out);
    // Writing the parsed page out again must give the same text, which also rules out stray output
    // before or after the object.
    EXPECT_EQ(result.out, indented_json(page) + "\n");
    return page;
  }

 private:
  // Plain static pointers, because the suite's set-up creates the objects and its tear-down
  // deletes them.
  static ScratchDir* dir_;
  static std::vector<Known>* known_;
};

ScratchDir* HistoryCommand::dir_ = nullptr;
std::vector<Known>* HistoryCommand::known_ = nullptr;

// Guards the other tests: a filter test proves little if the generated history lacks the kind of
// run it asks for.
TEST_F(HistoryCommand, TheVariedHistoryHoldsEveryKindOfRun) {
  std::map<std::string, int> results;
  std::set<std::string> trainers;
  std::set<std::int64_t> days;
  // Both bounds start from a real Showdown, so the loop needs no artificial first value.
  SystemTime oldest = known().front().first_seen;
  SystemTime newest = oldest;
  for (const Known& showdown : known()) {
    ++results[showdown.result];
    trainers.insert(showdown.trainer);
    days.insert(showdown.days);
    oldest = std::min(oldest, showdown.first_seen);
    newest = std::max(newest, showdown.first_seen);
    // Holds in both directions: a capturing Showdown has no ended event, and one without an ended
    // event is capturing.
    EXPECT_EQ(showdown.status == "capturing", showdown.result == "in-progress") << showdown.id;
  }
  for (const char* result : {"won", "lost", "in-progress", "unknown"}) {
    // A result that never occurred is created here with count 0, so the check fails and names it.
    EXPECT_GT(results[result], 0) << result;
  }
  EXPECT_GE(trainers.size(), 3U);
  EXPECT_GE(days.size(), 10U);
  EXPECT_GT(newest - oldest, std::chrono::days(300));
  // The time given to the generator is an upper bound that no Showdown reaches.
  EXPECT_LT(newest, parse_utc("2026-12-31T12:00:00Z"));
}

TEST_F(HistoryCommand, WithoutOptionsItListsTheTwentyMostRecentlySeen) {
  const Json page = history({});
  EXPECT_EQ(page.get("total"), Json(SHOWDOWNS));
  // With no filter, every Showdown matches, so matching equals total although only 20 rows are
  // printed.
  EXPECT_EQ(page.get("matching"), Json(SHOWDOWNS));
  std::vector<Known> expected = known();
  std::sort(expected.begin(), expected.end(), [](const Known& a, const Known& b) {
    // Newest first; of two seen at the same moment, the one with the higher row id comes first.
    return std::pair(a.last_seen, a.row) > std::pair(b.last_seen, b.row);
  });
  const JsonArray& rows = page.get("rows").as_array();
  // Stops the test on a wrong count, because the code below takes the first row and indexes the
  // expected list by row.
  ASSERT_EQ(rows.size(), 20U);
  std::vector<std::string> names;
  // Reads the field names in printed order, so moving, adding or renaming a field fails the
  // comparison below.
  for (const auto& [name, value] : rows.front().as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"showdownId", "firstSeenAt", "endedAt", "status",
                                             "result", "days", "wins", "lives", "trainerId",
                                             "finalTeam", "captureCompleteness"}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const Known& showdown = expected[i];
    EXPECT_EQ(row.get("showdownId"), Json(showdown.id)) << i;
    EXPECT_EQ(row.get("firstSeenAt"), Json(showdown.first_seen_at));
    EXPECT_EQ(row.get("status"), Json(showdown.status));
    EXPECT_EQ(row.get("result"), Json(showdown.result));
    EXPECT_EQ(row.get("days"), Json(static_cast<long long>(showdown.days)));
    EXPECT_EQ(row.get("trainerId"), Json(showdown.trainer));
    // An unknown result still has an end time; only a Showdown in progress prints null.
    EXPECT_EQ(row.get("endedAt").is_null(), showdown.result == "in-progress");
    EXPECT_FALSE(row.get("finalTeam").as_array().empty());
    for (const Json& unit : row.get("finalTeam").as_array()) {
      EXPECT_TRUE(unit.get("unitId").is_string());
      EXPECT_TRUE(unit.get("level").is_integer());
    }
  }
  // There are 300 Showdowns and 20 on this page, so there must be a cursor to the next one.
  EXPECT_TRUE(page.get("next").is_string());
}

// Keeps the first ten characters, so "2026-06-01T08:00:00Z" becomes "2026-06-01". Dates in this
// form sort correctly as plain text, which the filters below rely on.
std::string date_of(const Known& showdown) { return showdown.first_seen_at.substr(0, 10); }

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct FilterCase {
  std::string name;
  std::vector<std::string> options;  // --sort among them, or newest
  // Decides from the journal's own record whether the command should list a Showdown under these
  // options.
  std::function<bool(const Known&)> matches;
};

TEST_F(HistoryCommand, EveryFilterAndSortListsExactlyItsMatchesPageByPage) {
  // The trainer, day, time and id used by the cases come from this real Showdown, so they refer to
  // something the journal holds.
  const Known& sample = known()[SHOWDOWNS / 2];
  // The last case searches for the part after the first underscore. Without an underscore, npos +
  // 1 wraps to 0 and the whole id is searched for.
  const std::string trainer = sample.trainer;
  const std::string day = date_of(sample);
  const std::string short_id = sample.id.substr(sample.id.size() - 12);
  const auto all = [](const Known&) { return true; };
  // A bound given as a day covers that whole day, so the same day for --since and --until lists
  // everything first seen on it. A bound given as a time includes that moment for --since and
  // excludes it for --until, hence >= and < in the two time cases.
  const std::vector<FilterCase> cases = {
      {"everything, newest", {"--sort", "newest"}, all},
      {"everything, oldest", {"--sort", "oldest"}, all},
      {"won", {"--result", "won"}, [](const Known& k) { return k.result == "won"; }},
      {"lost by wins",
       {"--result", "lost", "--sort", "wins"},
       [](const Known& k) { return k.result == "lost"; }},
      {"in progress by days",
       {"--result", "in-progress", "--sort", "days"},
       [](const Known& k) { return k.result == "in-progress"; }},
      {"unknown, oldest",
       {"--result", "unknown", "--sort", "oldest"},
       [](const Known& k) { return k.result == "unknown"; }},
      {"a trainer by days",
       {"--trainer", trainer, "--sort", "days"},
       [&](const Known& k) { return k.trainer == trainer; }},
      {"a summer, days inclusive",
       {"--since", "2026-06-01", "--until", "2026-09-30"},
       [](const Known& k) { return date_of(k) >= "2026-06-01" && date_of(k) <= "2026-09-30"; }},
      {"one day",
       {"--since", day, "--until", day},
       [&](const Known& k) { return date_of(k) == day; }},
      {"since a time",
       {"--since", sample.first_seen_at},
       [&](const Known& k) { return k.first_seen >= sample.first_seen; }},
      {"before a time, oldest",
       {"--until", sample.first_seen_at, "--sort", "oldest"},
       [&](const Known& k) { return k.first_seen < sample.first_seen; }},
      {"lost, a trainer, since spring, by wins",
       {"--result", "lost", "--trainer", trainer, "--since", "2026-03-01", "--sort", "wins"},
       [&](const Known& k) {
         // Different filters narrow each other: a Showdown must satisfy all of them to be listed.
         return k.result == "lost" && k.trainer == trainer && date_of(k) >= "2026-03-01";
       }},
      {"the last 12 characters of an id",
       {"--search", short_id},
       [&](const Known& k) { return k.id == sample.id; }},
      {"a whole id in capitals",
       {"--search", upper(sample.id)},
       [&](const Known& k) { return k.id == sample.id; }},
      {"a trainer's name, by days",
       {"--search", trainer.substr(trainer.find('_') + 1), "--sort", "days"},
       [&](const Known& k) { return k.trainer == trainer; }},
  };
  for (const FilterCase& filter : cases) {
    SCOPED_TRACE(filter.name);
    std::set<std::string> expected;
    for (const Known& showdown : known()) {
      if (filter.matches(showdown)) expected.insert(showdown.id);
    }
    // A case that matches nothing would pass without testing anything, so it ends the test.
    ASSERT_FALSE(expected.empty());
    std::string sort = "newest";
    // Stopping one short of the end keeps options[i + 1] in range; without --sort the order stays
    // newest.
    for (std::size_t i = 0; i + 1 < filter.options.size(); ++i) {
      if (filter.options[i] == "--sort") sort = filter.options[i + 1];
    }
    // Long listings use bigger pages because each page is a run of the program: 300 matches at 40
    // take 8 runs. Short ones use 7, so a listing of even 8 crosses a page boundary.
    const int limit = expected.size() > 100 ? 40 : 7;
    std::vector<Json> listed;
    std::optional<std::string> after;
    // The bound ends the loop even if the command kept returning a cursor.
    for (int pages = 0; pages <= SHOWDOWNS; ++pages) {
      // A fresh copy for each page, so --limit and --after from the previous round do not pile up.
      std::vector<std::string> options = filter.options;
      options.insert(options.end(), {"--limit", std::to_string(limit)});
      if (after) options.insert(options.end(), {"--after", *after});
      const Json page = history(options);
      EXPECT_EQ(page.get("total"), Json(SHOWDOWNS));
      // matching counts the whole filtered listing, not this page, and so stays the same from page
      // to page.
      EXPECT_EQ(page.get("matching"), Json(static_cast<long long>(expected.size())));
      const JsonArray& rows = page.get("rows").as_array();
      EXPECT_LE(rows.size(), static_cast<std::size_t>(limit));
      listed.insert(listed.end(), rows.begin(), rows.end());
      if (page.get("next").is_null() || rows.empty()) break;
      // The cursor is handed back exactly as printed; the test does not look inside it.
      after = page.get("next").as_string();
    }
    std::set<std::string> ids;
    for (const Json& row : listed) ids.insert(row.get("showdownId").as_string());
    // The set drops repeated ids, so a row repeated on a later page makes it smaller than the
    // list.
    EXPECT_EQ(ids.size(), listed.size()) << "a Showdown listed twice";
    EXPECT_EQ(ids, expected);
    // Compares neighbours over the joined pages, so the order is also checked where one page ends
    // and the next begins.
    for (std::size_t i = 1; i < listed.size(); ++i) {
      EXPECT_TRUE(in_order(sort, listed[i - 1], listed[i]))
          << sort << " at " << i << ": " << canonical_json(listed[i - 1]) << " before "
          << canonical_json(listed[i]);
    }
  }
}

TEST_F(HistoryCommand, MalformedOptionsExitTwoWithTheUsageLine) {
  // A limit of 3 leaves more rows to list, so the page carries a cursor. Below it is used without
  // --sort, that is, with the newest order it was not made for.
  const Json wins_page = history({"--sort", "wins", "--limit", "3"});
  const std::string wins_cursor = wins_page.get("next").as_string();
  // The word is in-progress with a hyphen, so in_progress is refused. The limits 0 and 1001 lie
  // just outside the accepted range of 1 to 1000.
  const std::vector<std::vector<std::string>> cases = {
      {"--result", "draw"},
      {"--result", "in_progress"},
      {"--sort", "best"},
      {"--since", "2026-13-01"},
      {"--until", "2026-02-30"},
      {"--since", "yesterday"},
      {"--since", "2026-03-01T12:00:00"},  // a time must say it is UTC
      {"--limit", "0"},
      {"--limit", "1001"},
      {"--limit", "ten"},
      {"--after", "n|bogus|1"},
      {"--after", wins_cursor},  // a cursor of another sort
  };
  for (const auto& options : cases) {
    std::vector<std::string> args = {"history", "--data-dir", data_dir().string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto result = run_worker(args);
    // The journal here is readable, so status 2 comes from the options alone; journal trouble
    // gives status 1.
    EXPECT_EQ(result.exit_status, 2) << testing::PrintToString(options) << result.err;
    EXPECT_TRUE(result.err.starts_with("usage: recorder ")) << result.err;
    EXPECT_NE(result.err.find("recorder: error: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // The page limit's bounds themselves are pages.
  EXPECT_EQ(history({"--limit", "1"}).get("rows").size(), 1U);
  // The limit exceeds the 300 Showdowns, so one page holds them all.
  EXPECT_EQ(history({"--limit", "1000", "--sort", "oldest"}).get("rows").size(),
            static_cast<std::size_t>(SHOWDOWNS));
}

TEST(HistoryCommandJournal, AMissingJournalIsSaidAndNeverMade) {
  ScratchDir dir;
  const auto data_dir = dir.path() / "never-recorded";
  const auto result = run_worker({"history", "--data-dir", data_dir.string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("No journal at " + database_path(data_dir).string()), std::string::npos)
      << result.err;
  // Asking for the history of a folder that was never recorded must not leave an empty journal
  // behind.
  EXPECT_FALSE(std::filesystem::exists(database_path(data_dir)));
}

TEST(HistoryCommandJournal, AJournalThatCannotBeReadIsNamed) {
  ScratchDir dir;
  // Each entry pairs a name for the trace with a function that puts an unusable file at the
  // journal's path.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      journals = {
          {"not a database",
           [](const std::filesystem::path& file) {
             // 4096 bytes of "x" lack the header of an SQLite file, so the content itself is
             // refused.
             test::write_text(file, std::string(4096, 'x'));
           }},
          {"a database without the journal's tables",
           [](const std::filesystem::path& file) {
             // This one is a valid database, so the trouble shows only when the journal's tables
             // are looked for.
             Database db = Database::open(file);
             db.execute_script("CREATE TABLE unrelated (a)");
           }},
      };
  for (std::size_t i = 0; i < journals.size(); ++i) {
    SCOPED_TRACE(journals[i].first);
    // Each case gets its own folder, so one broken file cannot affect the next.
    const auto data_dir = dir.path() / ("data-" + std::to_string(i));
    std::filesystem::create_directories(data_dir);
    journals[i].second(database_path(data_dir));
    const auto result = run_worker({"history", "--data-dir", data_dir.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Cannot read the journal " + database_path(data_dir).string()),
              std::string::npos)
        << result.err;
  }
}

// Calls the command before and after the journal grows, so anything kept from the first call must
// not hide the later Showdowns.
TEST(HistoryCommandJournal, ShowdownsAddedSinceTheLastCallAreListed) {
  ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto newest = parse_utc("2026-12-31T12:00:00Z");
  const auto first =
      history::add_varied_history(data_dir, 20, 31, history::EvidenceCopies::none, newest);
  // The limit of 1000 brings everything in one page, so no cursor needs following.
  const auto run = [&] {
    const auto result = run_worker(
        {"history", "--data-dir", data_dir.string(), "--sort", "oldest", "--limit", "1000"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return parse_json(result.out);
  };
  // This call must come before the second batch is added; without it the later call would be the
  // first one on this journal.
  EXPECT_EQ(run().get("matching"), Json(20));
  // The same data folder with an upper time 30 days later, so 5 Showdowns join the first 20.
  const auto later = history::add_varied_history(data_dir, 5, 31, history::EvidenceCopies::none,
                                                 newest + std::chrono::days(30));
  const Json page = run();
  EXPECT_EQ(page.get("total"), Json(25));
  EXPECT_EQ(page.get("matching"), Json(25));
  std::set<std::string> listed;
  for (const Json& row : page.get("rows").as_array())
    listed.insert(row.get("showdownId").as_string());
  for (const auto& showdown : later) EXPECT_TRUE(listed.contains(showdown.archive_showdown_id));
  // The first batch is checked too: new Showdowns must add to the listing, not replace what was
  // there.
  for (const auto& showdown : first) EXPECT_TRUE(listed.contains(showdown.archive_showdown_id));
}

}  // namespace
}  // namespace dl
