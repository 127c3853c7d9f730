// Compact forms, board summaries, stages and normalized snapshots.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/snapshot.h"
#include "common/json.h"
#include "failure/failure.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::failure_of;

// Checks how raw save JSON is turned into the compact, normalized form that gets recorded. The
// small helpers build saves from JSON text, and the tests go from the parts to the whole: board
// layout, compact forms, the stage rules, then the full snapshot that combines them. The stage
// matters most for the snapshot, since it decides whether the opponent comes from the current
// save, the backup or nowhere. Failures are compared as text, with the error type in front.
Json J(const std::string& text) { return parse_json(text); }

// A save with six team slots and the members the snapshot reads.
Json base_save() {
  // Unpatched, this save is in stage "showdown-active": the round is not 0 and the pending
  // opponent is an empty object. Tests change single members from there. The stage tests depend on
  // save_seq being 7, since they compare the current save with a backup built from the same base.
  return J(R"({
    "run_id": "run-a", "round": 2, "save_seq": 7, "wins": 1, "lives": 3, "gold": 5,
    "shop_rank": 2, "trainer_id": "trainer-x", "trinket_ids": ["t1"], "used_trinket_ids": [],
    "team": [{"species_id": "sprig", "level": 2, "is_shiny": false}, null, null, null, null, null],
    "bench": [null, {"species_id": "ember", "level": 1}],
    "shop_content": ["item-a", {"species_id": "pebble", "level": 1}, null],
    "blackboard": {"shop_roll_seq": 3, "round_action_seq": 9, "items_bought_this_round": 1},
    "event_history": [], "pending_reward": {}, "pending_battle_opponent": {}
  })");
}

Json opponent_with_team(const std::string& team) {
  // The team is spliced in as raw text, so it must be valid JSON. The trinkets are out of order on
  // purpose, to show that a snapshot keeps their order while compact_opponent_identity sorts them.
  return J(R"({"round": 2, "trainer_id": "rival", "trinket_ids": ["b", "a"], "team": )" + team +
           "}");
}

// The smallest team that board_summary accepts, since it insists on six slots even when all are
// empty.
const std::string SIX_EMPTY = "[null, null, null, null, null, null]";

TEST(BoardSummary, MapsEverySlotToItsPlaceOnScreenForBothSides) {
  // slot, player row/column/order, opponent row/column/order
  struct Expected {
    int slot;
    const char* player_row;
    int player_column, player_order;
    const char* opponent_row;
    int opponent_column, opponent_order;
  };
  // For the player the column is 3 - slot % 3 and the order is 5 - slot, so slot 0 is bottom
  // right, last in order. The opponent's columns run the other way, slot % 3 + 1, with slots 3 to
  // 5 first: slot 3 has order 0 and slot 0 has order 3. In both cases the order counts left to
  // right, top row first.
  const std::vector<Expected> table = {
      {0, "bottom", 3, 5, "bottom", 1, 3}, {1, "bottom", 2, 4, "bottom", 2, 4},
      {2, "bottom", 1, 3, "bottom", 3, 5}, {3, "top", 3, 2, "top", 1, 0},
      {4, "top", 2, 1, "top", 2, 1},       {5, "top", 1, 0, "top", 3, 2},
  };
  Json slots = J(SIX_EMPTY);
  Json player = board_summary(slots, "player");
  Json opponent = board_summary(slots, "opponent");
  // Stops the test on a wrong size, because the loop below indexes the array without a check.
  ASSERT_EQ(player.size(), 6u);
  for (const Expected& e : table) {
    // The slot also serves as the index into the result, so this checks that the summary stays in
    // slot order even though displayOrder differs.
    const Json& p = player.as_array()[e.slot];
    const Json& o = opponent.as_array()[e.slot];
    EXPECT_EQ(indented_json(p), indented_json(Json::object({{"slotIndex", e.slot},
                                                            {"displayRow", e.player_row},
                                                            {"displayColumn", e.player_column},
                                                            {"displayOrder", e.player_order},
                                                            {"identity", nullptr}})))
        << "player slot " << e.slot;
    EXPECT_EQ(indented_json(o), indented_json(Json::object({{"slotIndex", e.slot},
                                                            {"displayRow", e.opponent_row},
                                                            {"displayColumn", e.opponent_column},
                                                            {"displayOrder", e.opponent_order},
                                                            {"identity", nullptr}})))
        << "opponent slot " << e.slot;
  }
}

TEST(BoardSummary, ShinyIsOnlyExactlyTrueAndEmptySlotsHaveNoIdentity) {
  // The first five slots hold the different empty or false values, each of which counts as an
  // empty slot. Non-empty values that are not objects are rejected instead, as RejectsWrongShapes
  // shows.
  Json slots = J(R"([0, {}, false, "", [], {"species_id": "luma", "level": 4, "is_shiny": 1}])");
  // Replaces the numeric 1 with a real boolean before the summary is made. The numeric flag is
  // tried in the loop further down.
  slots.as_array()[5] = J(R"({"species_id": "luma", "level": 4, "is_shiny": true})");
  Json summary = board_summary(slots, "player");
  for (int slot = 0; slot < 5; ++slot) {
    EXPECT_TRUE(summary.as_array()[slot].get("identity").is_null()) << slot;
  }
  // The canonical text lists members alphabetically, so the expected string does too, whatever
  // order the summary was built in.
  EXPECT_EQ(
      canonical_json(summary.as_array()[5]),
      R"({"displayColumn":1,"displayOrder":0,"displayRow":"top","identity":{"clientId":"luma","form":"shiny","level":4},"slotIndex":5})");

  // 1 and "yes" would pass a plain truth test but still give the normal form, since nothing except
  // the boolean true means shiny.
  for (const char* shiny : {"1", "\"yes\"", "null", "false"}) {
    Json unit = J(std::string(R"({"species_id": "luma", "level": 4, "is_shiny": )") + shiny + "}");
    EXPECT_EQ(compact_unit(unit).get("form").as_string(), "normal") << shiny;
  }
}

TEST(BoardSummary, RejectsWrongShapesWithTheirMessages) {
  struct Case {
    std::string slots;
    std::string side;
    std::string failure;
  };
  // A team that is null or an object gives the same message as a wrong count. The side case uses a
  // valid team so that the side is the only thing wrong. Each bad unit sits in an otherwise empty
  // team, and the message names its slot counting from 0, so "x" as the third element is slot 2.
  const std::vector<Case> cases = {
      {"[null, null, null, null, null]", "player", "ValueError: Expected exactly six team slots"},
      {"[null, null, null, null, null, null, null]", "player",
       "ValueError: Expected exactly six team slots"},
      {"null", "player", "ValueError: Expected exactly six team slots"},
      {R"({"0": null})", "opponent", "ValueError: Expected exactly six team slots"},
      {SIX_EMPTY, "spectator", "ValueError: Unknown board side: spectator"},
      {R"([null, null, "x", null, null, null])", "player", "ValueError: Invalid unit at slot 2"},
      {R"([null, null, null, null, null, 7])", "opponent", "ValueError: Invalid unit at slot 5"},
      {R"([true, null, null, null, null, null])", "player", "ValueError: Invalid unit at slot 0"},
      {R"([null, [1], null, null, null, null])", "player", "ValueError: Invalid unit at slot 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { board_summary(J(c.slots), c.side); }), c.failure) << c.slots;
  }
}

TEST(CompactForms, TurnUnexpectedValuesIntoNullOrEmpty) {
  struct Case {
    const char* name;
    // All the compact functions used here take one JSON value and return one, so a single table
    // can drive them.
    std::function<Json(const Json&)> form;
    std::string input;
    std::string expected;  // canonical JSON
  };
  // Unit and shop lists turn a bad entry into null, because the position carries meaning. Event
  // histories, reward options and the opponent's trinkets drop it: ["a", 2, "b", null] becomes
  // ["a","b"]. Sorting goes by character code, so "Beta" comes before "alpha". A take_all of 1
  // becomes null since it is not a boolean, while false is kept.
  const std::vector<Case> cases = {
      {"unit of empty object", compact_unit, "{}", "null"},
      {"unit of text", compact_unit, "\"sprig\"", "null"},
      {"unit without members", compact_unit, R"({"x": 1})",
       R"({"clientId":null,"form":"normal","level":null})"},
      {"units of non-array", compact_units, R"({"a": 1})", "[]"},
      {"units keep positions", compact_units, R"([null, 3, {"species_id": "a", "level": 1}])",
       R"([null,null,{"clientId":"a","form":"normal","level":1}])"},
      {"shop content", compact_shop_content, R"(["item", 5, {"species_id": "b"}])",
       R"(["item",null,{"clientId":"b","form":"normal","level":null}])"},
      {"shop content of text", compact_shop_content, "\"x\"", "[]"},
      {"event history skips bad entries", compact_event_history,
       R"([{"event_id": "e1", "choice_index": 2, "round": 1}, {"event_id": 5}, "e2", {"choice_index": 1},
           {"event_id": "e3"}])",
       R"([{"choiceIndex":2,"day":1,"eventId":"e1"},{"choiceIndex":null,"day":null,"eventId":"e3"}])"},
      {"event history of object", compact_event_history, R"({"event_id": "e1"})", "[]"},
      {"reward empty", compact_reward, "{}", "null"},
      {"reward list", compact_reward, "[1]", "null"},
      {"reward keeps string options", compact_reward,
       R"({"reward_type": "trinket", "monster_id": "sprig", "options": ["a", 2, "b", null], "take_all": 1})",
       R"({"options":["a","b"],"rewardType":"trinket","sourceClientId":"sprig","takeAll":null})"},
      {"reward options not array", compact_reward, R"({"options": "a", "take_all": false})",
       R"({"options":[],"rewardType":null,"sourceClientId":null,"takeAll":false})"},
      {"opponent identity sorts string trinkets", compact_opponent_identity,
       R"({"round": 3, "trainer_id": "r", "trinket_ids": ["zeta", 4, "alpha", "Beta"], "team": [null]})",
       R"({"round":3,"teamSlots":[null],"trainerId":"r","trinketRefs":["Beta","alpha","zeta"]})"},
      {"opponent identity of empty", compact_opponent_identity, "{}", "null"},
      {"shop state of a bare object", compact_shop_state,
       R"({"blackboard": [1], "trinket_ids": "t"})",
       R"({"benchSlots":[],"gold":null,"itemsBoughtThisRound":null,"roundActionSeq":null,"shopContent":[],"shopRank":null,"shopRollSeq":null,"teamSlots":[],"trinketRefs":[]})"},
  };
  for (const Case& c : cases) {
    // The input is parsed anew for each case, and the name is printed because many cases share the
    // same form.
    EXPECT_EQ(canonical_json(c.form(J(c.input))), c.expected) << c.name;
  }
}

TEST(CompactForms, ShopStateKeepsTrinketsUnfilteredAndMembersInOrder) {
  Json save = base_save();
  // The number 7 and the reversed order must both survive. This differs from
  // compact_opponent_identity, which filters and sorts its trinkets.
  save.set("trinket_ids", J(R"(["t1", 7, "t0"])"));
  Json state = compact_shop_state(save);
  EXPECT_EQ(indented_json(state), indented_json(J(R"({
    "gold": 5, "shopRank": 2, "shopRollSeq": 3, "roundActionSeq": 9, "itemsBoughtThisRound": 1,
    "shopContent": ["item-a", {"clientId": "pebble", "level": 1, "form": "normal"}, null],
    "teamSlots": [{"clientId": "sprig", "level": 2, "form": "normal"}, null, null, null, null, null],
    "benchSlots": [null, {"clientId": "ember", "level": 1, "form": "normal"}],
    "trinketRefs": ["t1", 7, "t0"]
  })")));
}

TEST(CompactTerminalRecord, FallsBackToTheMatchEntryByItsOwnRules) {
  // Nearly every outer value here is present but unusable, and the match entry has a different
  // one, so the result shows which was taken. The two run_id members do not appear in the output.
  Json record = J(R"({
    "run_id": "r", "ended_at": "2026-03-01T12:00:00Z", "outcome": "", "round": 0,
    "total_wins": null, "lives": 0, "is_ranked": "yes", "trainer_id": "",
    "match_entry": {"run_id": "r", "outcome": "lost", "round": 7, "wins": 4, "lives": 2,
                    "is_ranked": true, "trainer_id": "tr-1",
                    "team": [{"species_id": "a", "level": 3, "is_shiny": true}, null, "x"]},
    "analytics": {"event_picks": [{"event_id": "e1", "choice_index": 0}, {"event_id": 3}, "e2",
                                  {"event_id": "e4"}],
                  "trinket_ids": ["t1", 2, "t0"], "monster_species_ids": ["a", null, "b"]}
  })");
  // An empty outcome or trainer_id, a round of 0, a null total_wins and a non-boolean is_ranked
  // all give way to the match entry. Lives of 0 stand, although the entry says 2, because 0 is a
  // real count there. The final team needs no six slots, and its "x" becomes null, while bad event
  // picks and non-text references are dropped.
  EXPECT_EQ(indented_json(compact_terminal_record(record)), indented_json(J(R"({
    "endedAt": "2026-03-01T12:00:00Z", "outcome": "lost", "day": 7, "wins": 4, "lives": 0,
    "ranked": true, "trainerId": "tr-1",
    "finalTeam": [{"clientId": "a", "level": 3, "form": "shiny"}, null, null],
    "eventChoices": [{"eventId": "e1", "choiceIndex": 0}, {"eventId": "e4", "choiceIndex": null}],
    "trinketRefs": ["t1", "t0"], "speciesRefs": ["a", "b"]
  })")));
}

TEST(CompactTerminalRecord, OwnValuesWinAndBrokenPartsBecomeEmpty) {
  // The match entry is an array and the analytics are text, so neither can supply anything and
  // their lists come out empty. Wins of 0 and a ranked value of false must appear as such and not
  // turn into null.
  Json record = J(R"({"outcome": "won", "round": 5, "total_wins": 0, "lives": 1,
                      "is_ranked": false, "trainer_id": "own", "match_entry": [1],
                      "analytics": "none"})");
  EXPECT_EQ(
      canonical_json(compact_terminal_record(record)),
      R"({"day":5,"endedAt":null,"eventChoices":[],"finalTeam":[],"lives":1,"outcome":"won","ranked":false,"speciesRefs":[],"trainerId":"own","trinketRefs":[],"wins":0})");
  // Not even an object: every member null or empty, nothing thrown.
  EXPECT_EQ(
      canonical_json(compact_terminal_record(J("[1, 2]"))),
      R"({"day":null,"endedAt":null,"eventChoices":[],"finalTeam":[],"lives":null,"outcome":null,"ranked":null,"speciesRefs":[],"trainerId":null,"trinketRefs":[],"wins":null})");
}

TEST(StageOf, FollowsTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    std::string current_patch;  // members set on the current save
    std::string backup_patch;   // members set on the backup
    std::string stage;
    // A patch can only set members, and base_save brings a save_seq of its own, so leaving it out
    // needs this separate flag. The default lets the other cases omit it.
    bool backup_without_seq = false;
  };
  // This opponent has a trainer and six empty slots, and still counts as pending because the
  // object itself is not empty.
  const std::string pending = R"({"trainer_id": "r", "team": )" + SIX_EMPTY + "}";
  // Day 0 is tested first, then the current save's opponent, then the backup's. The backup's
  // counts only if the current save_seq is strictly greater: 8 against 7 is post-battle, 7 against
  // 7 is not. A missing backup save_seq acts as 0, so a current 1 passes and 0 fails. Numbers
  // compare across types, as in 8 against 7.5, and an opponent of 0 is treated as none.
  const std::vector<Case> cases = {
      {"day 0 wins over a pending opponent",
       R"({"round": 0, "pending_battle_opponent": )" + pending + "}", "{}",
       "showdown-initializing"},
      {"day 0.0 is day 0", R"({"round": 0.0})", "{}", "showdown-initializing"},
      {"pending opponent", R"({"pending_battle_opponent": )" + pending + "}", "{}",
       "pre-battle-ready"},
      {"backup pending, later save", R"({"save_seq": 8})",
       R"({"save_seq": 7, "pending_battle_opponent": )" + pending + "}", "post-battle"},
      {"backup pending, equal save", R"({"save_seq": 7})",
       R"({"save_seq": 7, "pending_battle_opponent": )" + pending + "}", "showdown-active"},
      {"backup pending, backup without save_seq", R"({"save_seq": 1})",
       R"({"pending_battle_opponent": )" + pending + "}", "post-battle", true},
      {"backup pending, backup without save_seq, current 0", R"({"save_seq": 0})",
       R"({"pending_battle_opponent": )" + pending + "}", "showdown-active", true},
      {"backup pending, float save_seq", R"({"save_seq": 8})",
       R"({"save_seq": 7.5, "pending_battle_opponent": )" + pending + "}", "post-battle"},
      {"nothing pending", "{}", "{}", "showdown-active"},
      {"falsy opponent", R"({"pending_battle_opponent": 0})", "{}", "showdown-active"},
  };
  for (const Case& c : cases) {
    // Both saves are rebuilt for each case so that no patch leaks into the next one.
    Json current = base_save();
    Json backup = base_save();
    Json current_patch = J(c.current_patch);
    Json backup_patch = J(c.backup_patch);
    for (const auto& [k, v] : current_patch.as_object()) current.set(k, v);
    for (const auto& [k, v] : backup_patch.as_object()) backup.set(k, v);
    // Has to come after the patches, so that nothing puts the member back.
    if (c.backup_without_seq) backup.erase("save_seq");
    EXPECT_EQ(stage_of(current, backup), c.stage) << c.name;
  }
}

TEST(StageOf, BackupSequenceThatCannotBeComparedIsATypeError) {
  Json backup = base_save();
  // Without a pending opponent in the backup the sequences would not be compared and no error
  // could arise.
  backup.set("pending_battle_opponent", J(R"({"trainer_id": "r"})"));
  // A save_seq that is present but null is an error, unlike one that is missing, which counts as
  // 0. The text "7" is not converted to a number either.
  for (const char* seq : {"null", "\"7\"", "[7]"}) {
    backup.set("save_seq", J(seq));
    std::string failure = failure_of([&] { stage_of(base_save(), backup); });
    // Only the error type is fixed here, and the wording after it may vary with the value.
    EXPECT_EQ(failure.rfind("TypeError: ", 0), 0u) << seq << " -> " << failure;
  }
}

TEST(NormalizedSnapshot, PreBattleTakesTheOpponentFromTheCurrentSave) {
  Json current = base_save();
  // Slot 3 is the one filled because it comes first in the opponent's display order, which the
  // last checks of this test use.
  current.set(
      "pending_battle_opponent",
      opponent_with_team(R"([null, null, null, {"species_id": "gloom", "level": 3}, null, null])"));
  // An empty pending id together with a filled queued id must still give pendingEvent true, so the
  // queued one is enough.
  current.set("pending_event_id", "");
  current.set("queued_event_id", "ev-9");
  Json snapshot = normalized_snapshot(current, base_save());
  // The board and shop parts are spliced in from the functions that have their own tests above.
  // What this fixes is the set of members and which save each value comes from. The empty
  // pending_reward object gives null details and a false pendingReward flag.
  EXPECT_EQ(indented_json(snapshot),
            indented_json(J(R"({
    "schemaVersion": 4,
    "boardOrientations": {"player": "screen-top-5-4-3-bottom-2-1-0",
                          "opponent": "screen-top-3-4-5-bottom-0-1-2"},
    "stage": "pre-battle-ready", "saveSeq": 7, "day": 2, "wins": 1, "lives": 3, "gold": 5,
    "shopRank": 2, "trainerId": "trainer-x", "trinketRefs": ["t1"], "usedTrinketRefs": [],
    "playerSlots": )" + indented_json(board_summary(current.get("team"), "player")) +
                            R"(,
    "benchSlots": [null, {"clientId": "ember", "level": 1, "form": "normal"}],
    "shopState": )" + indented_json(compact_shop_state(current)) +
                            R"(,
    "eventHistory": [], "pendingRewardDetails": null, "opponentSource": "current",
    "opponent": {"trainerId": "rival", "trinketRefs": ["b", "a"],
                 "slots": )" +
                            indented_json(board_summary(
                                current.get("pending_battle_opponent").get("team"), "opponent")) +
                            R"(},
    "pendingEvent": true, "pendingReward": false
  })")));
  // Looks into the result directly, because the spliced comparison would still pass if
  // board_summary itself placed the unit wrongly.
  const Json& slot3 = snapshot.get("opponent").get("slots").as_array()[3];
  EXPECT_EQ(slot3.get("displayOrder").as_int64(), 0);
  EXPECT_EQ(slot3.get("identity").get("clientId").as_string(), "gloom");
}

TEST(NormalizedSnapshot, PostBattleTakesTheOpponentFromTheBackup) {
  Json backup = base_save();
  backup.set("pending_battle_opponent", opponent_with_team(SIX_EMPTY));
  Json current = base_save();
  // One above the backup's 7, which is what makes the backup's pending opponent belong to a
  // finished battle.
  current.set("save_seq", 8);
  Json snapshot = normalized_snapshot(current, backup);
  EXPECT_EQ(snapshot.get("stage").as_string(), "post-battle");
  EXPECT_EQ(snapshot.get("opponentSource").as_string(), "backup");
  EXPECT_EQ(snapshot.get("opponent").get("trainerId").as_string(), "rival");

  // With equal sequences the stage falls back, and the opponent has to vanish with it, although
  // the backup still holds one.
  current.set("save_seq", 7);
  snapshot = normalized_snapshot(current, backup);
  EXPECT_EQ(snapshot.get("stage").as_string(), "showdown-active");
  EXPECT_TRUE(snapshot.get("opponentSource").is_null());
  EXPECT_TRUE(snapshot.get("opponent").is_null());
}

TEST(NormalizedSnapshot, KeepsOddMemberValuesAsFoundAndIgnoresUnknownMembers) {
  Json current = base_save();
  // Two members are built from this one list, the snapshot's own and the shop state's, and both
  // keep the number 42.
  current.set("trinket_ids", J(R"(["t1", 42])"));
  // A missing member becomes an empty array, in contrast to an explicit null, which is tried
  // further down with trinket_ids.
  current.erase("used_trinket_ids");
  // The reward has no monster_id or take_all, yet a non-empty object is enough to set the flag and
  // fill in the details.
  current.set("pending_reward", J(R"({"reward_type": "trinket", "options": ["a"]})"));
  Json snapshot = normalized_snapshot(current, base_save());
  EXPECT_EQ(canonical_json(snapshot.get("trinketRefs")), R"(["t1",42])");
  EXPECT_EQ(canonical_json(snapshot.get("shopState").get("trinketRefs")), R"(["t1",42])");
  EXPECT_EQ(canonical_json(snapshot.get("usedTrinketRefs")), "[]");
  EXPECT_TRUE(snapshot.get("pendingReward").as_bool());
  EXPECT_EQ(snapshot.get("pendingRewardDetails").get("rewardType").as_string(), "trinket");

  // A trinket_ids of null stays null in the snapshot, but the shop state wants an array.
  current.set("trinket_ids", nullptr);
  snapshot = normalized_snapshot(current, base_save());
  EXPECT_TRUE(snapshot.get("trinketRefs").is_null());
  EXPECT_EQ(canonical_json(snapshot.get("shopState").get("trinketRefs")), "[]");

  Json a = base_save();
  Json b = base_save();
  b.set("saved_at", "2026-03-01T12:00:00Z");
  b.set("run_id", "another-run");
  // The extra uid and xp are not among the members a compact unit keeps, so the first slot still
  // reduces to the same id, level and form.
  b.set("team", J(R"([{"species_id": "sprig", "level": 2, "is_shiny": false, "uid": 99, "xp": 5},
                      null, null, null, null, null])"));
  // Equal digests mean that two saves differing only in time, run id or extra unit members count
  // as the same state. Adding one of these to the snapshot would break that.
  EXPECT_EQ(canonical_digest(normalized_snapshot(a, base_save())),
            canonical_digest(normalized_snapshot(b, base_save())));
}

TEST(NormalizedSnapshot, FailsOnBadPlayerOrSelectedOpponentTeam) {
  Json current = base_save();
  current.set("team", J("[null, null, null, null, null]"));
  EXPECT_EQ(failure_of([&] { normalized_snapshot(current, base_save()); }),
            "ValueError: Expected exactly six team slots");
  // A missing team fails just like one of the wrong length, and no empty board is assumed.
  current.erase("team");
  EXPECT_EQ(failure_of([&] { normalized_snapshot(current, base_save()); }),
            "ValueError: Expected exactly six team slots");

  // Starts again from a full save, because the team erased above would raise the same message and
  // hide whether the opponent's team was checked.
  current = base_save();
  current.set("pending_battle_opponent", opponent_with_team("[null]"));
  EXPECT_EQ(failure_of([&] { normalized_snapshot(current, base_save()); }),
            "ValueError: Expected exactly six team slots");

  // An opponent that the stage does not select is never summarised.
  Json backup = base_save();
  backup.set("pending_battle_opponent", opponent_with_team("[null]"));
  // Both saves have save_seq 7, so the backup's opponent is not selected. Its one-slot team would
  // throw if it were summarised, so getting a stage back at all proves the point.
  EXPECT_EQ(normalized_snapshot(base_save(), backup).get("stage").as_string(), "showdown-active");

  // A pending opponent that is truthy but not an object: the stage holds, no opponent.
  current = base_save();
  // The stage rule asks only whether the value is truthy, so a plain text passes it, but there are
  // no members to build an opponent from.
  current.set("pending_battle_opponent", "rival");
  Json snapshot = normalized_snapshot(current, base_save());
  EXPECT_EQ(snapshot.get("stage").as_string(), "pre-battle-ready");
  EXPECT_TRUE(snapshot.get("opponent").is_null());
}

}  // namespace
}  // namespace dl
