// The stand-in's files as the recorder's own readers see them: the stages of
// a day follow one another, the terminal record compacts to the final day,
// and every deliberately broken pair fails the way it is meant to.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "capture/save_files.h"
#include "capture/snapshot.h"
#include "capture/stable_read.h"
#include "common/json.h"
#include "failure/failure.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl::game_sim {
namespace {

using dl::test::failure_of;

using dl::test::ScratchDir;

// A quick stable read: two attempts, a millisecond apart.
Json quick_read(const std::filesystem::path& path) { return read_stable_json(path, 2, 0.001); }

// The caller declares its ScratchDir before the GameSim built from these options, so the simulator
// is destroyed while its directory still exists. Tests that compare two simulators pass each one a
// seed and directory through here.
SimOptions options_in(const ScratchDir& dir, std::uint64_t seed) {
  SimOptions options;
  options.userdata_dir = dir.path();
  options.seed = seed;
  return options;
}

// The checks run inside the step hook while play_showdown advances the run, because each step
// replaces the files that the previous one left. The stages seen are gathered by step kind and
// judged after the run.
TEST(GameSimAsRead, EachSeenStepHasTheStageTheRecorderExpects) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 19));
  ShowdownScript script;
  script.days = 4;
  script.skip_post_battle_days = {3};
  // A set keeps each distinct stage once, so a later comparison with a one-element set proves that
  // every observed step of that kind had that stage.
  std::map<std::string, std::set<std::string>> stages_by_kind;
  sim.set_step_hook([&](const Step& step) {
    // Once a run has ended, latest_save throws, as TerminalRecordCompactsToTheFinalDay expects, so
    // a run-ended step has no pair to read here.
    if (!step.observable || step.kind == "run-ended") return;
    // The path comes from searching the directory rather than from sim.save_path(), so the search
    // for the save is exercised at every step as well.
    const auto current_path = latest_save(dir.path());
    const Json current = quick_read(current_path);
    const Json backup = quick_read(backup_save_path(current_path));
    EXPECT_EQ(require_game_session_id(current), require_game_session_id(backup));
    const Json snapshot = normalized_snapshot(current, backup);
    EXPECT_EQ(snapshot.get("day"), Json(step.day));
    EXPECT_EQ(snapshot.get("saveSeq"), Json(static_cast<long long>(step.save_seq)));
    stages_by_kind[step.kind].insert(snapshot.get("stage").as_string());
    // After a battle the opponent has to be taken from the backup, which is why
    // normalized_snapshot needs both files. The six slots show that a whole team was recovered.
    if (step.kind == "post-battle") {
      EXPECT_EQ(snapshot.get("opponentSource"), Json("backup"));
      EXPECT_EQ(snapshot.get("opponent").get("slots").size(), 6u);
    }
  });
  play_showdown(sim, script);

  // Indexing the map with a kind that never occurred yields an empty set, so a missing step fails
  // these comparisons instead of passing unnoticed.
  EXPECT_EQ(stages_by_kind["showdown-start"], std::set<std::string>{"showdown-initializing"});
  // Only membership is required here: choosing an event may also be seen at other stages, so an
  // exact set would be too strict.
  EXPECT_EQ(stages_by_kind["event-chosen"].count("showdown-initializing"), 1u);
  EXPECT_EQ(stages_by_kind["day-start"], std::set<std::string>{"showdown-active"});
  EXPECT_EQ(stages_by_kind["pre-battle"], std::set<std::string>{"pre-battle-ready"});
  EXPECT_EQ(stages_by_kind["post-battle"], std::set<std::string>{"post-battle"});
  EXPECT_EQ(stages_by_kind["shop"], std::set<std::string>{"showdown-active"});
}

TEST(GameSimAsRead, RewardAndSlateCompactAsTheEventsNeedThem) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 4));
  sim.start_showdown();
  sim.choose_event(0);
  sim.begin_day();
  sim.pre_battle();
  // This copy must be taken before post_battle, which moves the save on to the reward.
  const Json pre = quick_read(sim.save_path());
  const Json live = compact_opponent_identity(pre.get("pending_battle_opponent"));
  // The pending opponent and the slate entry for round 1 must compact to the same identity, so
  // either can be used to recognise the opponent.
  EXPECT_EQ(live, compact_opponent_identity(pre.get("prefetched_slate").get("1")));
  EXPECT_EQ(live.get("round"), Json(1));
  sim.post_battle(BattleResult::Victory, sim.make_trinket_reward());
  const Json offered = quick_read(sim.save_path());
  const Json reward = compact_reward(offered.get("pending_reward"));
  ASSERT_TRUE(reward.is_object());
  EXPECT_EQ(reward.get("options").size(), 3u);
  EXPECT_EQ(reward.get("takeAll"), Json(false));
  EXPECT_TRUE(reward.get("sourceClientId").is_string());
  // Index 2 is the last of the three options, so the array must hold at least three entries by
  // this point.
  sim.choose_reward(offered.get("pending_reward").get("options").as_array()[2].as_string());
  const Json chosen = quick_read(sim.save_path());
  EXPECT_TRUE(compact_reward(chosen.get("pending_reward")).is_null());
  // The backup trails the current save by one step: after the choice the current file has no
  // reward left, while the backup still holds the offer.
  EXPECT_TRUE(compact_reward(quick_read(sim.backup_path()).get("pending_reward")).is_object());
}

TEST(GameSimAsRead, TerminalRecordCompactsToTheFinalDay) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 8));
  ShowdownScript script;
  script.days = 3;
  script.outcome = BattleResult::Defeat;
  script.end_run = true;
  play_showdown(sim, script);
  // An ended run leaves no save to find, so from here on the offline journal is the source of the
  // final state.
  EXPECT_THROW(latest_save(dir.path()), Failure);
  const auto journal_path = latest_offline_journal(dir.path());
  // This has to be an assertion that stops the test, because the optional is dereferenced on the
  // next line.
  ASSERT_TRUE(journal_path.has_value());
  const Json journal = quick_read(*journal_path);
  // The terminal record of the run just played is the last entry in the journal.
  const Json compact = compact_terminal_record(journal.get("records").as_array().back());
  EXPECT_EQ(compact.get("day"), Json(3));
  EXPECT_EQ(compact.get("outcome"), Json("lost"));
  EXPECT_EQ(compact.get("lives"), Json(0));
  EXPECT_EQ(compact.get("wins"), Json(sim.state().wins));
  EXPECT_EQ(compact.get("finalTeam").size(), 6u);
  EXPECT_GE(compact.get("eventChoices").size(), 1u);

  // With only the match entry present, the compacting must still find the day and trainer. The
  // outcome is whatever the caller passes, so Won is reported here although the script played a
  // defeat.
  TerminalOptions nested;
  nested.match_entry_only = true;
  const Json fallback = compact_terminal_record(sim.terminal_record(RunOutcome::Won, nested));
  EXPECT_EQ(fallback.get("day"), Json(3));
  EXPECT_EQ(fallback.get("outcome"), Json("won"));
  EXPECT_EQ(fallback.get("trainerId"), Json(sim.state().trainer_id));
}

TEST(GameSimAsRead, RealisticPaddingChangesNoSnapshot) {
  // Separate directories keep the two simulators from overwriting each other's files, while the
  // shared seed 31 makes padding the only difference between their options.
  ScratchDir big_dir, small_dir;
  SimOptions big_options = options_in(big_dir, 31);
  big_options.realistic_size = true;
  GameSim big(big_options), small(options_in(small_dir, 31));
  std::vector<std::string> big_digests, small_digests;
  // The digest is taken over the normalized snapshot and not over the file bytes, which differ
  // between the two sizes by design.
  const auto digest_of = [](const GameSim& sim) {
    return canonical_digest(
        normalized_snapshot(quick_read(sim.save_path()), quick_read(sim.backup_path())));
  };
  big.set_step_hook([&](const Step& s) {
    if (s.kind != "run-ended") big_digests.push_back(digest_of(big));
  });
  small.set_step_hook([&](const Step& s) {
    if (s.kind != "run-ended") small_digests.push_back(digest_of(small));
  });
  ShowdownScript script;
  script.days = 3;
  play_showdown(big, script);
  play_showdown(small, script);
  // Comparing whole vectors checks the order and number of steps as well as each digest.
  EXPECT_EQ(big_digests, small_digests);
  // The padded save must exceed 40 * 1024 = 40960 bytes. Without this check the equality above
  // would prove nothing if the padding were never applied.
  EXPECT_GT(std::filesystem::file_size(big.save_path()), 40u * 1024);
}

TEST(GameSimAsRead, BrokenPairsFailWhereTheyAreMeantTo) {
  struct Case {
    Malformation kind;
    std::string expected;  // failure text of the first reader step that refuses the pair
  };
  const std::vector<Case> cases = {
      {Malformation::MissingBackup, "RuntimeError: Could not read a stable run_save.bak.json: "},
      {Malformation::CurrentNotObject,
       "RuntimeError: Could not read a stable run_save.json: Expected object in run_save.json"},
      {Malformation::BackupNotObject,
       "RuntimeError: Could not read a stable run_save.bak.json: Expected object in "
       "run_save.bak.json"},
      {Malformation::CurrentTruncated, "RuntimeError: Could not read a stable run_save.json: "},
      {Malformation::MissingRunId, "ValueError: Save has no valid game session identifier"},
      {Malformation::EmptyRunId, "ValueError: Save has no valid game session identifier"},
      {Malformation::TeamNotSixSlots, "ValueError: Expected exactly six team slots"},
      {Malformation::TeamSlotNotObject, "ValueError: Invalid unit at slot 0"},
      {Malformation::OpponentTeamNotSixSlots, "ValueError: Expected exactly six team slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh directory and simulator for each case keep one broken pair from affecting the next.
    ScratchDir dir;
    GameSim sim(options_in(dir, 2));
    sim.start_showdown();
    sim.choose_event(0);
    sim.begin_day();
    sim.write_malformed_pair(c.kind);
    // The order of these calls decides which failure is reported: both reads come first, then the
    // identifiers, then the normalizing. The first call to throw supplies the text.
    const std::string failure = failure_of([&] {
      const Json current = quick_read(sim.save_path());
      const Json backup = quick_read(sim.backup_path());
      require_game_session_id(current);
      require_game_session_id(backup);
      normalized_snapshot(current, backup);
    });
    // Only the expected prefix is compared, because some texts go on with details of the read
    // error. A shorter failure text is still caught, since substr then returns all of it and the
    // comparison fails.
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << failure;
  }

  // The pairs that read and normalize but carry what the pass refuses.
  ScratchDir dir;
  GameSim sim(options_in(dir, 2));
  sim.start_showdown();
  sim.begin_day();
  sim.write_malformed_pair(Malformation::DifferentRuns);
  // Each file of this pair is readable and has a valid identifier, so only comparing the two
  // reveals the mismatch.
  EXPECT_NE(require_game_session_id(quick_read(sim.save_path())),
            require_game_session_id(quick_read(sim.backup_path())));
  for (Malformation kind : {Malformation::DayNotInteger, Malformation::NegativeDay,
                            Malformation::MissingSaveSeq, Malformation::SaveSeqNotInteger}) {
    sim.write_malformed_pair(kind);
    const Json current = quick_read(sim.save_path());
    // The order matters: as_int64 is reached only once the round is known to be an integer. Each
    // malformation must break at least one term, as a negative day does with the comparison to
    // zero.
    const bool valid = current.get("round").is_integer() && current.get("round").as_int64() >= 0 &&
                       current.get("save_seq").is_integer();
    EXPECT_FALSE(valid) << static_cast<int>(kind);
  }
}

TEST(GameSimAsRead, UnstableSaveNeverGivesAStableRead) {
  ScratchDir dir;
  GameSim sim(options_in(dir, 2));
  sim.start_showdown();
  UnstableFileWriter writer(sim.save_path(), sim.save_json());
  // Each pause of the read lasts until the writer has finished a whole write,
  // however the machine schedules it: no two reads of an attempt may agree.
  const StableReadWait until_rewritten = [&](std::chrono::duration<double>) {
    // Two writes are awaited because one may already be under way when the pause begins. If the
    // count is 5, write 6 may have started before the read, but write 7 starts and finishes within
    // the pause.
    const std::size_t target = writer.writes() + 2;
    while (writer.writes() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The real attempt count is used, while the injected wait ignores the delay it is given. The
  // text ends in None because the reads disagree without raising an error, unlike the malformed
  // files above, whose reason is quoted there.
  EXPECT_EQ(failure_of([&] {
              read_stable_json(sim.save_path(), STABLE_READ_ATTEMPTS, STABLE_READ_DELAY_SECONDS,
                               until_rewritten);
            }),
            "RuntimeError: Could not read a stable run_save.json: None");
}

TEST(GameSimAsRead, TheNewestAccountSaveIsTheOneRead) {
  ScratchDir dir;
  // Both accounts share one directory, so the search has to choose between two saves.
  SimOptions first_options = options_in(dir, 1), second_options = options_in(dir, 2);
  second_options.account = "player-2";
  GameSim first(first_options), second(second_options);
  // File times tick in steps of a few milliseconds; the pauses keep the two
  // accounts' saves from sharing one.
  first.start_showdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  second.start_showdown();
  EXPECT_EQ(latest_save(dir.path()), second.save_path());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Writing the first account again must turn the choice back, which shows that it follows the
  // latest write and not the order in which the accounts appeared.
  first.choose_event(0);
  EXPECT_EQ(latest_save(dir.path()), first.save_path());
}

}  // namespace
}  // namespace dl::game_sim
