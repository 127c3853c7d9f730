// The Showdown record built from journals and evidence that the capture engine wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "archive/showdown_record.h"
#include "common/json.h"
#include "common/time.h"
#include "failure/failure.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace archive_test;
using game_sim::BattleResult;
using game_sim::ShowdownScript;
using test::member_names;

// Gives each test a fresh journal and short ways to build the record. dir_ must stay declared
// before journal_, which takes its path. day_of takes a day number counted from 1 and returns a
// copy, so its result outlives a record built in the same expression; at() throws when the day is
// missing.
class ShowdownRecordTest : public ::testing::Test {
 protected:
  // A three-day Showdown with every day replayed, still running.
  void play_three_days() {
    // The run is not ended, so no terminal event exists and the tests that use this helper see a
    // Showdown in progress.
    journal_.play(ShowdownScript{.days = 3, .outcome = BattleResult::Victory});
    journal_.summarize_all_days();
  }
  Json build() { return build_showdown(journal_.database(), journal_.data_dir(), journal_.id()); }
  std::string build_failure() {
    return failure_of([&] { build(); });
  }
  Json day_of(const Json& record, int day) { return record.get("days").as_array().at(day - 1); }

  test::ScratchDir dir_;
  ArchiveJournal journal_{dir_.path()};
};

// Checks the record against its sources: each expected value is read from the journal, the
// evidence file or the stored recap, so the test follows the simulator's choices. Member names are
// compared apart from values because canonical_json sorts them and would hide a change in the
// written order.
TEST_F(ShowdownRecordTest, RecordOfARunningShowdownDescribesEveryDayFromTheJournalAndEvidence) {
  play_three_days();
  const ShowdownRow showdown = journal_.showdown();
  const Json record = build();

  EXPECT_EQ(member_names(record),
            (std::vector<std::string>{"schemaVersion", "showdownId", "sourceRunFingerprint",
                                      "sourceType", "sourceStatus", "sourceSteamBuild",
                                      "sourceExecutableSha256", "sourcePackSha256", "observedAt",
                                      "startedAt", "completedAt", "completionStatus",
                                      "latestObservedDay", "mode", "captureCompleteness", "days"}));
  EXPECT_EQ(record.get("schemaVersion"), Json(2));
  // The kind of number is checked as well, so that 2.0 would not pass as the schema version.
  EXPECT_TRUE(record.get("schemaVersion").is_integer());
  EXPECT_EQ(record.get("showdownId"), Json(showdown.archive_showdown_id));
  EXPECT_EQ(canonical_json(record.get("sourceRunFingerprint")),
            canonical_json(Json::object({{"scheme", "duskledger-showdown-recorder-v1"},
                                         {"digest", showdown.source_fingerprint_digest}})));
  EXPECT_EQ(member_names(record.get("sourceRunFingerprint")),
            (std::vector<std::string>{"scheme", "digest"}));
  EXPECT_EQ(record.get("sourceType"), Json("local-client-observed"));
  EXPECT_EQ(record.get("sourceStatus"), Json("client-observed"));
  EXPECT_EQ(record.get("sourceSteamBuild"), Json(24681357));
  // The fixture supplies 64 capital A's, so this shows that the digest is put into lower case.
  EXPECT_EQ(record.get("sourceExecutableSha256"), Json(std::string(64, 'a')));
  EXPECT_EQ(record.get("sourcePackSha256"), Json(std::string(64, 'b')));
  EXPECT_EQ(record.get("startedAt"), Json(showdown.first_seen_at));
  EXPECT_TRUE(record.get("completedAt").is_null());
  EXPECT_EQ(record.get("completionStatus"), Json("in-progress"));
  EXPECT_EQ(record.get("latestObservedDay"), Json(3));
  // Sorted names in this text, written order in the check after it: ranked comes first in the
  // record but last here.
  EXPECT_EQ(canonical_json(record.get("mode")),
            R"({"curated":false,"endless":false,"ranked":false})");
  EXPECT_EQ(member_names(record.get("mode")),
            (std::vector<std::string>{"ranked", "endless", "curated"}));
  EXPECT_EQ(record.get("captureCompleteness"), Json("complete"));

  // observedAt is the newest summary's creation time.
  Database db = open_plain_connection(journal_.database());
  // created_at is compared as text in SQL. The times share one UTC format, in which a later time
  // normally sorts higher.
  EXPECT_EQ(record.get("observedAt"),
            Json(db.query_one("SELECT MAX(created_at) AS t FROM battle_summaries")->text("t")));

  // Stops here on a wrong count, since day_of would throw for a missing day.
  ASSERT_EQ(record.get("days").size(), 3u);
  for (int day = 1; day <= 3; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    const Json day_record = day_of(record, day);
    const Json evidence = journal_.evidence(day);
    const Json& player = evidence.get("playerData");
    const Json& opponent = evidence.get("opponentData");
    // The recap is read back from the journal, so the comparison is with what was stored and not
    // with a newly made recap.
    const Json recap =
        parse_json(db.query_one("SELECT payload_json FROM battle_summaries WHERE day = ?", {day})
                       ->text("payload_json"));

    EXPECT_EQ(member_names(day_record),
              (std::vector<std::string>{
                  "day", "result", "playerBeforeBattle", "opponentBeforeBattle",
                  "playerBattleState", "opponentBattleState", "playerWinsBefore", "playerWinsAfter",
                  "playerLivesBefore", "playerLivesAfter", "durationMs", "unresolvedFields"}));
    EXPECT_EQ(day_record.get("day"), Json(day));
    EXPECT_EQ(day_record.get("durationMs"), recap.get("durationMs"));
    // Counts before the battle come from that day's evidence, which was captured before the fight.
    EXPECT_EQ(day_record.get("playerWinsBefore"), player.get("wins"));
    EXPECT_EQ(day_record.get("playerLivesBefore"), player.get("lives"));
    EXPECT_EQ(canonical_json(day_record.get("unresolvedFields")),
              R"([{"field":"slots[].combat.knockoutCount/reviveCount","reason":"The deterministic )"
              R"(client recap does not expose per-unit knockout or revive totals."}])");

    // The post-battle pass saw every battle, so the result and the counts are the game's.
    const Json result_payload = parse_json(
        db.query_one("SELECT payload_json FROM events WHERE event_type = 'round_result' AND "
                     "day = ? ORDER BY id DESC LIMIT 1",
                     {day})
            ->text("payload_json"));
    EXPECT_EQ(day_record.get("result"), result_payload.get("result"));
    // The next day's evidence shows the counts after this battle. Day 3 has no next day, so the
    // simulator's last save stands in. Comparing with these instead of the event's own counts
    // gives an independent source.
    const Json next_player =
        day < 3 ? journal_.evidence(day + 1).get("playerData") : journal_.sim().last_save();
    EXPECT_EQ(day_record.get("playerWinsAfter"), next_player.get("wins"));
    EXPECT_EQ(day_record.get("playerLivesAfter"), next_player.get("lives"));

    // Boards: the evidence's teams, with each occupied slot's combat from the recap.
    for (const auto& [side, data, board_name, state_name] :
         {std::tuple{0, &player, "playerBeforeBattle", "playerBattleState"},
          std::tuple{1, &opponent, "opponentBeforeBattle", "opponentBattleState"}}) {
      // Runs once for each side. The side number is both the team id in the recap units and the
      // index into the recap's teams, where team 0 comes first.
      const Json& board = day_record.get(board_name);
      EXPECT_EQ(member_names(board),
                (std::vector<std::string>{"trainerId", "trinketRefs", "itemRefs", "slots"}));
      EXPECT_EQ(board.get("trainerId"), data->get("trainer_id"));
      EXPECT_EQ(board.get("itemRefs"), Json::array());
      // Six slots are required before the loop indexes them; free slots are present with null
      // contents.
      ASSERT_EQ(board.get("slots").size(), 6u);
      int occupied = 0;
      for (int slot = 0; slot < 6; ++slot) {
        const Json& entry = board.get("slots").as_array()[slot];
        const Json& unit = data->get("team").as_array()[slot];
        EXPECT_EQ(entry.get("slotIndex"), Json(slot));
        // A free slot still has its entry and index, with both identity and combat null, so
        // positions on the board never shift.
        if (unit.is_null()) {
          EXPECT_TRUE(entry.get("identity").is_null());
          EXPECT_TRUE(entry.get("combat").is_null());
          continue;
        }
        ++occupied;
        EXPECT_EQ(canonical_json(entry.get("identity")),
                  canonical_json(Json::object(
                      {{"clientId", unit.get("species_id")},
                       {"form", unit.get("is_shiny") == Json(true) ? "shiny" : "normal"},
                       {"level", unit.get("level")},
                       {"equipmentRefs", Json::array()}})));
        const Json& combat = entry.get("combat");
        // Must be an object, because the search below makes no check at all when no recap unit
        // matches.
        ASSERT_TRUE(combat.is_object());
        EXPECT_EQ(member_names(combat),
                  (std::vector<std::string>{"damageDealt", "healingDone", "shieldGranted",
                                            "burnInflicted", "poisonInflicted", "shockInflicted",
                                            "castCount", "effectiveCooldownMs", "knockoutCount",
                                            "reviveCount", "isKnockedOutAtEnd"}));
        // Recap units are listed without gaps, so the matching one is found by team and slot and
        // not by its position in the list.
        for (const Json& recap_unit : recap.get("units").as_array()) {
          if (recap_unit.get("teamId") == Json(side) && recap_unit.get("slotIndex") == Json(slot)) {
            EXPECT_EQ(combat.get("damageDealt"), recap_unit.get("damageDealt"));
            EXPECT_EQ(combat.get("castCount"), recap_unit.get("castCount"));
            EXPECT_EQ(combat.get("isKnockedOutAtEnd"), recap_unit.get("isKnockedOutAtEnd"));
          }
        }
        // The recap has no such totals. Null says they are unknown, where 0 would claim that
        // nothing happened, and unresolvedFields gives the reason.
        EXPECT_TRUE(combat.get("knockoutCount").is_null());
        EXPECT_TRUE(combat.get("reviveCount").is_null());
      }
      // Guards against a board without units, for which the unit checks above would never run.
      EXPECT_GT(occupied, 0);
      const Json& state = day_record.get(state_name);
      const Json& team = recap.get("teams").as_array()[side];
      // Shows the renaming from recap to record: endShield becomes shieldAtEnd, and the three end
      // statuses move into one object. baseTrainerHp has no source in the recap and stays null.
      EXPECT_EQ(canonical_json(state),
                canonical_json(Json::object(
                    {{"baseTrainerHp", nullptr},
                     {"maxTrainerHp", team.get("maxTrainerHp")},
                     {"startTrainerHp", team.get("startTrainerHp")},
                     {"endTrainerHp", team.get("endTrainerHp")},
                     {"shieldAtEnd", team.get("endShield")},
                     {"directDamageDealt", team.get("directDamageDealt")},
                     {"statusDamageDealt", team.get("statusDamageDealt")},
                     {"statusesAtEnd", Json::object({{"burn", team.get("endBurn")},
                                                     {"poison", team.get("endPoison")},
                                                     {"shock", team.get("endShock")}})}})));
    }
  }
}

// The stored summary days must match the run from 1 to latest_day exactly, with no gap and no
// extra day. Each case breaks this from a complete state, either by changing the summaries or by
// changing latest_day, and gets the same message.
TEST_F(ShowdownRecordTest, SummaryDaysMustBeExactlyOneToTheLatestDay) {
  play_three_days();
  const std::string contiguity =
      "ValueError: Showdown does not have a complete contiguous battle-summary set";
  const std::int64_t id = journal_.showdown().id;
  // Copies day 1's summary under another day number, so the extra row has valid contents and its
  // day is the only thing wrong with it.
  const std::string extra_row =
      "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, created_at) "
      "SELECT showdown_id, ?, recap_sha256, payload_json, created_at FROM battle_summaries "
      "WHERE day = 1";
  struct Case {
    const char* name;
    // Statements with their parameters, run in order. An empty list leaves the journal as it is,
    // which the first case uses to show that the starting state builds.
    std::vector<std::pair<std::string, std::vector<SqlValue>>> changes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all three days", {}, "no failure"},
      {"gap at day 2", {{"DELETE FROM battle_summaries WHERE day = 2", {}}}, contiguity},
      {"first day missing", {{"DELETE FROM battle_summaries WHERE day = 1", {}}}, contiguity},
      {"last day missing", {{"DELETE FROM battle_summaries WHERE day = 3", {}}}, contiguity},
      {"day beyond the latest", {{extra_row, {std::int64_t{4}}}}, contiguity},
      {"day zero as well", {{extra_row, {std::int64_t{0}}}}, contiguity},
      {"latest day lowered",
       {{"UPDATE showdowns SET latest_day = 2 WHERE id = ?", {id}}},
       contiguity},
      {"no summaries", {{"DELETE FROM battle_summaries", {}}}, contiguity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [statement, params] : c.changes) journal_.sql(statement, params);
    EXPECT_EQ(build_failure(), c.expected);
    // Put the journal back for the next case.
    journal_.sql("DELETE FROM battle_summaries");
    // Must come before the summaries are stored again, because summarize_all_days runs up to
    // latest_day. With the lowered value of 2, day 3 would stay missing in the next case.
    journal_.sql("UPDATE showdowns SET latest_day = 3 WHERE id = ?", {id});
    journal_.summarize_all_days();
  }
}

// With a latest day of 0 and no summaries there is no day to miss, so the contiguity check passes
// and the build goes on to read day 1's evidence. The failure must therefore be about the file and
// not about the summary set.
TEST_F(ShowdownRecordTest, ShowdownAtDayZeroStillNeedsTheFirstDaysEvidence) {
  journal_.sim().start_showdown();
  journal_.observe_now();
  ASSERT_EQ(journal_.showdown().latest_day, 0);
  const std::string failure = build_failure();
  // rfind with position 0 tests for a prefix. The rest of the message is not compared in full, and
  // the next check looks for the file name in it.
  EXPECT_EQ(failure.rfind("FileNotFoundError: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("day-1-prebattle.json"), std::string::npos) << failure;
}

// Replaces day 2's round results with chosen payloads to show how the counts after the battle are
// found. Integer counts in the newest event are taken as they are. Otherwise a victory adds one to
// the wins before the battle, and lives stay unchanged, even after a defeat.
TEST_F(ShowdownRecordTest, ResultAndCountsAfterTheBattleFollowTheNewestRoundResult) {
  play_three_days();
  // Day 2 gets results of chosen shapes; the newest (highest id) decides.
  const Json before = journal_.evidence(2).get("playerData");
  // Read from the evidence, so the expected counts hold whatever the simulator produced for day 2.
  const std::int64_t wins = before.get("wins").as_int64();
  const std::int64_t lives = before.get("lives").as_int64();
  struct Case {
    const char* name;
    std::vector<Json> payloads;  // in insertion order; empty: no round_result at all
    Json result, wins_after, lives_after;
  };
  // For example, if day 2 began with 1 win, a victory without a wins count expects 2, while
  // "wins": 9.0 is set aside for not being an integer and gives 2 as well. The event without a
  // result shows that each member is judged by itself: its wins are used although the result is
  // "unknown".
  const std::vector<Case> cases = {
      {"no round result",
       {},
       "unknown",
       Json(static_cast<long long>(wins)),
       Json(static_cast<long long>(lives))},
      {"victory without wins (replay upgrade)",
       {J(R"({"result":"victory","winnerTeamId":0,"captureMethod":"deterministic-client-replay"})")},
       "victory",
       Json(static_cast<long long>(wins + 1)),
       Json(static_cast<long long>(lives))},
      {"defeat without lives",
       {J(R"({"result":"defeat"})")},
       "defeat",
       Json(static_cast<long long>(wins)),
       Json(static_cast<long long>(lives))},
      {"integer counts are taken",
       {J(R"({"result":"defeat","wins":9,"lives":1})")},
       "defeat",
       Json(9),
       Json(1)},
      {"float counts are not integers",
       {J(R"({"result":"victory","wins":9.0,"lives":1.0})")},
       "victory",
       Json(static_cast<long long>(wins + 1)),
       Json(static_cast<long long>(lives))},
      {"newest event decides",
       {J(R"({"result":"victory","wins":7,"lives":3})"),
        J(R"({"result":"defeat","wins":4,"lives":2})")},
       "defeat",
       Json(4),
       Json(2)},
      {"result member absent",
       {J(R"({"wins":5})")},
       "unknown",
       Json(5),
       Json(static_cast<long long>(lives))},
  };
  // Counts on across the cases, so each inserted event has a key of its own.
  int variant = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the captured events and those of the previous case; otherwise the first case would
    // still find a result.
    journal_.sql("DELETE FROM events WHERE event_type = 'round_result' AND day = 2");
    for (const Json& payload : c.payloads) {
      journal_.add("round-result:2:test:" + std::to_string(variant++), "round_result", 2, payload);
    }
    const Json day = day_of(build(), 2);
    EXPECT_EQ(day.get("result"), c.result);
    // Compared as canonical text, which tells 9 from 9.0, so a count that turned into a float
    // would fail here.
    EXPECT_EQ(canonical_json(day.get("playerWinsAfter")), canonical_json(c.wins_after));
    EXPECT_EQ(canonical_json(day.get("playerLivesAfter")), canonical_json(c.lives_after));
  }
}

// The fallback adds one to the wins in the evidence, so it depends on that value being a number.
// This test covers a float, which is accepted and stays a float, and text, which ends the build.
TEST_F(ShowdownRecordTest, VictoryWithoutIntegerWinsNeedsANumberBeforeTheBattle) {
  play_three_days();
  // The captured result carries its own wins count, which would be used before the evidence is
  // looked at, so it is replaced by one without.
  journal_.sql("DELETE FROM events WHERE event_type = 'round_result' AND day = 1");
  journal_.add("round-result:1:test", "round_result", 1, J(R"({"result":"victory"})"));
  Json evidence = journal_.evidence(1);

  evidence.find("playerData")->set("wins", 2.0);
  atomic_write_json(journal_.evidence_file(1), evidence);
  // 2.0 plus 1 is written as 3.0, not 3: the kind of number in the evidence is kept.
  EXPECT_EQ(canonical_json(day_of(build(), 1).get("playerWinsAfter")), "3.0");

  evidence.find("playerData")->set("wins", "two");
  atomic_write_json(journal_.evidence_file(1), evidence);
  const std::string kind = failure_kind_of([&] { build(); });
  // A TypeError is not among the kinds the outbox skips, so a wrongly typed count is treated
  // differently from missing or incomplete evidence.
  EXPECT_EQ(kind, "TypeError");
  EXPECT_FALSE(outbox_skips(kind));
}

// Follows one ended Showdown from its close through the replays and then edits its terminal
// events. The steps build on each other: later checks depend on the changed time and on the second
// event added along the way.
TEST_F(ShowdownRecordTest, TerminalEventDecidesCompletionAndObservationTime) {
  journal_.play(ShowdownScript{.days = 3, .outcome = BattleResult::Defeat, .end_run = true});
  // Closed before any replay: the account is partial until the replays arrive.
  EXPECT_EQ(build_failure(),
            "ValueError: Showdown does not have a complete contiguous battle-summary set");
  journal_.summarize_all_days();

  Database db = open_plain_connection(journal_.database());
  // Read before the second terminal event exists, so the query has a single row to find.
  const std::string ended_at =
      db.query_one("SELECT observed_at FROM events WHERE event_type = 'showdown_ended'")
          ->text("observed_at");
  Json record = build();
  EXPECT_EQ(record.get("completedAt"), Json(ended_at));
  EXPECT_EQ(record.get("completionStatus"), Json("completed"));
  // The replays filled every gap, and the refresh brought the account up to date.
  EXPECT_EQ(record.get("captureCompleteness"), Json("complete"));
  // The summaries came after the terminal event.
  EXPECT_EQ(record.get("observedAt"),
            Json(db.query_one("SELECT MAX(created_at) AS t FROM battle_summaries")->text("t")));

  // A terminal time later than every summary is the observation time.
  journal_.sql(
      "UPDATE events SET observed_at = '2099-01-02T03:04:05Z' WHERE event_type = "
      "'showdown_ended'");
  // The year 2099 lies after every created_at in the journal, so observedAt must now come from the
  // event. Together with the check before it, this shows that the later of the two times is taken.
  record = build();
  EXPECT_EQ(record.get("observedAt"), Json("2099-01-02T03:04:05Z"));
  EXPECT_EQ(record.get("completedAt"), Json("2099-01-02T03:04:05Z"));

  // A second, later terminal event wins; its payload says partial.
  journal_.add("showdown-ended:second", "showdown_ended", 3,
               J(R"({"day":3,"captureCompleteness":"partial"})"));
  // The first event still says "complete", so "partial" can have come from the second one alone.
  EXPECT_EQ(build().get("captureCompleteness"), Json("partial"));

  // A payload without the member, and an empty payload, count as complete.
  for (const char* payload : {R"({"day":3})", "{}"}) {
    // Changes the second event in place and leaves the first alone, so the same event stays the
    // newest in both rounds.
    journal_.sql(
        "UPDATE events SET payload_json = ? WHERE event_key LIKE '%:showdown-ended:second'",
        {std::string(payload)});
    EXPECT_EQ(build().get("captureCompleteness"), Json("complete")) << payload;
  }

  // A terminal event on a Showdown not marked complete leaves it in progress.
  journal_.sql("UPDATE showdowns SET status = 'capturing'");
  EXPECT_EQ(build().get("completionStatus"), Json("in-progress"));
}

// Uses its own directory and journal, because ranked play is chosen when the ArchiveJournal is
// constructed and the fixture's journal has it off.
TEST_F(ShowdownRecordTest, ModeFlagsAreTrueOnlyForJsonTrueOnDayOne) {
  test::ScratchDir ranked_dir;
  ArchiveJournal ranked(ranked_dir.path(), 11, /*ranked=*/true);
  ranked.play(ShowdownScript{.days = 2});
  ranked.summarize_all_days();
  EXPECT_EQ(
      build_showdown(ranked.database(), ranked.data_dir(), ranked.id()).get("mode").get("ranked"),
      Json(true));

  Json evidence = ranked.evidence(1);
  // Three values that could all be read as true: the number 1, the JSON value true and the text
  // "true". Ranked was true above and turns false with 1, so the flag is neither kept from before
  // nor converted.
  evidence.find("playerData")->set("is_ranked", 1);
  evidence.find("playerData")->set("is_endless_mode", true);
  evidence.find("playerData")->set("is_curated_run", "true");
  // Writes over day 1's file, which is where the mode is read from. The edit to the local copy has
  // no effect on a build until then.
  atomic_write_json(ranked.evidence_file(1), evidence);
  EXPECT_EQ(
      canonical_json(build_showdown(ranked.database(), ranked.data_dir(), ranked.id()).get("mode")),
      R"({"curated":false,"endless":true,"ranked":false})");
}

// Damages day 2's evidence in several ways and checks both the message and the kind. For these
// failures the outbox has to pass over the Showdown, so each kind must count as a ValueError, an
// OSError or an SqliteError.
TEST_F(ShowdownRecordTest, EvidenceProblemsFailWithKindsTheOutboxSkips) {
  play_three_days();
  const fs::path day2 = journal_.evidence_file(2);
  // Kept as text, not as parsed JSON, so the file is put back exactly as it was written.
  const std::string original = test::read_text(day2);
  struct Case {
    const char* name;
    std::string content;  // empty: the file is removed
    // Compared as a prefix, so cases whose message ends in a path or parser detail give just the
    // kind.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing file", "", "FileNotFoundError: "},
      {"top level not an object", "[1, 2]",
       "ValueError: Expected an object in day-2-prebattle.json"},
      {"not JSON", "{\"playerData\": ", "JSONDecodeError: "},
      {"invalid UTF-8", "{\"playerData\": \"\xff\"}", "JSONDecodeError: "},
      {"player data missing", R"({"opponentData": {"team": []}})",
       "ValueError: Day 2 evidence is incomplete"},
      {"opponent data not an object", R"({"playerData": {}, "opponentData": []})",
       "ValueError: Day 2 evidence is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty()) {
      // An empty string stands for a missing file, so this table cannot express a file that exists
      // but is empty.
      fs::remove(day2);
    } else {
      test::write_text(day2, c.content);
    }
    std::string kind;
    const std::string failure = failure_of([&] {
      // Notes the kind and throws again, so failure_of still sees the failure and one build gives
      // both the message and the kind.
      try {
        build();
      } catch (const Failure& error) {
        kind = error.kind();
        throw;
      }
    });
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected);
    EXPECT_TRUE(outbox_skips(kind)) << kind;
    // Put back at the end of each round, so the next case starts from good evidence; the build
    // after the loop confirms it.
    test::write_text(day2, original);
  }
  EXPECT_EQ(build_failure(), "no failure");
}

// Covers failures that come from the journal instead of the evidence: an unknown id, a database
// that is not there, and a stored recap that cannot be parsed.
TEST_F(ShowdownRecordTest, JournalProblemsFailWithKindsTheOutboxSkipsAndNothingIsCreated) {
  play_three_days();
  EXPECT_EQ(failure_of([&] {
              build_showdown(journal_.database(), journal_.data_dir(),
                             "showdown-00000000-0000-4000-8000-000000000000");
            }),
            "ValueError: Recorder Showdown was not found");
  // A path-like identifier is never looked up.
  EXPECT_EQ(failure_of([&] { build_showdown(journal_.database(), journal_.data_dir(), "../x"); }),
            "ValueError: Recorder Showdown was not found");

  // Neither the folder nor the file exists. Building a record is a read, so it must report an
  // SqliteError and must not leave a new database behind.
  const fs::path missing = dir_ / "elsewhere" / "recorder.sqlite3";
  const std::string kind =
      failure_kind_of([&] { build_showdown(missing, journal_.data_dir(), journal_.id()); });
  EXPECT_TRUE(kind_is_a(kind, kind::SqliteError)) << kind;
  EXPECT_FALSE(fs::exists(missing));

  // The stored recap is cut off in the middle of its list. It fails while being parsed, unlike the
  // well-formed but wrongly shaped recaps of the next test, and so has a kind the outbox skips.
  journal_.sql("UPDATE battle_summaries SET payload_json = '{\"units\": [' WHERE day = 2");
  const std::string parse_kind = failure_kind_of([&] { build(); });
  EXPECT_TRUE(kind_is_a(parse_kind, kind::ValueError)) << parse_kind;
}

// These recaps are valid JSON with the wrong shape: units that are not a list, a unit that is not
// an object, no entry for team 1, and a list at the top level. They raise a TypeError, which
// outbox_skips does not accept.
TEST_F(ShowdownRecordTest, MalformedRecapsFailWithAKindTheOutboxLetsThrough) {
  play_three_days();
  for (const char* recap : {R"({"units": {}, "teams": []})", R"({"units": [1], "teams": []})",
                            R"({"units": [], "teams": [{"teamId": 0}]})", R"([1, 2])"}) {
    SCOPED_TRACE(recap);
    // Each round overwrites the same payload, so nothing has to be put back in between. The
    // summary row itself stays, which lets the build pass the check of the summary days.
    journal_.sql("UPDATE battle_summaries SET payload_json = ? WHERE day = 2",
                 {std::string(recap)});
    const std::string kind = failure_kind_of([&] { build(); });
    EXPECT_EQ(kind, "TypeError");
    EXPECT_FALSE(outbox_skips(kind));
  }
}

// ------------------------------------------------------------ the parts on their own

TEST(BoardTest, SlotsAreAlwaysSixWithIdentityAndCombatOnlyForUnits) {
  // Team 0 has two units for slot 0, with damage 5 and 99, to show which one is used. Slot 1
  // belongs to team 1 alone, so team 0's unit in that slot finds no match.
  const Json recap = J(R"({"units": [
      {"teamId": 0, "slotIndex": 0, "damageDealt": 5, "effectiveCooldownSecondsAtEnd": 2},
      {"teamId": 1, "slotIndex": 1, "damageDealt": 7},
      {"teamId": 0, "slotIndex": 0, "damageDealt": 99}], "teams": []})");
  // Four entries: two units, an empty object and a text. The last two count as free slots, and
  // slots 4 and 5 are filled up with nulls. The number and the null among the trinket ids are
  // dropped, and the two texts keep their order.
  const Json four = J(R"({"trainer_id": "t-1", "trinket_ids": ["a", 3, "b", null],
      "team": [{"species_id": "fox", "level": 2, "is_shiny": true},
               {"species_id": "owl", "level": 1, "is_shiny": "true"}, {}, "x"]})");
  const Json board_four = board(four, recap, 0);
  EXPECT_EQ(canonical_json(board_four.get("trinketRefs")), R"(["a","b"])");
  EXPECT_EQ(board_four.get("trainerId"), Json("t-1"));
  const JsonArray& slots = board_four.get("slots").as_array();
  ASSERT_EQ(slots.size(), 6u);
  EXPECT_EQ(canonical_json(slots[0].get("identity")),
            R"({"clientId":"fox","equipmentRefs":[],"form":"shiny","level":2})");
  EXPECT_EQ(member_names(slots[0].get("identity")),
            (std::vector<std::string>{"clientId", "form", "level", "equipmentRefs"}));
  // The first matching recap unit is taken.
  EXPECT_EQ(slots[0].get("combat").get("damageDealt"), Json(5));
  // The integer 2 seconds becomes 2000 milliseconds and stays an integer.
  EXPECT_EQ(canonical_json(slots[0].get("combat").get("effectiveCooldownMs")), "2000");
  // "true" as text is not shiny; a unit without a recap unit has no combat.
  EXPECT_EQ(slots[1].get("identity").get("form"), Json("normal"));
  EXPECT_TRUE(slots[1].get("combat").is_null());
  for (int slot = 2; slot < 6; ++slot) {
    EXPECT_TRUE(slots[slot].get("identity").is_null()) << slot;
    EXPECT_TRUE(slots[slot].get("combat").is_null()) << slot;
  }

  // The opponent side reads team 1 of the recap.
  const Json opponent = J(R"({"team": [null, {"species_id": "eel", "level": 3}]})");
  EXPECT_EQ(board(opponent, recap, 1).get("slots").as_array()[1].get("combat").get("damageDealt"),
            Json(7));

  // One unit too many: the seventh, "g", is dropped and slot 5 holds "f". This board also has no
  // trinket_ids member, which gives an empty list.
  const Json seven = J(R"({"team": [{"species_id": "a"}, {"species_id": "b"}, {"species_id": "c"},
      {"species_id": "d"}, {"species_id": "e"}, {"species_id": "f"}, {"species_id": "g"}]})");
  const Json board_seven = board(seven, J(R"({"units": []})"), 0);
  ASSERT_EQ(board_seven.get("slots").size(), 6u);
  EXPECT_EQ(board_seven.get("slots").as_array()[5].get("identity").get("clientId"), Json("f"));
  EXPECT_TRUE(board_seven.get("trinketRefs").as_array().empty());

  // A team that is not a list is read as having no units, even with a recap that lacks its units
  // member.
  const Json no_team = board(J(R"({"team": "none"})"), J("{}"), 0);
  for (const Json& slot : no_team.get("slots").as_array())
    EXPECT_TRUE(slot.get("identity").is_null());
}

// Seconds are multiplied by 1000 without changing the kind of number: 2 gives 2000 but 2.0 gives
// 2000.0. The expected values are canonical text, since that is where the two differ.
TEST(BoardTest, CooldownKeepsTheNumbersKind) {
  struct Case {
    const char* unit;
    const char* expected;  // canonical text of effectiveCooldownMs
  };
  // The long integer is above the 64-bit range, and its last digits would be lost in a double, so
  // the exact result shows that the product is calculated without either limit. A null and an
  // absent member both give null, while 0 stays 0.
  for (const Case& c : std::vector<Case>{
           {R"("effectiveCooldownSecondsAtEnd": 2)", "2000"},
           {R"("effectiveCooldownSecondsAtEnd": 1.5)", "1500.0"},
           {R"("effectiveCooldownSecondsAtEnd": 2.0)", "2000.0"},
           {R"("effectiveCooldownSecondsAtEnd": 0)", "0"},
           {R"("effectiveCooldownSecondsAtEnd": -3)", "-3000"},
           {R"("effectiveCooldownSecondsAtEnd": 123456789012345678901)",
            "123456789012345678901000"},
           {R"("effectiveCooldownSecondsAtEnd": null)", "null"},
           {R"("other": 1)", "null"},
       }) {
    // The unit sits at slot 3 of team 0, the place that combat_for is asked about below. The case
    // text is pasted in as a further member.
    const Json recap =
        J(std::string(R"({"units": [{"teamId": 0, "slotIndex": 3, )") + c.unit + "}]}");
    EXPECT_EQ(canonical_json(combat_for(recap, 0, 3).get("effectiveCooldownMs")), c.expected)
        << c.unit;
  }
  // A team id written as a float still names the side; true does not.
  EXPECT_TRUE(combat_for(J(R"({"units": [{"teamId": 1.0, "slotIndex": 0}]})"), 1, 0).is_object());
  EXPECT_TRUE(combat_for(J(R"({"units": [{"teamId": true, "slotIndex": 0}]})"), 1, 0).is_null());
}

TEST(BoardTest, BattleStateNeedsTheSidesTeam) {
  // Two entries for team 1: the first is used, so the maximum is 30 and not 99. Its missing
  // members, such as startTrainerHp, appear as null in the result.
  const Json recap = J(R"({"teams": [{"teamId": 1, "maxTrainerHp": 30, "endShield": 4, "endBurn": 1,
      "endPoison": 0, "endShock": 2}, {"teamId": 1, "maxTrainerHp": 99}]})");
  EXPECT_EQ(
      canonical_json(battle_state(recap, 1)),
      R"({"baseTrainerHp":null,"directDamageDealt":null,"endTrainerHp":null,"maxTrainerHp":30,)"
      R"("shieldAtEnd":4,"startTrainerHp":null,"statusDamageDealt":null,)"
      R"("statusesAtEnd":{"burn":1,"poison":0,"shock":2}})");
  // A side without an entry is a failure, unlike a slot without a recap unit, which just has null
  // combat. A teams member that is not a list and one that is absent end the same way.
  EXPECT_EQ(failure_kind_of([&] { battle_state(recap, 0); }), "TypeError");
  EXPECT_EQ(failure_kind_of([&] { battle_state(J(R"({"teams": "x"})"), 0); }), "TypeError");
  EXPECT_EQ(failure_kind_of([&] { battle_state(J("{}"), 0); }), "TypeError");
}

// ------------------------------------------------------------ helpers

TEST(IsoUtcTest, NormalizesTimestampsToUtc) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A zero fraction is dropped and any other is written with six digits, so .5 becomes .500000.
  // Offsets are taken off the local time: 01:00 at -03:30 is 04:30 UTC, and 00:30 at +01:00 on New
  // Year's Day falls in the year before. A space may replace the T, and seconds may be left out.
  for (const Case& c : std::vector<Case>{
           {"2026-03-01T18:04:05Z", "2026-03-01T18:04:05Z"},
           {"2026-03-01T18:04:05.000120Z", "2026-03-01T18:04:05.000120Z"},
           {"2026-03-01T18:04:05.000000Z", "2026-03-01T18:04:05Z"},
           {"2026-03-01T18:04:05+00:00", "2026-03-01T18:04:05Z"},
           {"2026-03-01T18:04:05.5+02:00", "2026-03-01T16:04:05.500000Z"},
           {"2026-03-01T01:00:00-03:30", "2026-03-01T04:30:00Z"},
           {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
           {"2026-03-01 18:04Z", "2026-03-01T18:04:00Z"},
           {"2024-02-29T12:00:00.123Z", "2024-02-29T12:00:00.123000Z"},
       }) {
    EXPECT_EQ(iso_utc(c.text), c.expected) << c.text;
  }
  // Includes values of the right form that do not exist, such as 30 February, hour 24 and an
  // offset of 25 hours, next to text with missing digits or something left over at the end.
  for (const char* bad :
       {"", "yesterday", "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T18:04:05ZZ",
        "2026-3-1T18:04:05Z", "2026-03-01T18:04:05+25:00", "2026-03-01T18:04:05 trailing"}) {
    EXPECT_EQ(failure_kind_of([&] { iso_utc(bad); }), "ValueError") << bad;
  }
}

TEST(IsoUtcTest, TextWithoutOffsetIsLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv. From here
  // on, saved is just tested for null, which tells an unset TZ from an empty one.
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight saving
  ::tzset();
  // Both conversions run while the test zone is in force; the results are checked after the old
  // zone is back. In a POSIX zone text the sign is reversed, so XST-2 lies east of UTC and
  // 18:04:05 becomes 16:04:05.
  const std::string local = iso_utc("2026-03-01T18:04:05");
  const std::string date_only = iso_utc("2026-03-01");
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(local, "2026-03-01T16:04:05Z");
  // A date alone means local midnight, which at two hours east is 22:00 UTC on the day before.
  EXPECT_EQ(date_only, "2026-02-28T22:00:00Z");
}

TEST(LoadJsonTest, RequiresAnObjectAtTheTopLevel) {
  test::ScratchDir dir;
  test::write_text(dir / "ok.json", R"({"b": 1, "a": 2})");
  // The names come back in the order of the file, b before a, so loading does not sort them.
  EXPECT_EQ(member_names(load_json(dir / "ok.json")), (std::vector<std::string>{"b", "a"}));
  test::write_text(dir / "list.json", "[]");
  // The message gives the file name without its folder. The whole text is compared, so the path of
  // the scratch directory cannot be in it.
  EXPECT_EQ(failure_of([&] { load_json(dir / "list.json"); }),
            "ValueError: Expected an object in list.json");
  const std::string missing = failure_of([&] { load_json(dir / "none.json"); });
  EXPECT_EQ(missing.rfind("FileNotFoundError: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("none.json"), std::string::npos) << missing;
}

}  // namespace
}  // namespace dl
