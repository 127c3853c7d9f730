// The replay runner invocation and the stand-in runner's battle.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/json.h"
#include "common/utf8.h"
#include "failure/failure.h"
#include "recorder/config.h"
#include "replay/replay.h"
#include "replay/replay_runner.h"
#include "tests/support/test_support.h"
#include "tools/replay_runner/battle.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

TEST(ReplayRunner, IsFoundBesideTheProgramFolder) {
  // The path goes up from the program folder and down into a sibling: /x/bin gives
  // /x/duskledger-client-exporter/run_battle_recap_replay.
  EXPECT_EQ(
      replay_runner_path(test::bin_dir()),
      test::bin_dir().parent_path() / "duskledger-client-exporter" / "run_battle_recap_replay");
  // This needs the runner to be built and in place beside the test programs, not just a correctly
  // formed path.
  EXPECT_TRUE(fs::is_regular_file(replay_runner_path(test::bin_dir())));
}

TEST(ReplayRunner, ARunnerThatIsNotInstalledIsNamedWithWhereItWasLookedFor) {
  // Neither a missing file nor a folder in its place is a runner.
  const fs::path missing = replay_runner_path(test::bin_dir() / "no-such-folder" / "bin");
  // This folder exists, so a check for mere existence would accept it as a runner.
  const fs::path folder = test::bin_dir();
  for (const fs::path& runner : {missing, folder}) {
    SCOPED_TRACE(runner.string());
    ReplayRunnerInvocation run;
    run.runner = runner;
    run.game_dir = "/g";
    run.native_lib_dir = "/n";
    run.input = "/d/in.json";
    run.output = "/d/out.json";
    try {
      run_replay_runner(run);
      ADD_FAILURE() << "a missing runner ran";
    } catch (const Failure& failure) {
      // The kind and the full path are both checked, since the path is what tells a user where the
      // runner was expected.
      EXPECT_TRUE(failure.is(kind::FileNotFoundError)) << failure.text();
      EXPECT_EQ(failure.message(), "The replay runner was not found at " + runner.string());
    }
  }
}

TEST(ReplayRunner, ArgumentsAndTimeLimit) {
  ReplayRunnerInvocation run;
  run.runner = "/r/run_battle_recap_replay";
  run.game_dir = "/g";
  run.native_lib_dir = "/n";
  run.input = "/d/in.json";
  run.output = "/d/out.json";
  // The whole vector is compared, so the order of the options counts. The default time-out of 75
  // seconds is written with its decimal, "75.0".
  EXPECT_EQ(replay_runner_argv(run),
            (std::vector<std::string>{"/r/run_battle_recap_replay", "--game-dir", "/g",
                                      "--native-lib-dir", "/n", "--input", "/d/in.json", "--output",
                                      "/d/out.json", "--timeout", "75.0"}));
  // The limit is the runner's own time-out plus a margin: 75 s and the default margin of 20 s make
  // 95000 ms. The runner thus has time to end by itself before the limit is reached.
  EXPECT_EQ(replay_time_limit(run), std::chrono::milliseconds(95000));
  run.timeout_seconds = 2.5;
  run.margin = std::chrono::milliseconds(100);
  EXPECT_EQ(replay_runner_argv(run).back(), "2.5");
  // 2.5 s plus the 100 ms margin; the fraction of a second must survive the conversion to
  // milliseconds.
  EXPECT_EQ(replay_time_limit(run), std::chrono::milliseconds(2600));
}

TEST(ReplayRunner, MissingRunnerFailsAsAnOsError) {
  // The other paths stay unset, because the missing runner alone must be enough to fail.
  ReplayRunnerInvocation run;
  test::ScratchDir dir;
  run.runner = dir / "absent" / "run_battle_recap_replay";
  try {
    run_replay_runner(run);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    // A missing runner is reported as FileNotFoundError, and is() must match the broader OSError
    // as well, so that callers can catch by either kind.
    EXPECT_TRUE(failure.is(kind::OSError)) << failure.text();
  }
}

TEST(OutputTail, DecodesWithReplacementAndKeepsTheLastCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A valid but cut-off start of a sequence becomes one replacement, so E2 82 gives one. Bytes
  // that cannot begin or continue a sequence are replaced singly: C0 AF gives two, and ED A0 80
  // gives three because A0 may not follow ED. The literal after \xFF is split because b is a hex
  // digit and would be read into the escape.
  const std::pair<std::string, std::string> decoding[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},  // cut-off sequence at the end
      {"\xE2\x82"
       "x",
       fffd + "x"},                          // a truncated sequence is one replacement
      {"\xC0\xAF", fffd + fffd},             // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : decoding) EXPECT_EQ(decode_utf8_replacing(bytes), text);

  EXPECT_EQ(output_tail("abcdef", 3), "def");
  EXPECT_EQ(output_tail("ab", 3), "ab");
  // The limit counts characters, not bytes: the three that are kept take 2 + 3 + 1 = 6 bytes. A
  // cut by bytes could split a character.
  EXPECT_EQ(output_tail("x\xC3\xA9\xE2\x80\x94y", 3), "\xC3\xA9\xE2\x80\x94y");
  // Decoding comes before cutting, so the bad byte counts as one character and c still fits into
  // the two.
  EXPECT_EQ(output_tail("abc\xFF", 2), "c" + fffd);
}

TEST(RecapDigest, IgnoresObservationTimesAtAnyDepth) {
  const Json a = parse_json(R"({"winnerTeamId": 0, "observedAt": "t1",
      "teams": [{"teamId": 0, "observedAt": "t1"}], "x": {"y": {"observedAt": "t1", "z": 1}}})");
  // Besides the times, the member order differs from that of a, and neither may change the digest.
  const Json b = parse_json(R"({"observedAt": "t2", "winnerTeamId": 0,
      "teams": [{"observedAt": "t2", "teamId": 0}], "x": {"y": {"z": 1, "observedAt": "t3"}}})");
  // Leaving out observedAt would not change the digest; the teamId of 1 is the difference that
  // must.
  const Json c =
      parse_json(R"({"winnerTeamId": 0, "teams": [{"teamId": 1}], "x": {"y": {"z": 1}}})");
  EXPECT_EQ(recap_digest(a), recap_digest(b));
  EXPECT_NE(recap_digest(a), recap_digest(c));
}

TEST(RequireWithin, AcceptsTheRootAndWhatLiesBelowIt) {
  test::ScratchDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root / "evidence");
  EXPECT_EQ(require_within(root, root), fs::canonical(root));
  // x.json is never created: a path that does not exist yet is accepted as long as it resolves to
  // a place below the root.
  EXPECT_EQ(require_within(root / "evidence" / "x.json", root),
            fs::canonical(root) / "evidence" / "x.json");
  // Both arguments are resolved before they are compared, so ".." inside the root and a root
  // ending in "." do no harm.
  EXPECT_EQ(require_within(root / "evidence" / ".." / "y.json", root / "."),
            fs::canonical(root) / "y.json");
  // data2 begins with the same letters as the root data, so comparing the paths as plain strings
  // would wrongly let it in.
  for (const fs::path& outside : {dir.path(), dir / "data2" / "x.json", root / ".." / "x.json"}) {
    EXPECT_THROW(require_within(outside, root), Failure) << outside;
  }
}

// --- the stand-in battle ---

Json unit(const std::string& species, int level) {
  return Json::object({{"species_id", species}, {"level", level}, {"is_shiny", false}});
}

Json evidence(const JsonArray& player_team, const JsonArray& opponent_team) {
  return Json::object(
      {{"schemaVersion", 2},
       {"showdownId", "showdown-x"},
       {"day", 1},
       {"playerData", Json::object({{"trainer_id", "me"}, {"team", Json(player_team)}})},
       {"opponentData", Json::object({{"trainer_id", "rival"}, {"team", Json(opponent_team)}})}});
}

// Fills a board up to six slots with default Json values, so team({}) is a board of six empty
// slots. A longer list is not shortened.
JsonArray team(std::initializer_list<Json> units) {
  JsonArray slots(units);
  while (slots.size() < 6) slots.emplace_back();
  return slots;
}

// A species name of every role, found by asking the battle itself.
std::map<std::string, std::string> species_by_role() {
  std::map<std::string, std::string> found;
  // Each candidate fights alone against an empty board, so the first unit of the recap is the
  // candidate and shows its role. The search ends at six roles or after 1000 names, so the caller
  // has to check how many were found.
  for (int i = 0; found.size() < 6 && i < 1000; ++i) {
    const std::string name = "species-" + std::to_string(i);
    const Json recap = stand_in::play_battle(evidence(team({unit(name, 1)}), team({})), "t");
    // emplace leaves an existing entry alone, so a role keeps the first species found for it.
    found.emplace(recap.get("units").as_array()[0].get("role").as_string(), name);
  }
  return found;
}

TEST(StandInBattle, RecapHasEveryMemberTheRecorderReads) {
  const auto roles = species_by_role();
  ASSERT_EQ(roles.size(), 6u);
  JsonArray mine, theirs;
  int level = 1;
  for (const auto& [role, species] : roles) {
    mine.push_back(unit(species, level));
    // The levels run against each other, 1 to 6 on one side and 6 to 1 on the other, so neither
    // side is stronger throughout. With a unit for each of the six roles both boards are full and
    // need no padding by team().
    theirs.push_back(unit(species, 7 - level));
    ++level;
  }
  const Json recap = stand_in::play_battle(evidence(mine, theirs), "2026-03-01T12:00:00Z");

  EXPECT_TRUE(recap.get("winnerTeamId").is_integer());
  EXPECT_GT(recap.get("durationMs").as_int64(), 0);
  ASSERT_EQ(recap.get("units").size(), 12u);
  // Sums over both teams, because a single unit may well have zero healing or burn; only the total
  // has to be positive.
  std::map<std::string, std::int64_t> totals;
  for (const Json& u : recap.get("units").as_array()) {
    for (const char* member : {"teamId", "slotIndex", "damageDealt", "healingDone", "shieldGranted",
                               "burnInflicted", "poisonInflicted", "shockInflicted", "castCount"}) {
      // ASSERT rather than EXPECT, since the next line reads the value as an integer.
      ASSERT_TRUE(u.get(member).is_integer()) << member;
      totals[member] += u.get(member).as_int64();
    }
    EXPECT_TRUE(u.get("effectiveCooldownSecondsAtEnd").is_number());
    EXPECT_TRUE(u.get("isKnockedOutAtEnd").is_bool());
    EXPECT_GE(u.get("slotIndex").as_int64(), 0);
    EXPECT_LE(u.get("slotIndex").as_int64(), 5);
  }
  // Every kind of effect happened in this battle.
  for (const auto& [member, total] : totals) EXPECT_GT(total, 0) << member;

  ASSERT_EQ(recap.get("teams").size(), 2u);
  for (int t = 0; t < 2; ++t) {
    // The position in the teams array must equal the teamId, which the checks below and in
    // WinnersFollowTheBoards rely on.
    const Json& team_recap = recap.get("teams").as_array()[t];
    EXPECT_EQ(team_recap.get("teamId"), Json(t));
    for (const char* member :
         {"maxTrainerHp", "startTrainerHp", "endTrainerHp", "endShield", "directDamageDealt",
          "statusDamageDealt", "endBurn", "endPoison", "endShock"}) {
      EXPECT_TRUE(team_recap.get(member).is_integer()) << member;
    }
    EXPECT_EQ(team_recap.get("observedAt"), Json("2026-03-01T12:00:00Z"));
  }
  EXPECT_EQ(recap.get("observedAt"), Json("2026-03-01T12:00:00Z"));
  EXPECT_EQ(recap.get("runner").get("observedAt"), Json("2026-03-01T12:00:00Z"));
}

TEST(StandInBattle, SameBoardsSameRecapOtherBoardsOtherRecap) {
  const Json a = evidence(team({unit("sprig", 2), unit("ember", 1)}), team({unit("tide", 2)}));
  const Json b = evidence(team({unit("sprig", 3), unit("ember", 1)}), team({unit("tide", 2)}));
  const Json first = stand_in::play_battle(a, "2026-03-01T12:00:00Z");
  const Json again = stand_in::play_battle(a, "2026-03-01T12:00:09.5Z");
  // The recaps differ as a whole because they carry the observation time, while their digests
  // agree. This is how two runs of one battle can be compared.
  EXPECT_NE(first, again);
  EXPECT_EQ(recap_digest(first), recap_digest(again));
  // One level more on one unit, sprig 3 instead of 2, must reach the digest. The other time "t"
  // plays no part in it.
  EXPECT_NE(recap_digest(first), recap_digest(stand_in::play_battle(b, "t")));
}

TEST(StandInBattle, WinnersFollowTheBoards) {
  const JsonArray strong = team({unit("sprig", 5), unit("ember", 5), unit("tide", 5)});
  // The winner is the team's index, 0 for the player and 1 for the opponent, and -1 when neither
  // board has a unit.
  const struct {
    Json evidence;
    int winner;
  } cases[] = {
      {evidence(strong, team({})), 0},
      {evidence(team({}), strong), 1},
      {evidence(team({}), team({})), -1},
  };
  for (const auto& c : cases) {
    const Json recap = stand_in::play_battle(c.evidence, "t");
    EXPECT_EQ(recap.get("winnerTeamId"), Json(c.winner)) << canonical_json(c.evidence);
  }
  // A side without units takes the blows on its trainer.
  const Json recap = stand_in::play_battle(cases[0].evidence, "t");
  const Json& loser = recap.get("teams").as_array()[1];
  EXPECT_EQ(loser.get("endTrainerHp"), Json(0));
  EXPECT_GT(recap.get("teams").as_array()[0].get("directDamageDealt").as_int64(), 0);
}

TEST(StandInBattle, EvidenceWithoutBoardsIsRefused) {
  // Missing boards are not the same as empty ones: team({}) on both sides plays to a draw, but
  // evidence without a team member must throw.
  EXPECT_THROW(stand_in::play_battle(parse_json(R"({"playerData": {}})"), "t"), Failure);
}

}  // namespace
}  // namespace dl
