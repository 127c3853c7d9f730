// The game stand-in must write what the recorder reads, with the game's types,
// the game's way of rotating the backup, and the game's end of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/json.h"
#include "failure/failure.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl::game_sim {
namespace {

using dl::test::ScratchDir;

// Drives GameSim in process and checks the files it writes: the current save, its backup and the
// offline journal. A day goes through begin_day, optional shop moves, pre_battle and post_battle,
// after start_showdown has opened the run; play_showdown walks that path from a script. Tests read
// the files between moves, or from a step hook called after a step is written. The expect_ helpers
// check document shapes, where null and an empty object both count as an empty slot. The last
// tests damage the pair on purpose or rewrite a file from a concurrent writer.
bool is_empty_slot(const Json& slot) {
  return slot.is_null() || (slot.is_object() && slot.size() == 0);
}

// The ASSERT lines guard the typed reads that follow them. In a helper they return from this
// function only, so the calling test goes on. The where text places a failure, for example
// team[2].
void expect_unit(const Json& unit, const std::string& where) {
  ASSERT_TRUE(unit.is_object()) << where;
  ASSERT_TRUE(unit.get("species_id").is_string()) << where;
  EXPECT_FALSE(unit.get("species_id").as_string().empty()) << where;
  EXPECT_TRUE(unit.get("level").is_integer()) << where;
  EXPECT_GE(unit.get("level").as_int64(), 1) << where;
  EXPECT_TRUE(unit.get("is_shiny").is_bool()) << where;
}

// A team has exactly six positions, and gaps are kept as empty slots rather than closed up. The
// size is asserted first because the loop indexes six entries.
void expect_team(const Json& team, const std::string& where) {
  ASSERT_TRUE(team.is_array()) << where;
  ASSERT_EQ(team.size(), 6u) << where;
  for (std::size_t i = 0; i < 6; ++i) {
    const Json& slot = team.as_array()[i];
    if (!is_empty_slot(slot)) expect_unit(slot, where + "[" + std::to_string(i) + "]");
  }
}

void expect_strings(const Json& value, const std::string& where) {
  ASSERT_TRUE(value.is_array()) << where;
  for (const auto& item : value.as_array()) EXPECT_TRUE(item.is_string()) << where;
}

// Used both for the live opponent and for entries of the slate. An empty object fails here, so
// callers for whom no opponent is valid must test the size first.
void expect_opponent(const Json& opponent, const std::string& where) {
  ASSERT_TRUE(opponent.is_object()) << where;
  ASSERT_GT(opponent.size(), 0u) << where;
  EXPECT_TRUE(opponent.get("trainer_id").is_string()) << where;
  expect_strings(opponent.get("trinket_ids"), where + ".trinket_ids");
  expect_team(opponent.get("team"), where + ".team");
  EXPECT_TRUE(opponent.get("round").is_integer()) << where;
}

// Every member the recorder reads, with the type it expects.
void expect_save(const Json& save) {
  ASSERT_TRUE(save.is_object());
  ASSERT_TRUE(save.get("run_id").is_string());
  EXPECT_FALSE(save.get("run_id").as_string().empty());
  ASSERT_TRUE(save.get("round").is_integer());
  EXPECT_GE(save.get("round").as_int64(), 0);
  EXPECT_TRUE(save.get("save_seq").is_integer());
  EXPECT_TRUE(save.get("wins").is_integer());
  EXPECT_TRUE(save.get("lives").is_integer());
  // Gold and shop rank may be integers or floats, unlike the counters above, which must be
  // integers.
  EXPECT_TRUE(save.get("gold").is_number());
  EXPECT_TRUE(save.get("shop_rank").is_number());
  EXPECT_TRUE(save.get("trainer_id").is_string());
  expect_strings(save.get("trinket_ids"), "trinket_ids");
  EXPECT_TRUE(save.get("used_trinket_ids").is_array());
  expect_team(save.get("team"), "team");
  ASSERT_TRUE(save.get("bench").is_array());
  for (const auto& slot : save.get("bench").as_array()) {
    if (!is_empty_slot(slot)) expect_unit(slot, "bench");
  }
  ASSERT_TRUE(save.get("shop_content").is_array());
  for (const auto& entry : save.get("shop_content").as_array()) {
    // A shop entry is a plain string, a unit object, or null once it has been bought.
    if (!entry.is_string() && !entry.is_null()) expect_unit(entry, "shop_content");
  }
  const Json& blackboard = save.get("blackboard");
  ASSERT_TRUE(blackboard.is_object());
  for (const char* name : {"shop_roll_seq", "round_action_seq", "items_bought_this_round"}) {
    EXPECT_TRUE(blackboard.get(name).is_integer()) << name;
  }
  ASSERT_TRUE(save.get("event_history").is_array());
  for (const auto& entry : save.get("event_history").as_array()) {
    EXPECT_TRUE(entry.get("event_id").is_string());
    EXPECT_TRUE(entry.get("choice_index").is_integer());
    EXPECT_TRUE(entry.get("round").is_integer());
  }
  const Json& reward = save.get("pending_reward");
  ASSERT_TRUE(reward.is_object());
  // An empty object means that no reward is pending, so the members are required only when there
  // are some. The pending opponent below follows the same rule.
  if (reward.size() > 0) {
    EXPECT_TRUE(reward.get("reward_type").is_string());
    EXPECT_TRUE(reward.get("monster_id").is_string());
    expect_strings(reward.get("options"), "pending_reward.options");
    EXPECT_TRUE(reward.get("take_all").is_bool());
  }
  const Json& opponent = save.get("pending_battle_opponent");
  ASSERT_TRUE(opponent.is_object());
  if (opponent.size() > 0) expect_opponent(opponent, "pending_battle_opponent");
  EXPECT_TRUE(save.get("pending_event_id").is_string());
  EXPECT_TRUE(save.get("queued_event_id").is_string());
  ASSERT_TRUE(save.get("prefetched_slate").is_object());
  for (const auto& [day, entry] : save.get("prefetched_slate").as_object()) {
    expect_opponent(entry, "prefetched_slate." + day);
    // The slate is keyed by the day as decimal text, and the entry must carry the same day as a
    // number: key "2" goes with round 2. A key that does not start with a number makes stoll
    // throw, which fails the test.
    EXPECT_EQ(entry.get("round").as_int64(), std::stoll(day));
  }
  EXPECT_TRUE(save.get("slate_prefetch_complete").is_bool());
  for (const char* flag : {"is_ranked", "is_endless_mode", "is_curated_run"}) {
    EXPECT_TRUE(save.get(flag).is_bool()) << flag;
  }
}

// Checks a finished run's record and that its nested match_entry repeats the same values. The win
// count has two names, total_wins outside and wins inside, so a change to one must reach the
// other.
void expect_terminal_record(const Json& record) {
  ASSERT_TRUE(record.is_object());
  EXPECT_TRUE(record.get("run_id").is_string());
  EXPECT_TRUE(record.get("ended_at").is_string());
  EXPECT_TRUE(record.get("outcome").is_string());
  EXPECT_TRUE(record.get("round").is_integer());
  EXPECT_TRUE(record.get("total_wins").is_integer());
  EXPECT_TRUE(record.get("lives").is_integer());
  EXPECT_TRUE(record.get("is_ranked").is_bool());
  EXPECT_TRUE(record.get("trainer_id").is_string());
  const Json& entry = record.get("match_entry");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.get("run_id"), record.get("run_id"));
  EXPECT_EQ(entry.get("outcome"), record.get("outcome"));
  EXPECT_EQ(entry.get("round"), record.get("round"));
  EXPECT_EQ(entry.get("wins"), record.get("total_wins"));
  EXPECT_EQ(entry.get("lives"), record.get("lives"));
  EXPECT_TRUE(entry.get("is_ranked").is_bool());
  EXPECT_TRUE(entry.get("trainer_id").is_string());
  expect_team(entry.get("team"), "match_entry.team");
  const Json& analytics = record.get("analytics");
  ASSERT_TRUE(analytics.is_object());
  ASSERT_TRUE(analytics.get("event_picks").is_array());
  for (const auto& pick : analytics.get("event_picks").as_array()) {
    EXPECT_TRUE(pick.get("event_id").is_string());
    // Only the presence of the choice is required here, while the event history of a save demands
    // an integer.
    EXPECT_TRUE(pick.contains("choice_index"));
  }
  expect_strings(analytics.get("trinket_ids"), "analytics.trinket_ids");
  expect_strings(analytics.get("monster_species_ids"), "analytics.monster_species_ids");
}

// Gives each test its own user data folder. The default seed makes runs repeatable; tests that
// compare runs or accounts pass their own.
SimOptions options_in(const ScratchDir& dir, std::uint64_t seed = 7) {
  SimOptions options;
  options.userdata_dir = dir.path();
  options.seed = seed;
  return options;
}

Json load(const std::filesystem::path& path) { return load_json_file(path); }

// --- day 0 and the shape of every save ---

TEST(GameSimSaves, DayZeroWritesBothFilesWithSlateAndPendingStarterEvent) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  EXPECT_EQ(sim.save_path(), dir.path() / "accounts" / "player-1" / "run_save.json");
  const Json current = load(sim.save_path());
  const Json backup = load(sim.backup_path());
  expect_save(current);
  EXPECT_EQ(current.get("round").as_int64(), 0);
  EXPECT_EQ(current.get("save_seq").as_int64(), 1);
  EXPECT_EQ(current, backup) << "the first save of a run is both files";
  const Json& slate = current.get("prefetched_slate");
  // By default the slate holds three days, and its keys start at "1" because day 0 has no battle.
  // Indexing as_object checks their order as well.
  ASSERT_EQ(slate.size(), 3u);
  EXPECT_EQ(slate.as_object()[0].first, "1");
  EXPECT_EQ(slate.as_object()[2].first, "3");
  EXPECT_EQ(current.get("slate_prefetch_complete"), Json(true));
  EXPECT_EQ(current.get("pending_event_id"), Json("starter_choice"));
  EXPECT_EQ(current.get("pending_battle_opponent"), Json::object());
  EXPECT_EQ(current.get("pending_reward"), Json::object());
}

TEST(GameSimSaves, SavesCarryPrivateMembersThatCopiesMustDrop) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  const Json current = load(sim.save_path());
  for (const char* name : {"account_id", "display_name", "faced_run_ids"}) {
    EXPECT_TRUE(current.contains(name)) << name;
  }
  // Private members also sit inside the slate's opponents, so dropping them at the top level alone
  // would not be enough.
  EXPECT_TRUE(current.get("prefetched_slate").get("1").get("display_name").is_string());
}

TEST(GameSimSaves, EverySaveOfAWholeShowdownHasTheExpectedTypes) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 11));
  int checked = 0;
  sim.set_step_hook([&](const Step& step) {
    // Ending a run removes both files, so there is nothing left to load at that step.
    if (step.kind == "run-ended") return;
    SCOPED_TRACE(step.kind + " day " + std::to_string(step.day));
    expect_save(load(sim.save_path()));
    expect_save(load(sim.backup_path()));
    ++checked;
  });
  ShowdownScript script;
  script.days = 4;
  play_showdown(sim, script);
  // Four days must yield more than 16 checked saves. Without this the test would pass even if the
  // hook were never called.
  EXPECT_GT(checked, 4 * 4);
}

// --- the backup rotation and save_seq ---

TEST(GameSimSaves, EachSaveMovesThePreviousContentToTheBackupInPlace) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  std::string previous;
  std::int64_t previous_seq = 0;
  // Zero stands for no inode seen yet, so the first save sets the reference and later ones are
  // compared with it.
  ino_t inode = 0;
  int saves = 0;
  sim.set_step_hook([&](const Step& step) {
    if (step.kind == "run-ended") return;
    const std::string current = dl::test::read_text(sim.save_path());
    const std::string backup = dl::test::read_text(sim.backup_path());
    const Json parsed = parse_json(current);
    EXPECT_EQ(parsed.get("save_seq").as_int64(), step.save_seq);
    // The first save has no predecessor. From the second on, the backup must equal the former
    // current file byte for byte and the sequence must grow by exactly one.
    if (!previous.empty()) {
      EXPECT_EQ(backup, previous) << step.kind;
      EXPECT_EQ(step.save_seq, previous_seq + 1) << step.kind;
    }
    struct stat info {};
    ASSERT_EQ(::stat(sim.save_path().c_str(), &info), 0);
    // Rewritten in place, not replaced by a rename.
    if (inode != 0) {
      // A temporary file renamed over the save would bring its own inode, so an unchanged number
      // shows that the same file was written again.
      EXPECT_EQ(info.st_ino, inode) << step.kind;
    }
    inode = info.st_ino;
    previous = current;
    previous_seq = step.save_seq;
    ++saves;
  });
  ShowdownScript script;
  script.days = 3;
  play_showdown(sim, script);
  EXPECT_GE(saves, 15);
  // Numbering starts at 1 and rises by one per save, so the last sequence number equals the count
  // of hook calls.
  EXPECT_EQ(sim.steps().back().save_seq, saves);
}

TEST(GameSimSaves, ANewRunDoesNotInheritTheOldRunsSaveAsBackup) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  // A second save of the first run leaves old content in both files, so the restart below has
  // something it could wrongly carry over.
  sim.choose_event(0);
  const std::string first_run = sim.state().run_id;
  sim.start_showdown();
  const Json current = load(sim.save_path());
  const Json backup = load(sim.backup_path());
  EXPECT_NE(current.get("run_id").as_string(), first_run);
  // Both files must name the new run, and the sequence starts again at 1 instead of continuing
  // from the old one.
  EXPECT_EQ(backup.get("run_id"), current.get("run_id"));
  EXPECT_EQ(current.get("save_seq").as_int64(), 1);
}

// --- moments inside a day ---

TEST(GameSimMoments, ShopChangesStayOnTheDayAndChangeTheShopState) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  sim.choose_event(1);
  sim.begin_day();
  const Json before = load(sim.save_path());
  sim.shop_reroll();
  const Json rerolled = load(sim.save_path());
  EXPECT_EQ(rerolled.get("round"), before.get("round"));
  // A reroll costs one gold and moves the roll counter by one, with the round unchanged.
  EXPECT_EQ(rerolled.get("gold").as_int64(), before.get("gold").as_int64() - 1);
  EXPECT_EQ(rerolled.get("blackboard").get("shop_roll_seq").as_int64(),
            before.get("blackboard").get("shop_roll_seq").as_int64() + 1);
  // The backup equals the whole document from before the reroll, which also shows that the reroll
  // made just one save.
  EXPECT_EQ(load(sim.backup_path()), before);

  sim.shop_buy(0);
  const Json bought = load(sim.save_path());
  // Buying leaves null in the entry's place instead of shortening the list, so the other entries
  // keep their indices and a second purchase of index 0 can be refused.
  EXPECT_TRUE(bought.get("shop_content").as_array()[0].is_null());
  EXPECT_EQ(bought.get("blackboard").get("items_bought_this_round").as_int64(), 1);
  EXPECT_EQ(bought.get("round"), before.get("round"));
  EXPECT_THROW(sim.shop_buy(0), Failure) << "an entry cannot be bought twice";
}

TEST(GameSimMoments, PreBattleNamesTheSlateOpponentAndPostBattleCountsTheResult) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  sim.choose_event(0);
  sim.begin_day();
  sim.pre_battle();
  const Json pre = load(sim.save_path());
  const Json& opponent = pre.get("pending_battle_opponent");
  expect_opponent(opponent, "pending_battle_opponent");
  // On day 1 the live opponent is compared with slate key "1", the whole object and not just its
  // trainer.
  EXPECT_EQ(opponent, pre.get("prefetched_slate").get("1"))
      << "the live opponent matches the slate";

  sim.post_battle(BattleResult::Victory);
  const Json post = load(sim.save_path());
  const Json backup = load(sim.backup_path());
  EXPECT_EQ(backup, pre);
  // The battle does not advance the day: the round is still 1 after it, and it is the next
  // begin_day that leads to round 2.
  EXPECT_EQ(post.get("round").as_int64(), 1);
  EXPECT_EQ(post.get("wins").as_int64(), pre.get("wins").as_int64() + 1);
  EXPECT_EQ(post.get("lives"), pre.get("lives"));
  EXPECT_EQ(post.get("pending_battle_opponent"), Json::object());
  EXPECT_GT(post.get("save_seq").as_int64(), backup.get("save_seq").as_int64());

  sim.begin_day();
  sim.pre_battle();
  sim.post_battle(BattleResult::Defeat);
  const Json lost = load(sim.save_path());
  EXPECT_EQ(lost.get("round").as_int64(), 2);
  EXPECT_EQ(lost.get("wins").as_int64(), 1);
  // After one victory and one defeat, wins stay at 1 and lives have dropped to 2: a defeat takes a
  // life and leaves the wins alone.
  EXPECT_EQ(lost.get("lives").as_int64(), 2);
}

TEST(GameSimMoments, PendingRewardIsResolvedByChoosingATrinket) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  sim.choose_event(0);
  sim.begin_day();
  sim.pre_battle();
  // The reward is handed over together with the result, so the post-battle save already contains
  // the offer.
  sim.post_battle(BattleResult::Victory, sim.make_trinket_reward());
  const Json offered = load(sim.save_path());
  const Json& reward = offered.get("pending_reward");
  ASSERT_EQ(reward.get("options").size(), 3u);
  EXPECT_EQ(reward.get("reward_type"), Json("trinket"));
  EXPECT_EQ(reward.get("take_all"), Json(false));
  const std::string pick = reward.get("options").as_array()[1].as_string();

  // The refused pick must leave the offer pending, or the valid choice on the next line would fail
  // too.
  EXPECT_THROW(sim.choose_reward("trinket_not_offered"), Failure);
  sim.choose_reward(pick);
  const Json chosen = load(sim.save_path());
  EXPECT_EQ(chosen.get("pending_reward"), Json::object());
  // Choosing is a save of its own, so the backup still shows the offer that the current file has
  // cleared.
  EXPECT_EQ(load(sim.backup_path()).get("pending_reward"), reward);
  ASSERT_EQ(chosen.get("trinket_ids").size(), offered.get("trinket_ids").size() + 1);
  EXPECT_EQ(chosen.get("trinket_ids").as_array().back(), Json(pick));
  EXPECT_EQ(chosen.get("round"), offered.get("round"));
}

TEST(GameSimMoments, MovesTheGameWouldRefuseFailWithoutWriting) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  const std::int64_t seq = sim.state().save_seq;
  EXPECT_THROW(sim.pre_battle(), Failure) << "no battle on day 0";
  EXPECT_THROW(sim.post_battle(BattleResult::Victory), Failure) << "no battle pending";
  EXPECT_THROW(sim.choose_reward("x"), Failure) << "no reward pending";
  EXPECT_THROW(sim.move_unit(7, 0), Failure);
  // The counter in memory and the one on disk are both checked: a refused move must neither use up
  // a number nor write a file.
  EXPECT_EQ(sim.state().save_seq, seq);
  EXPECT_EQ(load(sim.save_path()).get("save_seq").as_int64(), seq);
}

TEST(GameSimMoments, IncompleteSlateIsCompletedWhenTheFirstDayBegins) {
  ScratchDir dir;
  SimOptions options = options_in(dir);
  // The run starts with two slate days marked as incomplete. Beginning day 1 fills the slate to
  // three entries and sets the flag, even with the starter event still unanswered.
  options.slate_days = 2;
  options.slate_complete = false;
  GameSim sim(options);
  sim.start_showdown();
  EXPECT_EQ(load(sim.save_path()).get("slate_prefetch_complete"), Json(false));
  sim.begin_day();
  const Json day1 = load(sim.save_path());
  EXPECT_EQ(day1.get("slate_prefetch_complete"), Json(true));
  EXPECT_EQ(day1.get("prefetched_slate").size(), 3u);
}

// --- scripted Showdowns ---

TEST(GameSimScript, SkippedPostBattleSaveIsOverwrittenByTheNextSave) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  ShowdownScript script;
  script.days = 3;
  script.skip_post_battle_days = {2};
  std::vector<Step> seen;
  std::vector<Json> backups_when_seen;
  // Plays the part of a watcher that misses the hidden save. The backup is read inside the hook
  // because the next save overwrites it, and both lists grow together, so one index fits both.
  sim.set_step_hook([&](const Step& step) {
    if (step.observable && step.kind != "run-ended") {
      seen.push_back(step);
      backups_when_seen.push_back(load(sim.backup_path()));
    }
  });
  play_showdown(sim, script);

  // The iterators below point into the simulator's own step list, so no further move may be made
  // while they are in use.
  const auto& steps = sim.steps();
  const auto skipped = std::find_if(steps.begin(), steps.end(), [](const Step& s) {
    return s.kind == "post-battle" && s.day == 2;
  });
  ASSERT_NE(skipped, steps.end());
  // The hidden step is still written and numbered; the flag only says that a watcher would not
  // have seen it.
  EXPECT_FALSE(skipped->observable);
  ASSERT_NE(skipped + 1, steps.end());
  for (const auto& step : seen) {
    EXPECT_FALSE(step.kind == "post-battle" && step.day == 2);
  }
  // The first save seen after the skipped one has it as its backup: no
  // pending opponent there, so the battle's end is only visible by the
  // change of wins or lives on a later day.
  std::size_t next_seen = 0;
  while (next_seen < seen.size() && seen[next_seen].save_seq <= skipped->save_seq) ++next_seen;
  ASSERT_LT(next_seen, seen.size());
  EXPECT_EQ(backups_when_seen[next_seen].get("save_seq").as_int64(), skipped->save_seq);
  EXPECT_EQ(backups_when_seen[next_seen].get("pending_battle_opponent"), Json::object());
  // Days 1 and 3 keep their post-battle saves.
  for (int day : {1, 3}) {
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Step& s) {
      return s.kind == "post-battle" && s.day == day;
    })) << day;
  }
}

TEST(GameSimScript, SameSeedWritesTheSameFilesAndAnotherSeedDoesNot) {
  ScratchDir a, b, c;
  ShowdownScript script;
  script.days = 3;
  script.skip_post_battle_days = {2};
  GameSim first(options_in(a, 42)), second(options_in(b, 42)), other(options_in(c, 43));
  std::vector<std::string> first_texts, second_texts;
  // Collects the save's text after each step, hidden ones included, so the two runs are compared
  // along the whole way and not only at their end.
  first.set_step_hook(
      [&](const Step&) { first_texts.push_back(dl::test::read_text(first.save_path())); });
  second.set_step_hook(
      [&](const Step&) { second_texts.push_back(dl::test::read_text(second.save_path())); });
  play_showdown(first, script);
  play_showdown(second, script);
  play_showdown(other, script);
  // A differing number of steps stops here with a short message, before the full texts are
  // compared.
  ASSERT_EQ(first_texts.size(), second_texts.size());
  EXPECT_EQ(first_texts, second_texts);
  EXPECT_EQ(dl::test::read_text(first.backup_path()), dl::test::read_text(second.backup_path()));
  EXPECT_NE(first.state().run_id, other.state().run_id);
  EXPECT_NE(dl::test::read_text(first.save_path()), dl::test::read_text(other.save_path()));
}

TEST(GameSimScript, LastBattleFollowsTheScriptedOutcome) {
  struct Case {
    BattleResult outcome;
    const char* record_outcome;
  };
  for (const Case& c : {Case{BattleResult::Victory, "won"}, Case{BattleResult::Defeat, "lost"}}) {
    SCOPED_TRACE(c.record_outcome);
    ScratchDir dir;
    GameSim sim(options_in(dir, 5));
    ShowdownScript script;
    script.days = 4;
    script.outcome = c.outcome;
    Json last_post_battle, its_backup;
    // Day 4 is the last day of the script, so this catches the battle whose result is forced by
    // the outcome. The pair is kept because later saves would replace it.
    sim.set_step_hook([&](const Step& step) {
      if (step.kind == "post-battle" && step.day == 4) {
        last_post_battle = load(sim.save_path());
        its_backup = load(sim.backup_path());
      }
    });
    play_showdown(sim, script);
    // Shows that the hook reached that battle; otherwise the reads below would work on a document
    // that was never filled.
    ASSERT_TRUE(last_post_battle.is_object());
    if (c.outcome == BattleResult::Victory) {
      EXPECT_EQ(last_post_battle.get("wins").as_int64(), its_backup.get("wins").as_int64() + 1);
    } else {
      // The scripted defeat uses up the last life exactly on this day, while the wins stay as in
      // the backup.
      EXPECT_EQ(last_post_battle.get("lives").as_int64(), 0);
      EXPECT_EQ(last_post_battle.get("wins"), its_backup.get("wins"));
    }
    // Lives never ran out before the last day.
    EXPECT_GT(its_backup.get("lives").as_int64(), 0);
    // The script did not end the run, so the test does, translating the battle result into the
    // outcome that the record should carry.
    sim.end_run(c.outcome == BattleResult::Victory ? RunOutcome::Won : RunOutcome::Lost);
    const Json record = load(sim.journal_path()).get("records").as_array().back();
    EXPECT_EQ(record.get("outcome"), Json(c.record_outcome));
    EXPECT_EQ(record.get("round").as_int64(), 4);
  }
}

TEST(GameSimScript, MismatchDayGivesALiveOpponentUnlikeTheSlate) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  ShowdownScript script;
  script.days = 2;
  script.mismatch_days = {2};
  std::map<int, Json> pre_battle;
  sim.set_step_hook([&](const Step& step) {
    // Stored by day, because the battle of day 1 must still match its slate entry while that of
    // day 2 must not.
    if (step.kind == "pre-battle") pre_battle[step.day] = load(sim.save_path());
  });
  play_showdown(sim, script);
  ASSERT_EQ(pre_battle.size(), 2u);
  EXPECT_EQ(pre_battle[1].get("pending_battle_opponent"),
            pre_battle[1].get("prefetched_slate").get("1"));
  const Json& live = pre_battle[2].get("pending_battle_opponent");
  const Json& slate = pre_battle[2].get("prefetched_slate").get("2");
  // The trainer is the same and the live opponent has one trinket more, so a comparison by trainer
  // id alone would miss the mismatch.
  EXPECT_EQ(live.get("trainer_id"), slate.get("trainer_id"));
  EXPECT_EQ(live.get("trinket_ids").size(), slate.get("trinket_ids").size() + 1);
}

TEST(GameSimScript, RealisticSizeSavesWeighAboutFiftyKilobytesAndPlayTheSameGame) {
  ScratchDir big_dir, small_dir;
  SimOptions big_options = options_in(big_dir, 9);
  big_options.realistic_size = true;
  GameSim big(big_options), small(options_in(small_dir, 9));
  ShowdownScript script;
  script.days = 2;
  play_showdown(big, script);
  play_showdown(small, script);
  const auto size = std::filesystem::file_size(big.save_path());
  // The large save must lie between 49152 and 61440 bytes and the small one below 20480, so the
  // two modes cannot overlap.
  EXPECT_GE(size, 48u * 1024);
  EXPECT_LE(size, 60u * 1024);
  EXPECT_LT(std::filesystem::file_size(small.save_path()), 20u * 1024);
  Json big_save = load(big.save_path());
  const Json small_save = load(small.save_path());
  // The loop runs over the small save's members, so the large one may have extra members but must
  // agree on the shared ones: size must not change the game.
  for (const auto& [name, value] : small_save.as_object()) {
    EXPECT_EQ(big_save.get(name), value) << name;
  }
}

// --- the end of a run ---

TEST(GameSimEnd, EndingARunRemovesThePairAndAppendsARecord) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 3));
  ShowdownScript script;
  script.days = 2;
  script.end_run = true;
  play_showdown(sim, script);
  // The state outlives the end of the run, so the id can still be read after the files are gone.
  // It is copied now because the second run replaces it.
  const std::string first_run = sim.state().run_id;
  EXPECT_FALSE(std::filesystem::exists(sim.save_path()));
  EXPECT_FALSE(std::filesystem::exists(sim.backup_path()));
  EXPECT_EQ(sim.steps().back().kind, "run-ended");

  // A second run of the same account appends behind the first.
  script.days = 3;
  script.outcome = BattleResult::Defeat;
  // The same simulator starts a new run for the same account, and its record goes behind the first
  // in the journal.
  play_showdown(sim, script);
  const Json journal = load(sim.journal_path());
  ASSERT_TRUE(journal.is_object());
  const Json& records = journal.get("records");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records.as_array()) expect_terminal_record(record);
  EXPECT_EQ(records.as_array()[0].get("run_id"), Json(first_run));
  EXPECT_EQ(records.as_array()[1].get("run_id"), Json(sim.state().run_id));
  EXPECT_EQ(records.as_array()[1].get("round").as_int64(), 3);
  EXPECT_EQ(records.as_array()[1].get("outcome"), Json("lost"));
  EXPECT_EQ(records.as_array()[1].get("lives").as_int64(), 0);
  // After the end, save_json still describes the finished run, so the trinkets in the record can
  // be compared with it although the save file has been removed.
  EXPECT_EQ(records.as_array()[1].get("analytics").get("trinket_ids"),
            Json(sim.save_json().get("trinket_ids")));
  EXPECT_THROW(sim.end_run(RunOutcome::Won), Failure) << "no run in progress";
}

TEST(GameSimEnd, TerminalRecordStylesForFallbackReaders) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  sim.choose_event(2);
  sim.begin_day();
  TerminalOptions victory_text;
  victory_text.outcome_text = "victory";
  // Building a record does not end the run, which is why the same simulator can produce a second
  // style below. The custom outcome text must appear in both places.
  const Json spelled = sim.terminal_record(RunOutcome::Won, victory_text);
  EXPECT_EQ(spelled.get("outcome"), Json("victory"));
  EXPECT_EQ(spelled.get("match_entry").get("outcome"), Json("victory"));
  TerminalOptions nested_only;
  // Leaves the run id, outcome and round out of the top level, so a reader has to find them in
  // match_entry. The analytics part stays where it was.
  nested_only.match_entry_only = true;
  const Json nested = sim.terminal_record(RunOutcome::Lost, nested_only);
  EXPECT_FALSE(nested.contains("run_id"));
  EXPECT_FALSE(nested.contains("outcome"));
  EXPECT_FALSE(nested.contains("round"));
  EXPECT_EQ(nested.get("match_entry").get("run_id"), Json(sim.state().run_id));
  EXPECT_EQ(nested.get("match_entry").get("round").as_int64(), 1);
  // The one choose_event call above gives one pick, recorded under the starter event's id.
  ASSERT_EQ(nested.get("analytics").get("event_picks").size(), 1u);
  EXPECT_EQ(nested.get("analytics").get("event_picks").as_array()[0].get("event_id"),
            Json("starter_choice"));
}

TEST(GameSimEnd, AppendKeepsEarlierRecordsAndRepairsAJournalWithoutRecords) {
  ScratchDir dir;
  const auto path = dir / "accounts/p/offline_journal.json";
  // Neither the journal nor its folders exist yet, so the first append has to create them.
  append_terminal_record(path, Json::object({{"run_id", "a"}}));
  append_terminal_record(path, Json::object({{"run_id", "b"}}));
  Json journal = load(path);
  ASSERT_EQ(journal.get("records").size(), 2u);
  EXPECT_EQ(journal.get("records").as_array()[1].get("run_id"), Json("b"));

  // Here records is a number and not a list. The append must replace it with a fresh list holding
  // just the new record, so the size is 1 and not an error.
  dl::test::write_text(path, "{\"records\": 5}");
  append_terminal_record(path, Json::object({{"run_id", "c"}}));
  journal = load(path);
  ASSERT_EQ(journal.get("records").size(), 1u);
}

TEST(GameSimEnd, EndFromFilesUsesTheSaveOnDiskAndTheLivesLeft) {
  ScratchDir dir;
  SimOptions options = options_in(dir);
  // With a single life the one defeat below brings the lives to 0, and the outcome lost can then
  // be worked out from the save.
  options.starting_lives = 1;
  GameSim sim(options);
  sim.start_showdown();
  sim.choose_event(0);
  sim.begin_day();
  sim.pre_battle();
  sim.post_battle(BattleResult::Defeat);
  // No outcome is given, so it comes from the lives left in the file on disk. The end time is
  // passed in, which lets the test compare it exactly.
  end_run_from_files(sim.account_dir(), std::nullopt, "2026-03-01T13:00:00Z");
  EXPECT_FALSE(std::filesystem::exists(sim.save_path()));
  EXPECT_FALSE(std::filesystem::exists(sim.backup_path()));
  const Json record = load(sim.journal_path()).get("records").as_array().back();
  expect_terminal_record(record);
  EXPECT_EQ(record.get("outcome"), Json("lost"));
  EXPECT_EQ(record.get("ended_at"), Json("2026-03-01T13:00:00Z"));
  EXPECT_EQ(record.get("run_id"), Json(sim.state().run_id));

  try {
    // The first call removed the save, so this one must fail even though it names an outcome and
    // would not need to derive one.
    end_run_from_files(sim.account_dir(), RunOutcome::Won, "2026-03-01T13:00:00Z");
    FAIL() << "no save to end";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
  }
}

TEST(GameSimEnd, AccountsKeepTheirOwnFolders) {
  ScratchDir dir;
  SimOptions one = options_in(dir, 1), two = options_in(dir, 2);
  two.account = "player-2";
  GameSim first(one), second(two);
  first.start_showdown();
  second.start_showdown();
  EXPECT_NE(load(first.save_path()).get("run_id"), load(second.save_path()).get("run_id"));
  // Ending one account's run must neither remove the other's save nor create a journal in its
  // folder.
  first.end_run(RunOutcome::Won);
  EXPECT_TRUE(std::filesystem::exists(second.save_path()));
  EXPECT_FALSE(std::filesystem::exists(second.journal_path()));
}

// --- deliberately broken files ---

TEST(GameSimMalformed, EachKindBreaksExactlyWhatItNames) {
  using Check = std::function<void(const std::filesystem::path& current,
                                   const std::filesystem::path& backup)>;
  const auto current_json = [](const std::filesystem::path& p) { return load(p); };
  // Pairs each kind of damage with a check of the file it should hit. A new kind needs a row here,
  // since the loop below runs over this list and not over the enumeration.
  const std::vector<std::pair<Malformation, Check>> cases = {
      {Malformation::MissingBackup,
       [&](auto& c, auto& b) {
         EXPECT_TRUE(current_json(c).is_object());
         EXPECT_FALSE(std::filesystem::exists(b));
       }},
      {Malformation::CurrentNotObject,
       [&](auto& c, auto& b) {
         EXPECT_TRUE(current_json(c).is_array());
         EXPECT_TRUE(load(b).is_object());
       }},
      {Malformation::BackupNotObject,
       [&](auto& c, auto& b) {
         EXPECT_TRUE(current_json(c).is_object());
         EXPECT_TRUE(load(b).is_array());
       }},
      {Malformation::CurrentTruncated,
       [&](auto& c, auto&) { EXPECT_THROW(parse_json(dl::test::read_text(c)), Failure); }},
      {Malformation::DifferentRuns,
       [&](auto& c, auto& b) {
         const Json current = current_json(c), backup = load(b);
         // Both ids must be usable strings, so that the difference between them is the damage and
         // not a missing or empty value.
         EXPECT_TRUE(backup.get("run_id").is_string());
         EXPECT_FALSE(backup.get("run_id").as_string().empty());
         EXPECT_NE(current.get("run_id"), backup.get("run_id"));
       }},
      {Malformation::MissingRunId,
       [&](auto& c, auto&) { EXPECT_FALSE(current_json(c).contains("run_id")); }},
      {Malformation::EmptyRunId,
       [&](auto& c, auto&) { EXPECT_EQ(current_json(c).get("run_id"), Json("")); }},
      {Malformation::DayNotInteger,
       [&](auto& c, auto&) { EXPECT_EQ(current_json(c).get("round"), Json("1")); }},
      {Malformation::NegativeDay,
       [&](auto& c, auto&) { EXPECT_EQ(current_json(c).get("round"), Json(-1)); }},
      {Malformation::MissingSaveSeq,
       [&](auto& c, auto&) { EXPECT_FALSE(current_json(c).contains("save_seq")); }},
      {Malformation::SaveSeqNotInteger,
       [&](auto& c, auto&) { EXPECT_TRUE(current_json(c).get("save_seq").is_float()); }},
      {Malformation::TeamNotSixSlots,
       [&](auto& c, auto&) { EXPECT_EQ(current_json(c).get("team").size(), 5u); }},
      {Malformation::TeamSlotNotObject,
       [&](auto& c, auto&) { EXPECT_EQ(current_json(c).get("team").as_array()[0], Json("x")); }},
      {Malformation::OpponentTeamNotSixSlots,
       [&](auto& c, auto&) {
         const Json current = current_json(c);
         // This kind needs a battle in the file, although the simulator has not reached pre_battle
         // here. The round must be at least 1, since day 0 has no battle.
         EXPECT_GE(current.get("round").as_int64(), 1);
         EXPECT_EQ(current.get("pending_battle_opponent").get("team").size(), 5u);
       }},
  };
  for (const auto& [kind, check] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    // A new folder and simulator per kind keep the damage of one case out of the next.
    ScratchDir dir;
    GameSim sim(options_in(dir));
    sim.start_showdown();
    sim.choose_event(0);
    sim.begin_day();
    // Taken before the damage, as the reference for the members that must survive it.
    const Json healthy = load(sim.save_path());
    sim.write_malformed_pair(kind);
    check(sim.save_path(), sim.backup_path());
    // Everything else of the broken pair is a valid save of the same run.
    if (kind != Malformation::CurrentNotObject && kind != Malformation::CurrentTruncated) {
      const Json current = load(sim.save_path());
      EXPECT_EQ(current.get("trainer_id"), healthy.get("trainer_id"));
      EXPECT_EQ(current.get("prefetched_slate"), healthy.get("prefetched_slate"));
    }
    // The model is left alone: the next real save continues the run.
    const std::int64_t seq = sim.state().save_seq;
    sim.shop_reroll();
    // Writing the damaged pair must not use up a sequence number, so the next real save is exactly
    // one further.
    EXPECT_EQ(load(sim.save_path()).get("save_seq").as_int64(), seq + 1);
  }
}

TEST(GameSimMalformed, UnstableWriterNeverLetsTwoReadsAgreeUntilStopped) {
  ScratchDir dir;
  GameSim sim(options_in(dir));
  sim.start_showdown();
  // Two reads a pause apart, as a stable read makes them: whenever the writer
  // finished a whole write after the first read began and before the second
  // began, the two must not agree on a whole document. Pairs the machine left
  // the writer no time for prove nothing either way and are not counted.
  const auto agreeing_pairs = [&](const UnstableFileWriter& writer, bool require_whole_reads) {
    int agreeing = 0;
    int checked = 0;
    // The limit of 500 tries bounds the wait at roughly 15 seconds of pauses when the writer
    // hardly gets any time.
    for (int tries = 0; checked < 5 && tries < 500; ++tries) {
      // Must be read before the first text: taken later, it would miss writes that fell between
      // the two reads and throw away usable pairs.
      const std::size_t before = writer.writes();
      const std::string first = dl::test::read_text(sim.save_path());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // A write counted by now began after `before` was read, so at least one
      // began and ended between the two reads when the count moved by two.
      const bool written_between = writer.writes() >= before + 2;
      const std::string second = dl::test::read_text(sim.save_path());
      if (require_whole_reads) {
        EXPECT_NO_THROW(parse_json(first));
        EXPECT_NO_THROW(parse_json(second));
      }
      if (!written_between) continue;
      ++checked;
      bool whole = true;
      try {
        parse_json(first);
      } catch (const Failure&) {
        whole = false;
      }
      // Two equal but cut-off texts do not count, because a stable read would reject them when
      // parsing.
      if (first == second && whole) ++agreeing;
    }
    EXPECT_EQ(checked, 5) << "the writer was never seen writing between two reads";
    return agreeing;
  };
  {
    // The enclosing block ends this writer before the next one starts on the same file; two at
    // once would spoil the counts.
    UnstableFileWriter writer(sim.save_path(), sim.save_json());
    EXPECT_EQ(agreeing_pairs(writer, true), 0);
    writer.stop();
    EXPECT_GT(writer.writes(), 5u);
    // Read after stop, so the text must stay the same over a further pause and be a complete save.
    // It also carries an integer autosave_tick.
    const std::string settled = dl::test::read_text(sim.save_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(dl::test::read_text(sim.save_path()), settled);
    const Json parsed = parse_json(settled);
    expect_save(parsed);
    EXPECT_TRUE(parsed.get("autosave_tick").is_integer());
  }
  {
    // Rewrites the file in place every 500 microseconds with no limit on the count. A read may see
    // part of a write, so parsing is not required, but two reads must still not agree on a whole
    // document.
    UnstableFileWriter in_place(sim.save_path(), sim.save_json(), std::chrono::microseconds(500), 0,
                                RewriteMode::InPlace);
    EXPECT_EQ(agreeing_pairs(in_place, false), 0);
  }
  expect_save(load(sim.save_path()));
  // With a count the writer settles by itself.
  UnstableFileWriter limited(sim.backup_path(), sim.save_json(), std::chrono::microseconds(200), 4);
  // Polls for up to about one second instead of sleeping for a fixed time, so a fast machine does
  // not wait and a slow one has room.
  for (int i = 0; i < 500 && limited.writes() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The writer must stop at exactly four writes, without a call to stop.
  EXPECT_EQ(limited.writes(), 4u);
}

}  // namespace
}  // namespace dl::game_sim
