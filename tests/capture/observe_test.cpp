// Whole observation passes over save pairs written by the game stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "capture/save_files.h"
#include "capture/snapshot.h"
#include "common/digest.h"
#include "common/json.h"
#include "journal/journal.h"
#include "tests/capture/capture_fixtures.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace capture_test;
using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::Malformation;
using game_sim::PendingReward;

// Tests do not sleep between the two reads of a stable read.
const StableReadWait NO_WAIT = [](std::chrono::duration<double>) {};

// Every row of the journal except the Showdowns' last_seen_at, as text.
std::string journal_dump(const fs::path& database) {
  // Text form of the journal, for comparing its state before and after a pass.
  Database db = open_plain_connection(database);
  std::string dump;
  for (const char* table : {"showdowns", "snapshots", "events", "replay_jobs", "battle_summaries",
                            "health_events", "recorder_meta"}) {
    // Sorting by the first column gives the rows a fixed order, so two dumps differ only when the
    // content does.
    for (const Row& row : db.query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
      dump += table;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // This column moves on even when a pass finds nothing new, so it would make every
        // comparison fail.
        if (std::string(table) == "showdowns" && row.columns()[i] == "last_seen_at") continue;
        const SqlValue& value = row.at(i);
        // The separator comes before each value, and NULL is spelled out, so a null and an empty
        // text look different in the dump.
        dump += "|";
        if (auto* text = std::get_if<std::string>(&value)) dump += *text;
        if (auto* integer = std::get_if<std::int64_t>(&value)) dump += std::to_string(*integer);
        if (std::holds_alternative<std::nullptr_t>(value)) dump += "NULL";
      }
      dump += "\n";
    }
  }
  return dump;
}

// Runs passes inside the test process. The simulator writes saves below userdata_dir, pass()
// observes whatever pair lies there, and the helpers read the journal and evidence back from
// data_dir. A test therefore moves the simulator first and then calls pass().
class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    args_.userdata_dir = dir_ / "userdata";
    args_.data_dir = dir_ / "data";
    args_.database = dir_ / "data" / "recorder.sqlite3";
    args_.steam_build = 24681357;
    args_.meta = dl::test::journal_meta();
    // Capitals on purpose: the day 0 test expects the same digest in lowercase in the Showdown
    // row.
    args_.exe_sha256 = std::string(64, 'A');
    args_.pack_sha256 = std::string(64, 'b');
    // A fixed seed makes the run repeatable. Tests that replace the simulator must keep the same
    // userdata_dir, because pass() reads from there.
    sim_ = std::make_unique<GameSim>(
        game_sim::SimOptions{.userdata_dir = args_.userdata_dir, .seed = 7});
  }

  Json pass() { return observe(args_, NO_WAIT); }
  Database journal() { return open_plain_connection(args_.database); }
  // Dereferences the row without a check, so a pass must have recorded a Showdown first. With
  // several in the journal the query does not say which one is returned; tests with more than one
  // run take the id from the pass result.
  ShowdownRow showdown() {
    Database db = journal();
    return showdown_from_row(*db.query_one("SELECT * FROM showdowns"));
  }
  // The folder is derived from the Showdown row, so this too works only after a pass has recorded
  // one.
  fs::path evidence() { return evidence_dir(args_.data_dir, showdown()); }
  std::string id() { return showdown().archive_showdown_id; }
  GameSim& sim() { return *sim_; }

  test::ScratchDir dir_;
  ObserveArgs args_;
  std::unique_ptr<GameSim> sim_;
};

TEST_F(ObserveTest, DayZeroRecordsTheShowdownTheSlateAndNothingElse) {
  sim().start_showdown();
  Json result = pass();
  ShowdownRow row = showdown();
  Database db = journal();
  // Only one save exists so far, so it stands for both the current save and the backup in the
  // expected snapshot.
  std::string digest = canonical_digest(normalized_snapshot(sim().last_save(), sim().last_save()));
  EXPECT_EQ(indented_json(result), indented_json(Json::object({
                                       {"status", "ok"},
                                       {"showdownId", row.archive_showdown_id},
                                       {"day", 0},
                                       {"stage", "showdown-initializing"},
                                       {"snapshotInserted", true},
                                       {"snapshotSha256", digest},
                                       {"replayStatus", "not-applicable"},
                                       {"recoveredAdvancedDays", Json::array()},
                                       {"database", args_.database.string()},
                                   })));
  EXPECT_TRUE(is_archive_showdown_id(row.archive_showdown_id));
  EXPECT_EQ(row.source_fingerprint_digest, source_run_fingerprint(sim().state().run_id));
  EXPECT_EQ(row.status, "capturing");
  EXPECT_EQ(row.source_steam_build, 24681357);
  EXPECT_EQ(row.source_exe_sha256, std::string(64, 'a'));

  // Two events come from the first pass, the slate before the initialization. The size is asserted
  // because the lines below index into the list.
  auto all = events(db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, "opponent_slate_prefetched");
  EXPECT_EQ(all[1].key, row.archive_showdown_id + ":showdown_initialized");
  EXPECT_EQ(all[1].type, "showdown_initialized");
  EXPECT_EQ(all[1].day, 0);
  EXPECT_EQ(all[1].source_kind, "observed");
  EXPECT_EQ(all[1].confidence, "high");
  EXPECT_EQ(all[1].payload_json, R"({"firstObservedDay":0})");
  EXPECT_EQ(all[0].payload().get("days").size(), 3u);

  Row snapshot = *db.query_one("SELECT * FROM snapshots");
  EXPECT_EQ(snapshot.text("stage"), "showdown-initializing");
  EXPECT_EQ(snapshot.integer("day"), 0);
  EXPECT_EQ(snapshot.integer("save_seq"), 1);
  EXPECT_EQ(snapshot.text("content_sha256"), digest);
  EXPECT_EQ(snapshot.text("payload_json"),
            canonical_json(normalized_snapshot(sim().last_save(), sim().last_save())));
  // The digest is taken over exactly the text stored in the row, so a snapshot can be verified
  // from the journal alone.
  EXPECT_EQ(sha256_bytes(snapshot.text("payload_json")), digest);

  Row health = *db.query_one("SELECT * FROM health_events");
  EXPECT_EQ(health.text("severity"), "info");
  EXPECT_EQ(health.text("code"), "capture-ok");
  EXPECT_EQ(health.text("detail"), "day=0;stage=showdown-initializing;sha=" + digest);
  // Day 0 has no battle, so there are no inputs to queue for a replay.
  EXPECT_TRUE(jobs(db).empty());

  EXPECT_TRUE(fs::exists(evidence() / "day-0-latest-player.json"));
  EXPECT_TRUE(fs::exists(evidence() / "prefetched-slate.json"));
  Json latest = load_json_file(evidence() / "day-0-latest-player.json");
  // The run, account and display identifiers of the player are left out of the evidence. The
  // prefetched slate is left out as well and has a file of its own.
  EXPECT_FALSE(latest.get("playerData").contains("run_id"));
  EXPECT_FALSE(latest.get("playerData").contains("account_id"));
  EXPECT_FALSE(latest.get("playerData").contains("display_name"));
  EXPECT_FALSE(latest.get("playerData").contains("prefetched_slate"));
}

TEST_F(ObserveTest, AnUnchangedPairWritesNothingButLastSeenAt) {
  // Once at each stage: initializing, pre-battle, post-battle, active.
  sim().start_showdown();
  // The moments run in this order on one simulator and build on each other: the victory needs the
  // battle prepared in the step before, and the reroll follows that battle.
  std::vector<std::function<void()>> moments = {
      [] {},
      [&] {
        sim().begin_day();
        sim().pre_battle();
      },
      [&] { sim().post_battle(BattleResult::Victory); },
      [&] { sim().shop_reroll(); },
  };
  for (auto& moment : moments) {
    moment();
    Json first = pass();
    std::string dump = journal_dump(args_.database);
    // Compares the evidence files as well as the journal, since a pass writes to both.
    auto files = folder_contents(args_.data_dir / "evidence");
    std::string seen_before = showdown().last_seen_at;

    Json second = pass();
    EXPECT_FALSE(second.get("snapshotInserted").as_bool());
    EXPECT_EQ(second.get("snapshotSha256"), first.get("snapshotSha256"));
    EXPECT_EQ(journal_dump(args_.database), dump) << first.get("stage").as_string();
    EXPECT_EQ(folder_contents(args_.data_dir / "evidence"), files)
        << first.get("stage").as_string();
    // Not a strict comparison, because two quick passes may get the same time.
    EXPECT_GE(showdown().last_seen_at, seen_before);
    // The first pass reports the release of the job, the second finds it already released and says
    // "complete". The dumps above are equal, so only the reported status differs, not the job row.
    if (first.get("stage").as_string() == "post-battle") {
      EXPECT_EQ(first.get("replayStatus").as_string(), "ready");
      EXPECT_EQ(second.get("replayStatus").as_string(), "complete");
    } else {
      EXPECT_EQ(second.get("replayStatus"), first.get("replayStatus"));
    }
  }
}

TEST_F(ObserveTest, AScriptedShowdownObservedAfterEveryStep) {
  std::vector<Json> results;
  // The hook runs a pass between the steps of the script, before the next save replaces the pair.
  // It has to be set before play_showdown, and results must outlive the play since it is captured
  // by reference.
  sim().set_step_hook([&](const game_sim::Step& step) {
    if (step.observable) results.push_back(pass());
  });
  game_sim::ShowdownScript script;
  script.days = 3;
  script.outcome = BattleResult::Defeat;
  game_sim::play_showdown(sim(), script);
  // Can be read only now, after the passes have created the Showdown row.
  const std::string sid = id();

  // Every pass of a pre-battle save reports the waiting job; every post-battle pass the release.
  std::map<std::string, int> stages;
  for (const Json& result : results) {
    const std::string stage = result.get("stage").as_string();
    ++stages[stage];
    if (stage == "pre-battle-ready") {
      EXPECT_EQ(result.get("replayStatus").as_string(), "waiting-for-post-battle");
    } else if (stage == "post-battle") {
      EXPECT_EQ(result.get("replayStatus").as_string(), "ready");
    } else if (stage == "showdown-active") {
      EXPECT_TRUE(result.get("replayStatus").is_null());
    }
    // Each battle was seen both before and after, so no day is left to be recovered from a later
    // save.
    EXPECT_EQ(result.get("recoveredAdvancedDays").size(), 0u);
    EXPECT_TRUE(result.get("snapshotInserted").as_bool());
  }
  // Three days with one battle each: a second pass at a stage or a missed one would change these
  // counts.
  EXPECT_EQ(stages["pre-battle-ready"], 3);
  EXPECT_EQ(stages["post-battle"], 3);

  Database db = journal();
  std::map<std::string, int> types;
  // Indexing a map adds a missing key with 0, so the check for no mismatch below also works when
  // that type never occurred.
  for (const auto& e : events(db)) ++types[e.type];
  EXPECT_EQ(types["showdown_initialized"], 1);
  EXPECT_EQ(types["showdown_started"], 1);
  EXPECT_EQ(types["showdown_resumed"], 1);
  EXPECT_EQ(types["opponent_slate_prefetched"], 1);
  EXPECT_EQ(types["opponent_prefetch_confirmed"], 3);
  EXPECT_EQ(types["opponent_prefetch_mismatch"], 0);
  EXPECT_EQ(types["pre_battle_board"], 3);
  EXPECT_EQ(types["round_result"], 3);
  EXPECT_GE(types["showdown_state_changed"], 1);
  EXPECT_GE(types["event_choice_observed"], 1);

  auto results_by_day = events(db, "round_result");
  for (std::size_t i = 0; i < results_by_day.size(); ++i) {
    const EventRow& e = results_by_day[i];
    EXPECT_EQ(e.day, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(e.source_kind, "observed");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // What follows the day in the key is the save sequence, which is not fixed here.
    EXPECT_EQ(e.key.rfind(sid + ":round-result:" + std::to_string(i + 1) + ":", 0), 0u);
  }
  // The script ends in a defeat, so the last round must also show that no lives are left.
  EXPECT_EQ(results_by_day.back().payload().get("result").as_string(), "defeat");
  EXPECT_EQ(results_by_day.back().payload().get("lives").as_int64(), 0);

  auto job_rows = jobs(db);
  ASSERT_EQ(job_rows.size(), 3u);
  for (int day = 1; day <= 3; ++day) {
    // Days count from 1 and the list from 0, so day 1 is job_rows[0]. The size asserted above
    // keeps the index in range.
    const JobRow& job = job_rows[day - 1];
    EXPECT_EQ(job.day, day);
    EXPECT_EQ(job.status, "ready");
    EXPECT_EQ(job.evidence_path,
              (evidence() / ("day-" + std::to_string(day) + "-prebattle.json")).string());
    Json pre = load_json_file(job.evidence_path);
    EXPECT_EQ(pre.get("captureMethod").as_string(), "current-save");
    EXPECT_EQ(pre.get("opponentProvenance").as_string(), "confirmed-by-live-opponent");
    // The input digest covers the two sides of the battle and nothing else in the file, so capture
    // method and provenance have no part in it.
    EXPECT_EQ(job.input_sha256,
              canonical_digest(Json::object({{"playerData", pre.get("playerData")},
                                             {"opponentData", pre.get("opponentData")}})));
    // The opponent's name and run, and the list of runs the player has faced, are kept out of the
    // evidence.
    EXPECT_FALSE(pre.get("opponentData").contains("display_name"));
    EXPECT_FALSE(pre.get("opponentData").contains("run_id"));
    EXPECT_FALSE(pre.get("playerData").contains("faced_run_ids"));
  }
  // Includes day 0, which has a latest-player file but no battle: four files against three jobs.
  for (int day = 0; day <= 3; ++day) {
    EXPECT_TRUE(fs::exists(evidence() / ("day-" + std::to_string(day) + "-latest-player.json")))
        << day;
  }
  // Each pass saw a new save, so passes, snapshots and capture-ok rows must be equal in number.
  EXPECT_EQ(count(db, "snapshots"), static_cast<std::int64_t>(results.size()));
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE code = 'capture-ok'")
                ->integer("n"),
            static_cast<std::int64_t>(results.size()));
}

// Sets wins and lives on both sides of a battle by hand and checks what the pass concludes from
// the difference. The simulator plays a victory in every case, so the result must come from the
// saves alone.
TEST_F(ObserveTest, PostBattleResultRules) {
  struct Case {
    const char* name;
    std::string backup_members;   // set on the pre-battle backup
    std::string current_members;  // set on the post-battle current save
    const char* result;
    const char* confidence;
  };
  // Wins from 3 to 4 is a victory; equal wins with lives from 3 to 2 is a defeat; no movement is
  // unknown. A missing count in the backup is not read as 0, since a current 0 then still gives a
  // victory. Lives of 3.0 or wins of "3" are not integers, so nothing is concluded from them, and
  // an unknown result has low confidence.
  const std::vector<Case> cases = {
      {"one more win", R"({"wins": 3, "lives": 3})", R"({"wins": 4, "lives": 3})", "victory",
       "high"},
      {"backup without wins", R"({"wins": null})", R"({"wins": 0})", "victory", "high"},
      {"a life lost", R"({"wins": 3, "lives": 3})", R"({"wins": 3, "lives": 2})", "defeat", "high"},
      {"nothing moved", R"({"wins": 3, "lives": 3})", R"({"wins": 3, "lives": 3})", "unknown",
       "low"},
      {"lives not integers", R"({"wins": 3, "lives": 3.0})", R"({"wins": 3, "lives": 2})",
       "unknown", "low"},
      {"wins of another type", R"({"wins": "3", "lives": 3})", R"({"wins": 4, "lives": 3})",
       "unknown", "low"},
  };
  int seed = 100;
  for (const Case& c : cases) {
    // A new seed for each case gives a run of its own, so the cases share one journal without
    // sharing a Showdown.
    sim_ = std::make_unique<GameSim>(game_sim::SimOptions{
        .userdata_dir = args_.userdata_dir, .seed = static_cast<std::uint64_t>(seed++)});
    sim().start_showdown();
    sim().begin_day();
    sim().pre_battle();
    // Must be copied before the battle is finished, because last_save() then returns the
    // post-battle save.
    Json backup = sim().last_save();
    sim().post_battle(BattleResult::Victory);
    Json current = sim().last_save();
    Json backup_patch = J(c.backup_members);
    Json current_patch = J(c.current_members);
    // A null in the backup patch removes the member, which is how a save without wins is made. The
    // patch for the current save below has no such rule and sets its values as they are.
    for (const auto& [k, v] : backup_patch.as_object()) {
      if (v.is_null())
        backup.erase(k);
      else
        backup.set(k, v);
    }
    for (const auto& [k, v] : current_patch.as_object()) current.set(k, v);
    // Replaces the pair the simulator wrote, so the pass sees both edited saves.
    sim().write_pair(current, backup);

    Json result = pass();
    EXPECT_EQ(result.get("stage").as_string(), "post-battle") << c.name;
    EXPECT_EQ(result.get("replayStatus").as_string(), "ready") << c.name;
    Database db = journal();
    auto rows = events(db, "round_result");
    // The journal still holds the rounds of earlier cases. The key joins the Showdown id, day 1
    // and the save sequence of the current save, which picks out the row of this case.
    auto mine = std::find_if(rows.begin(), rows.end(), [&](const EventRow& e) {
      return e.key == result.get("showdownId").as_string() +
                          ":round-result:1:" + std::to_string(current.get("save_seq").as_int64());
    });
    // Has to end the test when there is no row, because the iterator is dereferenced next.
    ASSERT_NE(mine, rows.end()) << c.name;
    EXPECT_EQ(mine->payload().get("result").as_string(), c.result) << c.name;
    EXPECT_EQ(mine->confidence, c.confidence) << c.name;
    EXPECT_EQ(mine->source_kind, "observed");
    EXPECT_EQ(mine->payload().get("wins"), current.get("wins")) << c.name;
  }
}

TEST_F(ObserveTest, PostBattleWithoutAJobRecoversTheInputsFromTheBackup) {
  sim().start_showdown();
  // Records the Showdown on day 0, so that only the pre-battle save goes unseen.
  pass();
  sim().begin_day();
  sim().pre_battle();  // never observed
  // Kept for comparison while it is still the last save. After the battle it is the backup of the
  // pair, and the inputs are rebuilt from it.
  Json pre_battle_save = sim().last_save();
  sim().post_battle(BattleResult::Victory);
  Json result = pass();
  EXPECT_EQ(result.get("stage").as_string(), "post-battle");
  EXPECT_EQ(result.get("replayStatus").as_string(), "ready");
  Database db = journal();
  auto job_rows = jobs(db);
  // The one pass both creates the job and releases it, as the battle is already over.
  ASSERT_EQ(job_rows.size(), 1u);
  EXPECT_EQ(job_rows[0].status, "ready");
  Json pre = load_json_file(evidence() / "day-1-prebattle.json");
  EXPECT_EQ(pre.get("captureMethod").as_string(), "post-battle-backup-recovery");
  // The recovered player side must equal what the pre-battle save itself would have given.
  EXPECT_EQ(pre.get("playerData"), player_data(pre_battle_save));
  EXPECT_EQ(pre.get("opponentData").get("trainer_id"),
            pre_battle_save.get("pending_battle_opponent").get("trainer_id"));
  // The board event is made up for too, and its payload names the recovery as the method, so it
  // can be told from a board seen live.
  auto boards = events(db, "pre_battle_board");
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].payload().get("captureMethod").as_string(), "post-battle-backup-recovery");
}

// The result of day 2 is never seen. The pass on day 3 works it out from the wins and lives stored
// before that battle and those in the current save.
TEST_F(ObserveTest, NextDayRecoveryReleasesAWaitingJob) {
  sim().start_showdown();
  sim().begin_day();
  sim().pre_battle();
  sim().post_battle(BattleResult::Victory);
  sim().begin_day();  // day 2
  sim().pre_battle();
  // Leaves a waiting job for day 2, which the later pass has to find and release.
  pass();  // day 2 pre-battle: job waiting
  Json day2 = sim().last_save();
  sim().post_battle(BattleResult::Victory, {}, false);  // never seen
  sim().begin_day();                                    // day 3, one more win
  Json result = pass();
  EXPECT_EQ(result.get("day").as_int64(), 3);
  EXPECT_EQ(canonical_json(result.get("recoveredAdvancedDays")), "[2]");
  // The status describes day 3, which has no battle yet, although a job of day 2 was released in
  // the same pass.
  EXPECT_TRUE(result.get("replayStatus").is_null());

  Database db = journal();
  auto rows = events(db, "round_result");
  // Day 1 was fought before the first pass and has no job, so no result is claimed for it.
  ASSERT_EQ(rows.size(), 1u);
  // The key names the day on which the result was worked out instead of a save sequence, because
  // the save right after the battle was never observed.
  EXPECT_EQ(rows[0].key, id() + ":round-result:2:next-day:3");
  EXPECT_EQ(rows[0].day, 2);
  // Marked as derived, unlike a round seen in a post-battle save. The confidence is still high
  // because wins went up by one.
  EXPECT_EQ(rows[0].source_kind, "derived");
  EXPECT_EQ(rows[0].confidence, "high");
  // Sending the expected payload through canonical text and back gives it the member order of a
  // payload stored in that form, so the printed texts can be compared.
  EXPECT_EQ(indented_json(rows[0].payload()), indented_json(J(canonical_json(Json::object({
                                                  {"result", "victory"},
                                                  {"winsBefore", day2.get("wins")},
                                                  {"winsAfter", sim().last_save().get("wins")},
                                                  {"livesBefore", day2.get("lives")},
                                                  {"livesAfter", sim().last_save().get("lives")},
                                                  {"captureMethod", "next-day-state-delta"},
                                                  {"observedNextDay", 3},
                                              })))));
  auto job_rows = jobs(db);
  ASSERT_EQ(job_rows.size(), 1u);
  EXPECT_EQ(job_rows[0].status, "ready");

  // Nothing left to recover on the next pass.
  sim().shop_reroll();
  // The job is no longer waiting, so a later pass on day 3 does not report day 2 again.
  EXPECT_EQ(pass().get("recoveredAdvancedDays").size(), 0u);
}

TEST_F(ObserveTest, NextDayRecoveryListsTheDayOfEveryJobItReleases) {
  sim().start_showdown();
  sim().begin_day();
  sim().pre_battle();
  pass();
  sim().save("pre-battle-again");  // new inputs for the same day: a second job
  pass();
  {
    Database db = journal();
    // Confirms the setup: a second pre-battle save adds a job and does not replace the first.
    ASSERT_EQ(jobs(db).size(), 2u);
  }
  sim().post_battle(BattleResult::Victory, {}, false);  // never seen
  sim().begin_day();
  Json result = pass();
  // One entry for each released job, so day 1 appears twice.
  EXPECT_EQ(canonical_json(result.get("recoveredAdvancedDays")), "[1,1]");
  Database db = journal();
  for (const auto& job : jobs(db)) EXPECT_EQ(job.status, "ready");
  // Both jobs belong to the same battle, so its result is recorded once.
  EXPECT_EQ(events(db, "round_result").size(), 1u);
}

TEST_F(ObserveTest, RewardChoiceIsInferredFromTheTrinketDelta) {
  struct Case {
    std::vector<std::string> after;
    Json selected;
    const char* confidence;
  };
  // Each case starts from the trinket "x" with "a", "b" and "c" on offer. Gaining one "b" names
  // the choice. Gaining two, none, or a "q" that was not offered names nothing, and the choice is
  // then recorded as unresolved with medium confidence.
  const std::vector<Case> cases = {
      {{"x", "b"}, Json("b"), "high"},
      {{"x", "b", "b"}, Json(), "medium"},
      {{"x"}, Json(), "medium"},
      {{"x", "q"}, Json(), "medium"},
  };
  int seed = 300;
  for (const Case& c : cases) {
    sim_ = std::make_unique<GameSim>(game_sim::SimOptions{
        .userdata_dir = args_.userdata_dir, .seed = static_cast<std::uint64_t>(seed++)});
    sim().start_showdown();
    sim().begin_day();
    sim().state().trinket_ids = {"x"};
    sim().state().pending_reward = PendingReward{"trinket", "sprig", {"a", "b", "c"}, false};
    // This save must come before the choice: the next one pushes it into the backup, and the pass
    // compares the two trinket lists.
    sim().save("reward-offered");
    Json offered = pass();
    sim().state().trinket_ids = c.after;
    // The offer being gone from the current save while the backup still has it is what shows that
    // a choice was made.
    sim().state().pending_reward.reset();
    sim().save("reward-chosen");
    Json result = pass();

    Database db = journal();
    const std::string sid = result.get("showdownId").as_string();
    auto options = events(db, "reward_options_observed");
    ASSERT_FALSE(options.empty());
    // The journal is shared by the cases, so the last row belongs to the current one. Its text is
    // compact, with the members sorted by name.
    EXPECT_EQ(
        options.back().payload_json,
        R"({"options":["a","b","c"],"rewardType":"trinket","sourceClientId":"sprig","takeAll":false})");
    EXPECT_EQ(options.back().key,
              sid + ":reward-options:1:" + canonical_digest(options.back().payload()));
    // Each case is a run of its own in the same journal.
    auto choices = events(db, "reward_choice_observed");
    // Removes the rows whose key does not begin with this Showdown's id, which leaves the single
    // choice of this case.
    std::erase_if(choices, [&](const EventRow& e) { return e.key.rfind(sid + ":", 0) != 0; });
    ASSERT_EQ(choices.size(), 1u);
    const EventRow& choice = choices[0];
    Json payload = choice.payload();
    // The key holds the day, the save in which the choice showed and a digest of the payload, so
    // observing the same pair again leads to the same key.
    EXPECT_EQ(choice.key, sid + ":reward-choice:1:" + std::to_string(sim().state().save_seq) + ":" +
                              canonical_digest(payload));
    EXPECT_EQ(payload.get("selectedOption"), c.selected);
    EXPECT_EQ(choice.confidence, std::string(c.confidence));
    if (c.selected.is_null()) {
      EXPECT_EQ(payload.get("unresolved").as_string(),
                "No unique selected option was statically observable");
      EXPECT_TRUE(payload.get("selectionEvidence").is_null());
    } else {
      EXPECT_EQ(payload.get("selectionEvidence").as_string(), "trinket-list-delta");
      EXPECT_TRUE(payload.get("unresolved").is_null());
    }
  }
}

TEST_F(ObserveTest, ShopChangesAreRecordedOnlyWithinADay) {
  sim().start_showdown();
  sim().begin_day();
  sim().shop_reroll();
  // This is the first pass of the test, so the state before the reroll can come only from the
  // backup save and not from an earlier pass.
  pass();
  Database db = journal();
  auto changes = events(db, "showdown_state_changed");
  ASSERT_EQ(changes.size(), 1u);
  Json payload = changes[0].payload();
  // The two saves are neighbours: the reroll moved the sequence on by one.
  EXPECT_EQ(payload.get("saveSeqBefore").as_int64(), sim().state().save_seq - 1);
  EXPECT_EQ(payload.get("saveSeqAfter").as_int64(), sim().state().save_seq);
  // The event says what changed and leaves the action open, as the same difference could come from
  // several kinds of shop action.
  EXPECT_TRUE(payload.get("action").is_null());
  EXPECT_EQ(payload.get("unresolved").as_string(),
            "State changes are observed; refresh, purchase, sale, merge, and movement semantics "
            "are not inferred");
  EXPECT_TRUE(payload.get("changes").contains("gold"));
  EXPECT_TRUE(payload.get("changes").contains("shopRollSeq"));
  EXPECT_EQ(payload.get("changes").get("shopRollSeq").get("after").as_int64(), 1);
  EXPECT_EQ(changes[0].key,
            id() + ":showdown-state-change:1:" + std::to_string(sim().state().save_seq) + ":" +
                canonical_digest(payload));

  // A new day changes the shop too, but across days nothing is claimed.
  sim().begin_day();
  // Backup and current save now lie on different days, so the count must stay at 1 although gold
  // and shop differ.
  pass();
  EXPECT_EQ(events(db, "showdown_state_changed").size(), 1u);
}

TEST_F(ObserveTest, MembersOfUnexpectedTypesNeverCrashAPass) {
  sim().start_showdown();
  sim().begin_day();
  // Moves to day 2, so that a day taken from an entry (1) can be told from the fallback to the day
  // of the pass (2).
  sim().begin_day();  // day 2
  Json backup = sim().last_save();
  sim().shop_reroll();
  Json current = sim().last_save();
  // Only the first three entries are recorded: the fourth has an event_id that is not a string,
  // and the fifth is not an object.
  current.set("event_history", J(R"([{"event_id": "e1", "choice_index": 0, "round": 1.7},
                                     {"event_id": "e2", "round": "soon"},
                                     {"event_id": "e3", "round": 1e300},
                                     {"event_id": 4}, "e5"])"));
  current.set("trinket_ids", "not-a-list");
  current.set("blackboard", J("[1, 2]"));
  current.set("wins", "many");
  // The backup has an offer, so a choice is looked for. One of its options is a number and neither
  // trinket list is a list, so the choice is recorded without a selected option.
  backup.set("pending_reward", J(R"({"reward_type": "trinket", "options": ["a", 7]})"));
  backup.set("trinket_ids", 5);
  backup.set("save_seq", "3");  // cannot be ordered: no state change is claimed
  sim().write_pair(current, backup);

  Json result = pass();
  EXPECT_EQ(result.get("stage").as_string(), "showdown-active");
  Database db = journal();
  auto choices = events(db, "event_choice_observed");
  ASSERT_EQ(choices.size(), 3u);
  // The day of an entry is used when it is a number that fits: 1.7 becomes 1. "soon" and 1e300
  // give no day, and those rows take day 2.
  EXPECT_EQ(choices[0].day, 1);  // 1.7 truncated
  EXPECT_EQ(choices[1].day, 2);  // not a number: the pass's day
  EXPECT_EQ(choices[2].day, 2);  // too large for a day: the pass's day
  EXPECT_EQ(choices[0].key, id() + ":event-choice:0:" + canonical_digest(choices[0].payload()));
  // The payload keeps "soon" as it was found even though the row is filed under day 2, and the
  // missing choice_index is written as null.
  EXPECT_EQ(choices[1].payload_json, R"({"choiceIndex":null,"day":"soon","eventId":"e2"})");
  auto rewards = events(db, "reward_choice_observed");
  ASSERT_EQ(rewards.size(), 1u);
  EXPECT_TRUE(rewards[0].payload().get("selectedOption").is_null());
  EXPECT_EQ(rewards[0].confidence, "medium");
  EXPECT_TRUE(events(db, "showdown_state_changed").empty());
}

// Compares by value: 1 equals 1.0 and the order of members in an object does not count, but the
// order in an array does. A missing member reads as null, so "new", which is null afterwards, is
// no change, while "added" goes from null to 0.
TEST(ChangedFields, ListsDifferingMembersByNameWithMissingAsNull) {
  Json before = J(R"({"b": 1, "a": [1, 2], "same": {"x": 1, "y": 2}, "gone": 5, "n": 1})");
  Json after =
      J(R"({"a": [2, 1], "b": 1.0, "same": {"y": 2, "x": 1}, "new": null, "n": 2, "added": 0})");
  // The printed texts are compared, so the result must list its members by name: "a", "added",
  // "gone", "n".
  EXPECT_EQ(indented_json(changed_fields(before, after)), indented_json(J(R"({
    "a": {"before": [1, 2], "after": [2, 1]},
    "added": {"before": null, "after": 0},
    "gone": {"before": 5, "after": null},
    "n": {"before": 1, "after": 2}
  })")));
}

TEST_F(ObserveTest, FirstSeenEventDependsOnTheFirstObservedDay) {
  sim().start_showdown();
  // The run reaches day 5 before it is observed for the first time.
  for (int i = 0; i < 5; ++i) sim().begin_day();
  Json result = pass();
  Database db = journal();
  auto all = events(db);
  std::vector<std::string> firsts;
  for (const auto& e : all) {
    // Keeps the types that begin with "showdown_", which leaves out the slate event.
    if (e.type.rfind("showdown_", 0) == 0) firsts.push_back(e.type);
  }
  // A run first seen on day 5 counts as resumed. Neither its initialization nor its start is
  // claimed, since no pass saw them.
  EXPECT_EQ(firsts, std::vector<std::string>{"showdown_resumed"});
  EXPECT_EQ(events(db, "showdown_resumed")[0].payload_json, R"({"firstObservedDay":5})");
  EXPECT_EQ(result.get("stage").as_string(), "showdown-active");
}

TEST_F(ObserveTest, TheNewestAccountIsObserved) {
  sim().start_showdown();
  // A second account below the same userdata folder. Its saves are written after those of the
  // first account, which makes them the newest.
  GameSim other({.userdata_dir = args_.userdata_dir, .account = "player-2", .seed = 99});
  other.start_showdown();
  other.begin_day();
  Json result = pass();
  // The first account is still on day 0, so day 1 alone shows which save was read. The fingerprint
  // then confirms the run.
  EXPECT_EQ(result.get("day").as_int64(), 1);
  EXPECT_EQ(showdown().source_fingerprint_digest, source_run_fingerprint(other.state().run_id));
}

// Every pair here must be refused while it is being read and checked, before anything is created
// in the data folder.
TEST_F(ObserveTest, BadSavePairsFailBeforeTheJournalIsOpened) {
  struct Case {
    Malformation kind;
    std::string failure;  // exact, or a prefix when it ends in "..."
  };
  // The first four kinds fail while a file is being read, and their messages name that file. The
  // others are read without trouble and fail on their content.
  const std::vector<Case> cases = {
      {Malformation::MissingBackup,
       "RuntimeError: Could not read a stable run_save.bak.json: [Errno 2] No such file or "
       "directory..."},
      {Malformation::CurrentNotObject,
       "RuntimeError: Could not read a stable run_save.json: Expected object in run_save.json"},
      {Malformation::BackupNotObject,
       "RuntimeError: Could not read a stable run_save.bak.json: Expected object in "
       "run_save.bak.json"},
      {Malformation::CurrentTruncated, "RuntimeError: Could not read a stable run_save.json: ..."},
      {Malformation::DifferentRuns,
       "ValueError: Current and backup saves refer to different Showdowns"},
      {Malformation::MissingRunId, "ValueError: Save has no valid game session identifier"},
      {Malformation::EmptyRunId, "ValueError: Save has no valid game session identifier"},
      {Malformation::DayNotInteger, "ValueError: Save has invalid day or save sequence"},
      {Malformation::NegativeDay, "ValueError: Save has invalid day or save sequence"},
      {Malformation::MissingSaveSeq, "ValueError: Save has invalid day or save sequence"},
      {Malformation::SaveSeqNotInteger, "ValueError: Save has invalid day or save sequence"},
      {Malformation::TeamNotSixSlots, "ValueError: Expected exactly six team slots"},
      {Malformation::TeamSlotNotObject, "ValueError: Invalid unit at slot 0"},
      {Malformation::OpponentTeamNotSixSlots, "ValueError: Expected exactly six team slots"},
  };
  sim().start_showdown();
  sim().begin_day();
  for (const Case& c : cases) {
    // Overwrites the pair of the case before. No pass in this test succeeds, so the data folder
    // must still be absent after each case.
    sim().write_malformed_pair(c.kind);
    std::string failure = failure_of([&] { pass(); });
    // Cuts off the three dots and compares the start only, for messages that end in detail from
    // the system or the parser.
    if (c.failure.size() > 3 && c.failure.substr(c.failure.size() - 3) == "...") {
      EXPECT_EQ(failure.rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_FALSE(fs::exists(args_.database)) << c.failure;
    EXPECT_FALSE(fs::exists(args_.data_dir)) << c.failure;
  }
  // With no save left the failure changes: there is nothing to choose from, so no file is named as
  // unstable.
  fs::remove_all(args_.userdata_dir);
  EXPECT_EQ(failure_of([&] { pass(); }), "FileNotFoundError: No run_save.json was found");
}

TEST_F(ObserveTest, AnUnstableSaveFailsTheStableRead) {
  sim().start_showdown();
  // Keeps rewriting the save from the background while the read is going on.
  game_sim::UnstableFileWriter writer(sim().save_path(), sim().last_save());
  // Each pause of the read lasts until the writer has finished a whole write,
  // however the machine schedules it: no two reads of an attempt may agree.
  const StableReadWait until_rewritten = [&](std::chrono::duration<double>) {
    // Two more and not one, because a write may already be under way when the pause begins. From
    // 10 finished writes it waits for 12: the 11th may have started before the pause, but the 12th
    // starts and ends within it.
    const std::size_t target = writer.writes() + 2;
    while (writer.writes() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Calls observe directly because pass() would use the wait that returns at once.
  std::string failure = failure_of([&] { observe(args_, until_rewritten); });
  // Stops the writer before the checks, so nothing changes the files any more.
  writer.stop();
  EXPECT_EQ(failure.rfind("RuntimeError: Could not read a stable run_save.json: ", 0), 0u)
      << failure;
  EXPECT_FALSE(fs::exists(args_.database));
}

TEST_F(ObserveTest, AFailureAfterTheShowdownIsFoundUndoesThePassButKeepsEvidence) {
  sim().start_showdown();
  sim().begin_day();
  // This pass succeeds and leaves one snapshot and one health row, the counts that must still hold
  // after each failure below.
  pass();

  // A post-battle pair whose backup names an opponent that is not an object:
  // the day has no job, and the inputs cannot be recovered from the backup.
  sim().pre_battle();
  // Only the opponent is spoiled. The pair still passes the checks made before the journal is
  // opened, so the failure comes later, in the middle of the pass.
  Json backup = sim().last_save();
  backup.set("pending_battle_opponent", "rival");
  sim().post_battle(BattleResult::Victory);
  sim().write_pair(sim().last_save(), backup);
  EXPECT_EQ(failure_of([&] { pass(); }), "ValueError: Pre-battle source has no opponent");

  // The snapshot, its events and health row are gone; the Showdown row and the
  // latest-player evidence written before the failure stay.
  Database db = journal();
  // The one row left is from the first pass; the failed pass added its own and took it back.
  EXPECT_EQ(count(db, "snapshots"), 1);
  EXPECT_EQ(count(db, "health_events"), 1);
  EXPECT_TRUE(events(db, "round_result").empty());
  EXPECT_EQ(count(db, "showdowns"), 1);
  // The file carries the sequence of the save that failed. Evidence files are not part of the
  // database transaction, so undoing the pass does not restore the earlier content.
  Json latest = load_json_file(evidence() / "day-1-latest-player.json");
  EXPECT_EQ(latest.get("sourceSaveSeq").as_int64(), sim().state().save_seq);

  // A corrupt slate evidence file fails a pre-battle pass the same way.
  test::write_text(evidence() / "prefetched-slate.json", "{broken");
  sim().begin_day();
  sim().pre_battle();
  std::string failure = failure_of([&] { pass(); });
  // Only the kind is compared, as the rest of the message is the parser's own detail.
  EXPECT_EQ(failure.rfind("JSONDecodeError: ", 0), 0u) << failure;
  EXPECT_EQ(count(db, "snapshots"), 1);
  // The failure comes before a job for the new day is kept, so no replay can start from a day
  // whose pass was undone.
  EXPECT_TRUE(jobs(db).empty());
}

TEST_F(ObserveTest, MismatchedLiveOpponentIsRecordedAsSuch) {
  game_sim::ShowdownScript script;
  script.days = 2;
  // Day 1 meets the announced opponent and day 2 another one, so both outcomes are checked in the
  // same run.
  script.mismatch_days = {2};
  std::vector<Json> results;
  sim().set_step_hook([&](const game_sim::Step& step) {
    if (step.observable) results.push_back(pass());
  });
  game_sim::play_showdown(sim(), script);
  Database db = journal();
  auto mismatches = events(db, "opponent_prefetch_mismatch");
  // One mismatch event, on day 2 only. The evidence of each day must tell the same story as the
  // events, with day 1 still confirmed.
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].day, 2);
  EXPECT_EQ(
      load_json_file(evidence() / "day-2-prebattle.json").get("opponentProvenance").as_string(),
      "mismatch");
  EXPECT_EQ(
      load_json_file(evidence() / "day-1-prebattle.json").get("opponentProvenance").as_string(),
      "confirmed-by-live-opponent");
}

}  // namespace
}  // namespace dl
