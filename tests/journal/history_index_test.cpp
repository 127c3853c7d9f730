/*
 * Checks the index that sums up each Showdown of a journal into rows for the history list. A test
 * writes records through HistoryJournal, which leaves the touched Showdowns marked as stale; a
 * catch-up then builds those again, and query_history filters, sorts and pages over the result.
 * The first page of the plain list, newest first with no filter, is read from the journal itself,
 * so it is complete even while the index is behind. Queries that narrow or sort otherwise see only
 * what has been built, which is why most tests catch up before they ask. The HistoryQueries
 * fixture gives the query tests seven Showdowns named by single letters, so that a whole result
 * reads as one short string.
 */
#include "journal/history_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "journal/journal.h"
#include "tests/journal/history_journal.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::HistoryJournal;
using test::ScratchDir;

// Finds one Showdown's row by searching for its whole archive id. A search is answered from the
// index, so the Showdown must have been built first. When nothing is found the check fails and an
// empty row is returned, which keeps front() off an empty vector.
HistoryRow only_row(Database& db, const std::string& archive_id) {
  HistoryQuery query;
  query.search = archive_id;
  const HistoryPage page = query_history(db, query);
  EXPECT_EQ(page.rows.size(), 1u) << archive_id;
  return page.rows.empty() ? HistoryRow{} : page.rows.front();
}

TEST(HistoryIndex, EachShowdownIsSummedUpFromItsTerminalRecordElseItsLatestState) {
  HistoryJournal journal;
  const ShowdownRow won = journal.showdown("won", 3);
  journal.pre_battle(won, 1, "trainer_wren", {"emberfox"}, {"tidecrab"});
  journal.round(won, 1, "victory", 1, 3);
  // The terminal record outranks the battles: day 1's result says 1 win and 3 lives, this says 10
  // and 2, and the row below must show 10 and 2.
  journal.ended(won, "won", 3, 10, 2, "trainer_wren", {"emberfox", "glimmer_fin"});
  journal.summary(won, 1, 120.5);

  const ShowdownRow abandoned = journal.showdown("abandoned", 2);
  journal.ended(abandoned, "abandoned", 2, 1, 0, "trainer_odile", {"mossling"});

  const ShowdownRow victory = journal.showdown("victory", 5);
  // The result comes from the record's outcome, and "defeat" is read as lost; the Showdown's name
  // plays no part.
  journal.ended(victory, "defeat", 5, 4, 0, "trainer_basso", {});

  // In progress: wins and lives of the latest battle that says them, trainer
  // and team of the latest snapshot.
  const ShowdownRow live = journal.showdown("live", 4);
  // The empty string is a board slot without a unit. It is left out of the final team, so three
  // slots give two units.
  journal.snapshot(live, 4, "trainer_mirel", 2, 5, {"voltwing", "", "sparkbug"});
  journal.round(live, 2, "victory", 2, 6);
  journal.round(live, 3, "victory", std::nullopt, std::nullopt);  // a replay's result
  // Written last but for the earliest day, so picking by order of writing would give 1 win and 7
  // lives. Day 3 says neither figure and is passed over, which leaves day 2 with 2 wins and 6
  // lives; the snapshot's 5 lives do not count while a battle says them.
  journal.round(live, 1, "defeat", 1, 7);

  // Known from a pre-battle board alone (no snapshot, no terminal record).
  const ShowdownRow boards = journal.showdown("boards", 1);
  journal.pre_battle(boards, 1, "trainer_tamsin", {"frostpup"}, {});

  EXPECT_TRUE(journal.catch_up().current());

  const HistoryRow a = only_row(journal.db(), won.archive_showdown_id);
  EXPECT_EQ(a.result, HistoryResult::won);
  EXPECT_EQ(a.wins, 10);
  EXPECT_EQ(a.lives, 2);
  EXPECT_EQ(a.trainer_id, "trainer_wren");
  ASSERT_EQ(a.final_team.size(), 2u);
  EXPECT_EQ(a.final_team[1].unit_id, "glimmer_fin");
  EXPECT_EQ(a.final_team[1].level, 3);
  EXPECT_EQ(a.capture_completeness, "partial");
  EXPECT_EQ(a.status, "complete");
  EXPECT_TRUE(a.ended_at.has_value());
  EXPECT_EQ(a.days, 3);
  // Only day 1 has a summary, so one of the three days counts as replayed.
  EXPECT_EQ(a.days_replayed, 1);

  // An abandoned Showdown has ended but was neither won nor lost, so its result is unknown and not
  // in progress.
  EXPECT_EQ(only_row(journal.db(), abandoned.archive_showdown_id).result, HistoryResult::unknown);
  EXPECT_EQ(only_row(journal.db(), victory.archive_showdown_id).result, HistoryResult::lost);

  const HistoryRow l = only_row(journal.db(), live.archive_showdown_id);
  EXPECT_EQ(l.result, HistoryResult::in_progress);
  EXPECT_FALSE(l.ended_at.has_value());
  // Completeness and the end time come with the terminal record, so both are absent, not empty,
  // while a Showdown is running.
  EXPECT_FALSE(l.capture_completeness.has_value());
  EXPECT_EQ(l.wins, 2);  // day 2's, the latest day whose result says wins and lives
  EXPECT_EQ(l.lives, 6);
  EXPECT_EQ(l.trainer_id, "trainer_mirel");
  ASSERT_EQ(l.final_team.size(), 2u);
  EXPECT_EQ(l.final_team[0].unit_id, "voltwing");
  EXPECT_EQ(l.final_team[1].unit_id, "sparkbug");

  const HistoryRow b = only_row(journal.db(), boards.archive_showdown_id);
  EXPECT_EQ(b.trainer_id, "trainer_tamsin");
  ASSERT_EQ(b.final_team.size(), 1u);
  EXPECT_EQ(b.final_team[0].unit_id, "frostpup");
  // A pre-battle board names trainer and units but no wins, and the row must say "not known" here,
  // not 0.
  EXPECT_FALSE(b.wins.has_value());

  // Per day and per unit, for figures across the history.
  const auto day = journal.db().query_one(
      "SELECT result, wins_after, lives_after, replayed FROM history_days WHERE showdown_id = ? "
      "AND day = 1",
      {won.id});
  ASSERT_TRUE(day);
  EXPECT_EQ(day->text("result"), "victory");
  EXPECT_EQ(day->integer("wins_after"), 1);
  EXPECT_EQ(day->integer("replayed"), 1);
  const auto fox = journal.db().query_one(
      "SELECT battles, won, lost, damage_total, damage_battles, level_total FROM history_units "
      "WHERE showdown_id = ? AND side = 0 AND unit_id = 'emberfox'",
      {won.id});
  // Side 0 holds the Showdown's own units and side 1 the opponent's. The figures are sums over
  // battles: emberfox was in one, it was won, and the summary gave 120.5 damage, so damage_battles
  // is 1 as well.
  ASSERT_TRUE(fox);
  EXPECT_EQ(fox->integer("battles"), 1);
  EXPECT_EQ(fox->integer("won"), 1);
  EXPECT_EQ(fox->integer("lost"), 0);
  EXPECT_DOUBLE_EQ(fox->real("damage_total"), 120.5);
  EXPECT_EQ(fox->integer("damage_battles"), 1);
  EXPECT_EQ(fox->integer("level_total"), 1);
  EXPECT_TRUE(
      journal.db().query_one("SELECT 1 AS x FROM history_units WHERE showdown_id = ? AND "
                             "side = 1 AND unit_id = 'tidecrab'",
                             {won.id}));
}

TEST(HistoryIndex, OnlyTheShowdownThatChangedIsBuiltAgain) {
  HistoryJournal journal;
  const ShowdownRow first = journal.showdown("first", 1);
  const ShowdownRow second = journal.showdown("second", 1);
  journal.catch_up();
  // A Showdown is stale while the change counter in its mark differs from the counter it was last
  // built at.
  EXPECT_EQ(journal.stale(), 0);
  // Nothing changed: the catch-up writes nothing.
  ensure_history_index(journal.db());
  EXPECT_EQ(journal.stale(), 0);

  journal.round(second, 1, "victory", 1, 3);
  // Writing the event is enough to mark its Showdown; the test makes no call to the index in
  // between.
  EXPECT_EQ(journal.stale(), 1);
  const auto marked = journal.db().query_one(
      "SELECT showdown_id FROM history_index_marks WHERE built_changes IS NOT changes");
  // The query uses IS NOT because it also holds when just one side is NULL, where "<>" would give
  // NULL and skip the row.
  EXPECT_EQ(marked->integer("showdown_id"), second.id);

  const HistoryIndexState state = catch_up_history_index(journal.db());
  EXPECT_EQ(state.indexed, 2);
  EXPECT_EQ(state.total, 2);
  EXPECT_EQ(only_row(journal.db(), second.archive_showdown_id).wins, 1);
  // The first Showdown has no battle, so the second one's win must not show up on it.
  EXPECT_FALSE(only_row(journal.db(), first.archive_showdown_id).wins.has_value());

  // A Showdown removed from the journal leaves the index too.
  journal.db().execute("DELETE FROM events WHERE showdown_id = ?", {second.id});
  journal.db().execute("DELETE FROM showdowns WHERE id = ?", {second.id});
  journal.db().commit();
  EXPECT_EQ(catch_up_history_index(journal.db()).total, 1);
  HistoryQuery all;
  // Any sort but the plain one is answered from the index, so this shows that the row is gone
  // there and not only in the journal.
  all.sort = HistorySort::oldest;
  EXPECT_EQ(query_history(journal.db(), all).rows.size(), 1u);
}

TEST(HistoryIndex, AShowdownBuiltAgainRewritesOnlyWhatChanged) {
  HistoryJournal journal;
  const ShowdownRow s = journal.showdown("live", 3);
  for (std::int64_t day = 1; day <= 3; ++day) {
    journal.pre_battle(s, day, "trainer_wren", {"emberfox", "tidecrab"}, {"mossling"});
    journal.round(s, day, "victory", static_cast<int>(day), 3);
  }
  journal.catch_up();
  // SQLite's count of rows inserted, updated or deleted on this connection since it was opened.
  // The difference between two readings is the number of rows written in between.
  const auto total_changes = [&] {
    return journal.db().query_one("SELECT total_changes() AS n")->integer("n");
  };
  // A change the index does not read (the shop moved): only the counter it
  // was built at is written.
  journal.event(s, "showdown_state_changed", 3, Json::object({{"gold", 4}}));
  // Read after the event is stored, so that the event's own writes are not counted as the
  // catch-up's.
  std::int64_t before = total_changes();
  catch_up_history_index(journal.db());
  EXPECT_EQ(total_changes() - before, 1);
  // A new day: the Showdown's row, the day, and the units on its boards.
  journal.pre_battle(s, 4, "trainer_wren", {"emberfox"}, {"mossling"});
  before = total_changes();
  catch_up_history_index(journal.db());
  // The counter, the Showdown's row, day 4 and two units make 5 rows. The units are emberfox on
  // side 0 and mossling on side 1; tidecrab is not on day 4's boards, so its row must stay
  // untouched.
  EXPECT_EQ(total_changes() - before, 1 + 1 + 1 + 2);
  const std::string built = journal.dump();
  // An index kept up step by step must equal one built from nothing. A difference here would mean
  // that the partial rewrite missed a row or left an old one behind.
  drop_history_index(journal.db());
  journal.catch_up();
  EXPECT_EQ(journal.dump(), built);
}

TEST(HistoryIndex, AnIndexThrownAwayOrOfAnotherFormIsBuiltAgainTheSame) {
  HistoryJournal journal;
  // The five Showdowns differ on purpose: trainers alternate, odd ones win their battle and even
  // ones lose it, and numbers 0 and 3 also get a terminal record. A rebuild that mixed up rows
  // would change the dump.
  for (int i = 0; i < 5; ++i) {
    const ShowdownRow s = journal.showdown("s" + std::to_string(i), 2);
    journal.pre_battle(s, 1, "trainer_" + std::to_string(i % 2), {"emberfox", "tidecrab"},
                       {"mossling"});
    journal.round(s, 1, i % 2 ? "victory" : "defeat", i, 3);
    if (i % 3 == 0) journal.ended(s, "won", 2, 3, 1, "trainer_x", {"sunmane"});
  }
  journal.catch_up();
  const std::string built = journal.dump();
  // Stops here if nothing was built, since two empty dumps would compare equal in every case
  // below.
  ASSERT_FALSE(built.empty());

  struct Case {
    const char* name;
    const char* damage;
  };
  // Each way of spoiling the index must lead to a full rebuild. With a trigger gone, changes may
  // have passed without being counted, so the marks can no longer tell which rows still hold.
  const Case cases[] = {
      {"dropped", nullptr},
      {"trigger missing", "DROP TRIGGER history_marks_events_insert"},
      {"other form", "UPDATE history_index_meta SET value = '0' WHERE key = 'form'"},
      {"form missing", "DELETE FROM history_index_meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) {
      journal.db().execute_script(c.damage);
    } else {
      drop_history_index(journal.db());
    }
    ensure_history_index(journal.db());
    // All five are stale again although no Showdown changed: ensure_history_index starts over and
    // leaves the building to the catch-up. The catch-up below also makes the index whole for the
    // next case.
    EXPECT_EQ(journal.stale(), 5);
    journal.catch_up();
    EXPECT_EQ(journal.dump(), built);
    EXPECT_EQ(journal.stale(), 0);
  }
}

TEST(HistoryIndex, ACatchUpInSlicesBuildsNewestFirstAndCanBeReadMeanwhile) {
  HistoryJournal journal;
  std::vector<ShowdownRow> made;
  for (int i = 0; i < 7; ++i) made.push_back(journal.showdown("n" + std::to_string(i), 1));
  ensure_history_index(journal.db());
  EXPECT_EQ(history_index_state(journal.db()).indexed, 0);

  HistoryCatchUp slice;
  // The limit of 3 is not a multiple of the batch of 2, so the second batch has to be cut to one.
  // A limit looked at only between batches would build 4.
  slice.most = 3;
  slice.batch = 2;
  HistoryIndexState state = catch_up_history_index(journal.db(), slice);
  EXPECT_EQ(state.indexed, 3);
  EXPECT_EQ(state.total, 7);
  EXPECT_FALSE(state.current());
  // This sort reads the index, so it lists only the three built so far; they must be the last
  // three made.
  HistoryQuery oldest;
  oldest.sort = HistorySort::oldest;
  const HistoryPage partial = query_history(journal.db(), oldest);
  ASSERT_EQ(partial.rows.size(), 3u);
  std::set<std::int64_t> ids;
  for (const HistoryRow& row : partial.rows) ids.insert(row.showdown_id);
  EXPECT_EQ(ids, (std::set<std::int64_t>{made[4].id, made[5].id, made[6].id}));

  // The plain list does not wait for the index: the newest are all there.
  const HistoryPage plain = query_history(journal.db(), HistoryQuery{});
  // All seven rows are expected while only three are indexed, which shows that this page is read
  // from the journal.
  EXPECT_EQ(plain.rows.size(), 7u);
  EXPECT_EQ(plain.total, 7);

  // Without a slice the catch-up has no such limit and finishes the remaining four.
  EXPECT_TRUE(catch_up_history_index(journal.db()).current());
}

// Seven Showdowns with distinct facts, for the filters and the sorts.
class HistoryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    struct Made {
      const char* name;
      const char* first;
      const char* last;
      std::int64_t days;
      const char* outcome;  // nothing: in progress
      int wins;
      const char* trainer;
      const char* unit;
    };
    // The values are chosen to collide: a and g share 10 wins, b and e share 7, and b and d share
    // 9 days, which tests the order of ties. b and c were first seen half a second apart, one
    // written with a fraction and one without.
    const Made made[] = {
        {"a", "2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z", 5, "won", 10, "trainer_wren",
         "emberfox"},
        {"b", "2026-02-01T10:00:00.5Z", "2026-02-01T12:00:00Z", 9, "lost", 7, "trainer_odile",
         "tidecrab"},
        {"c", "2026-02-01T10:00:00Z", "2026-02-02T12:00:00Z", 2, nullptr, 1, "trainer_wren",
         "mossling"},
        {"d", "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", 9, "lost", 3, "trainer_basso",
         "emberfox"},
        {"e", "2026-04-01T00:00:00Z", "2026-04-01T01:00:00Z", 12, "abandoned", 7, "trainer_odile",
         "sunmane"},
        {"f", "2026-04-02T00:00:00Z", "2026-04-02T01:00:00Z", 1, nullptr, 0, "trainer_wren",
         "glimmer_fin"},
        {"g", "2026-05-01T00:00:00Z", "2026-05-01T01:00:00.25Z", 4, "won", 10, "trainer_basso",
         "voltwing"},
    };
    for (const Made& m : made) {
      const ShowdownRow s = journal_.showdown(m.name, m.days);
      // Only a Showdown with an outcome gets a terminal record. The others get a snapshot alone
      // and so stay in progress, with their wins and trainer taken from it.
      if (m.outcome) {
        journal_.ended(s, m.outcome, m.days, m.wins, 1, m.trainer, {m.unit});
      } else {
        journal_.snapshot(s, m.days, m.trainer, m.wins, 4, {m.unit});
      }
      journal_.seen(s, m.first, m.last);
      ids_[m.name] = s.archive_showdown_id;
      names_[s.archive_showdown_id] = m.name;
    }
    // Comes last, so that the index takes in the seen times set in the loop as well as the
    // records.
    journal_.catch_up();
  }

  // The names of every row of a query, page after page of two.
  std::string names(HistoryQuery query) {
    // The caller's limit is overridden. Pages of two force a result of more than two rows across
    // several cursors, and joining the names shows a skipped or repeated row at a glance.
    query.limit = 2;
    std::string listed;
    // Seven rows need four pages, so ten is more than enough. A cursor that does not move on ends
    // in "(no end)" and fails the comparison instead of looping forever.
    for (int pages = 0; pages < 10; ++pages) {
      const HistoryPage page = query_history(journal_.db(), query);
      for (const HistoryRow& row : page.rows) listed += names_[row.archive_showdown_id];
      if (!page.next) return listed;
      query.after = page.next;
    }
    return listed + "(no end)";
  }

  HistoryJournal journal_;
  // Names to archive ids, for writing queries; names_ is the way back, for reading results.
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::string> names_;
};

TEST_F(HistoryQueries, SortsPageThroughEveryMatchOnceInOrder) {
  struct Case {
    HistorySort sort;
    const char* expected;
  };
  // Ties go to the most recently seen; "wins" puts unknown wins last.
  const Case cases[] = {{HistorySort::newest, "gfedcba"},
                        {HistorySort::oldest, "abcdefg"},
                        {HistorySort::wins, "gaebdcf"},
                        {HistorySort::days, "edbagcf"}};
  // Sorting by days gives the pages "ed", "ba", "gc" and "f". d and b both have 9 days and fall on
  // different pages, so a cursor that held only the number of days would skip b or list d again.
  for (const Case& c : cases) {
    HistoryQuery query;
    query.sort = c.sort;
    // The plain list's first page comes from the journal, the rest from the index.
    EXPECT_EQ(names(query), c.expected) << history_sort_text(c.sort);
  }
}

TEST_F(HistoryQueries, FiltersAndSearchesMatchWhatTheySay) {
  struct Case {
    const char* name;
    HistoryQuery query;
    const char* expected;
  };
  // Builds a query that differs from the default only in what the case changes.
  auto with = [](auto change) {
    HistoryQuery query;
    change(query);
    return query;
  };
  // Results come newest first unless a sort is set. Times cannot be compared as text: "." sorts
  // before "Z", so b's "10:00:00.5Z" would come before c's "10:00:00Z" although it is half a
  // second later. Compared as times, "since" .25 keeps b and drops c.
  const Case cases[] = {
      {"won", with([](HistoryQuery& q) { q.result = HistoryResult::won; }), "ga"},
      {"lost", with([](HistoryQuery& q) { q.result = HistoryResult::lost; }), "db"},
      {"in progress", with([](HistoryQuery& q) { q.result = HistoryResult::in_progress; }), "fc"},
      {"unknown", with([](HistoryQuery& q) { q.result = HistoryResult::unknown; }), "e"},
      {"trainer", with([](HistoryQuery& q) { q.trainer_id = "trainer_wren"; }), "fca"},
      {"search trainer, any case", with([](HistoryQuery& q) { q.search = "  Trainer_Basso "; }),
       "gd"},
      {"search unit id", with([](HistoryQuery& q) { q.search = "emberfox"; }), "da"},
      {"search unit name", with([](HistoryQuery& q) { q.search = "Glimmer Fin"; }), "f"},
      {"search part of a unit", with([](HistoryQuery& q) { q.search = "mane"; }), "e"},
      {"nothing matches", with([](HistoryQuery& q) { q.search = "zzz"; }), ""},
      // first_seen_at of b has a fraction and of c none: compared as times.
      {"since", with([](HistoryQuery& q) { q.since = "2026-02-01T10:00:00.25Z"; }), "gfedb"},
      {"until", with([](HistoryQuery& q) { q.until = "2026-02-01T10:00:00.5Z"; }), "ca"},
      {"period", with([](HistoryQuery& q) {
         q.since = "2026-02-01T00:00:00Z";
         // The end of the period is excluded: e was first seen at exactly this time and is not
         // listed.
         q.until = "2026-04-01T00:00:00Z";
       }),
       "dcb"},
      {"all together", with([](HistoryQuery& q) {
         q.result = HistoryResult::lost;
         q.trainer_id = "trainer_odile";
         // The conditions are joined by "and": d is lost but has another trainer, and e has this
         // trainer but an unknown result, which leaves b.
         q.sort = HistorySort::days;
       }),
       "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(c.query), c.expected) << c.name;
    const HistoryPage page = query_history(journal_.db(), c.query);
    // The total counts every Showdown whatever the filter, while matching counts those that pass
    // it. Each match is one letter, so the length of the expected text is that number, and it does
    // not depend on the page size.
    EXPECT_EQ(page.total, 7) << c.name;
    EXPECT_EQ(page.matching, static_cast<std::int64_t>(std::string(c.expected).size())) << c.name;
  }
}

TEST_F(HistoryQueries, ShowdownsSeenAheadOfTheClockComeLastAndArePagedTo) {
  // A sighting written while the wall clock was a year ahead.
  journal_.db().execute("UPDATE showdowns SET last_seen_at = ? WHERE archive_showdown_id = ?",
                        {format_utc(system_now() + std::chrono::hours(24 * 365)), ids_["c"]});
  journal_.db().commit();
  // The change of time has to reach the index too, because the later pages and the filtered query
  // are read from there.
  journal_.catch_up();
  // By its time alone c would come first. It goes to the end instead, and still has to be reached
  // by paging.
  EXPECT_EQ(names(HistoryQuery{}), "gfedbac");
  HistoryQuery wren;
  wren.trainer_id = "trainer_wren";
  EXPECT_EQ(names(wren), "fac");
  // The plain list's first page is the journal's own list of the latest.
  HistoryQuery plain;
  // All seven fit on the first page, so the whole order comes from the journal here. It must agree
  // with the index's order above, or paging from one to the other would lose or repeat rows.
  plain.limit = 7;
  std::string first;
  for (const HistoryRow& row : query_history(journal_.db(), plain).rows) {
    first += names_[row.archive_showdown_id];
  }
  EXPECT_EQ(first, "gfedbac");
}

TEST_F(HistoryQueries, APageThatEndsTheMatchesNamesNoNextPage) {
  for (const HistorySort sort :
       {HistorySort::newest, HistorySort::oldest, HistorySort::wins, HistorySort::days}) {
    HistoryQuery won;
    won.result = HistoryResult::won;
    won.sort = sort;
    won.limit = 2;
    // Exactly two Showdowns were won, so the page is full and still the last. A full page alone
    // must not be taken as a sign that more follows.
    const HistoryPage page = query_history(journal_.db(), won);
    EXPECT_EQ(page.rows.size(), 2u);
    EXPECT_FALSE(page.next) << history_sort_text(sort);
    HistoryQuery all;
    all.sort = sort;
    all.limit = 7;
    EXPECT_FALSE(query_history(journal_.db(), all).next) << history_sort_text(sort);
    // One less than the seven there are, so one row remains and a cursor must be given.
    all.limit = 6;
    EXPECT_TRUE(query_history(journal_.db(), all).next) << history_sort_text(sort);
  }
}

TEST_F(HistoryQueries, AShowdownIsFoundByItsWholeIdOrItsLast12Characters) {
  const std::string& id = ids_["d"];
  for (const std::string& search : {id, id.substr(id.size() - 12)}) {
    HistoryQuery query;
    query.search = search;
    EXPECT_EQ(names(query), "d") << search;
  }
  HistoryQuery part;
  // Eleven characters are one too few: an id is matched whole or by exactly its last 12, not by
  // any part, unlike a unit's name.
  part.search = id.substr(id.size() - 11);
  EXPECT_EQ(names(part), "");
}

TEST_F(HistoryQueries, TrainersAreListedOnceInOrder) {
  // Seven Showdowns share three trainers; each is named once, in alphabetical order.
  EXPECT_EQ(history_trainers(journal_.db()),
            (std::vector<std::string>{"trainer_basso", "trainer_odile", "trainer_wren"}));
}

TEST_F(HistoryQueries, ABadCursorOrLimitIsRefused) {
  HistoryQuery first;
  first.sort = HistorySort::wins;
  first.limit = 2;
  const std::optional<std::string> next = query_history(journal_.db(), first).next;
  // Stops the test if there is no cursor, as the cases below read its value.
  ASSERT_TRUE(next);
  struct Case {
    HistorySort sort;
    std::string cursor;
  };
  // A cursor is tied to its sort, and each field is checked: a word where wins belong, a date
  // without a time, one field too many, or an id that is not a plain number is refused. An empty
  // cursor is an error as well and does not mean "from the start".
  const Case cases[] = {
      {HistorySort::days, *next},  // another sort's cursor
      {HistorySort::wins, "w|x|2026-01-01T00:00:00.000000Z|1"},
      {HistorySort::wins, "w|1|2026-01-01|1"},
      {HistorySort::newest, "n|2026-01-01T00:00:00.000000Z|1|2"},
      {HistorySort::newest, "n|2026-01-01T00:00:00.000000Z|1' OR 1=1 --"},
      {HistorySort::oldest, ""},
  };
  for (const Case& c : cases) {
    HistoryQuery query;
    query.sort = c.sort;
    query.after = c.cursor;
    EXPECT_EQ(test::failure_of([&] { query_history(journal_.db(), query); }),
              "ValueError: Invalid history cursor")
        << c.cursor;
  }
  // Zero, a negative number and one above the largest page are refused, not adjusted to fit. Only
  // the fact of a failure is checked, not its text.
  for (const int limit : {0, -1, HISTORY_PAGE_LIMIT + 1}) {
    HistoryQuery query;
    query.limit = limit;
    EXPECT_NE(test::failure_of([&] { query_history(journal_.db(), query); }), "no failure");
  }
}

TEST(HistoryIndex, AJournalStillLackingSomeOfItsTablesIsIndexedAndMadeAnewOnceTheyCome) {
  HistoryJournal journal;
  const ShowdownRow s = journal.showdown("early", 2);
  journal.round(s, 1, "victory", 1, 3);
  // As a journal of the earlier scheme is left by its migration.
  journal.db().execute_script("DROP TABLE battle_summaries; DROP TABLE snapshots");
  EXPECT_TRUE(journal.catch_up().current());
  // The win is stored with the battle's event, so it is found although the tables for summaries
  // and snapshots are gone.
  EXPECT_EQ(only_row(journal.db(), s.archive_showdown_id).wins, 1);
  EXPECT_EQ(query_history(journal.db(), HistoryQuery{}).rows.size(), 1u);

  // The recorder opens it: the tables are made, and the index with them.
  journal.db().close();
  Database db = connect_database(journal.path(), test::journal_meta());
  // A summary for day 1, put into a table that did not exist when the index was first built.
  db.execute(
      "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, created_at) "
      "VALUES (?, 1, ?, '{}', '2026-05-01T10:00:00Z')",
      {s.id, std::string(64, 'c')});
  db.commit();
  // SQLite drops a table's triggers along with the table, so the earlier index could not notice
  // this row. It has to be made anew before the catch-up can count on its marks.
  ensure_history_index(db);
  EXPECT_TRUE(catch_up_history_index(db).current());
  HistoryQuery query;
  query.search = s.archive_showdown_id;
  ASSERT_EQ(query_history(db, query).rows.size(), 1u);
  // The replayed day can only come from the summary inserted above, so the new index reads the
  // table that was lacking.
  EXPECT_EQ(query_history(db, query).rows.front().days_replayed, 1);
}

TEST(HistoryIndex, WordsAndNames) {
  for (const HistoryResult result : {HistoryResult::won, HistoryResult::lost,
                                     HistoryResult::in_progress, HistoryResult::unknown}) {
    // Each result's text must be read back as the same result, so stored or typed words keep their
    // meaning.
    EXPECT_EQ(parse_history_result(history_result_text(result)), result);
  }
  EXPECT_EQ(history_result_text(HistoryResult::in_progress), "in-progress");
  // Only the exact spelling with a hyphen is a result; the one with a space is refused, not
  // guessed at.
  EXPECT_FALSE(parse_history_result("in progress"));
  EXPECT_EQ(parse_history_sort("wins"), HistorySort::wins);
  EXPECT_FALSE(parse_history_sort("best"));
  EXPECT_EQ(unit_name("emberfox"), "Emberfox");
  EXPECT_EQ(unit_name("glimmer_fin"), "Glimmer Fin");
  // Underscores become spaces, and each word gets a capital and then small letters, whatever case
  // the id was written in.
  EXPECT_EQ(unit_name("GRAND_old_one"), "Grand Old One");
}

TEST(HistoryIndex, AJournalWithoutAnIndexIsReadAsNothingIndexed) {
  HistoryJournal journal;
  journal.showdown("one", 1);
  // No catch-up has run, so nothing is indexed, yet the total still counts the one Showdown in the
  // journal.
  EXPECT_EQ(history_index_state(journal.db()).indexed, 0);
  EXPECT_EQ(history_index_state(journal.db()).total, 1);
  HistoryQuery narrowed;
  narrowed.search = "x";
  const HistoryPage page = query_history(journal.db(), narrowed);
  // A narrowed query returns an empty page here and does not fail, while the plain list below
  // still shows the Showdown.
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.total, 1);
  EXPECT_TRUE(history_trainers(journal.db()).empty());
  EXPECT_EQ(query_history(journal.db(), HistoryQuery{}).rows.size(), 1u);
}

}  // namespace
}  // namespace dl
