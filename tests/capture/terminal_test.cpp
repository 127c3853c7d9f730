/*
 * Plays a simulated game through observe() and observe_terminal() and checks what the journal
 * holds once the run has ended. A typical test starts the simulator, makes an observation pass
 * after each save change, ends the run and closes the record from the game's terminal journal. The
 * database helpers open connections of their own, so a test has to commit its writes before a
 * helper can read them. The checks cover missing days, gap events, late completion, repeated
 * closing, refused input and the status report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "capture/save_files.h"
#include "capture/terminal.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/completeness.h"
#include "journal/journal.h"
#include "recorder/status.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl {
namespace {

using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::RunOutcome;
using game_sim::SimOptions;
using test::ScratchDir;
namespace fs = std::filesystem;

const std::string EXPECTED_GAP_REASON =
    "Required source was not durably captured before the active save pair was removed";

// A data directory, a userdata folder with a simulated game, and the command
// line a worker would have.
class TerminalTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the simulator is gone before the folder that it works
  // in.
  ScratchDir dir;
  ObserveArgs args;
  // Null until start() runs, so a test must call start() before it touches the simulator.
  std::unique_ptr<GameSim> sim;

  TerminalArgs terminal_args() const {
    return {args.userdata_dir, args.data_dir, args.database, args.meta};
  }

  // Sets paths and identity values only; no game runs yet, so a test can look at the state before
  // a showdown exists.
  void SetUp() override {
    args.meta = dl::test::journal_meta();
    args.userdata_dir = dir / "userdata";
    args.data_dir = dir / "data";
    args.database = dir / "data" / "recorder.sqlite3";
    args.steam_build = 20251201;
    args.exe_sha256 = std::string(64, 'e');
    args.pack_sha256 = std::string(64, 'p');
  }

  // Puts the simulator in the userdata folder that observe() reads and makes the first pass, which
  // records the showdown row that showdown() and add_summary() rely on. With slate_days 0 the
  // slate stays unconfirmed, and closing creates no fallback replay.
  void start(int slate_days) {
    SimOptions options;
    options.userdata_dir = args.userdata_dir;
    options.seed = 11;
    options.slate_days = slate_days;
    sim = std::make_unique<GameSim>(options);
    sim->start_showdown();
    pass();
  }

  // The callback stands where observe() would wait for a duration; doing nothing there keeps the
  // tests fast.
  Json pass() {
    return observe(args, [](std::chrono::duration<double>) {});
  }

  // Days 1..days fought and seen before and after the battle; the last day
  // begins but its pre-battle save is never seen.
  void play_until_final_day(int final_day) {
    // With final_day 4 the loop covers days 1, 2 and 3 with three passes each, and day 4 gets just
    // the one pass after begin_day. With final_day 1 the loop body is skipped.
    for (int day = 1; day < final_day; ++day) {
      sim->begin_day();
      pass();
      sim->pre_battle();
      pass();
      sim->post_battle(BattleResult::Victory);
      pass();
    }
    sim->begin_day();
    pass();
  }

  Database db() { return connect_database(args.database, dl::test::journal_meta()); }

  // Takes a row without ORDER BY, so it suits a journal with one showdown, and it needs start() to
  // have run first.
  ShowdownRow showdown() {
    Database d = db();
    return showdown_from_row(*d.query_one("SELECT * FROM showdowns"));
  }

  // Adds the bare summary row that the completeness account looks for. showdown() reads over its
  // own connection while the arguments are built, before this one starts its write.
  void add_summary(std::int64_t day) {
    Database d = db();
    d.execute(
        "INSERT INTO battle_summaries(showdown_id, day, recap_sha256, payload_json, created_at) "
        "VALUES (?, ?, ?, '{}', 't')",
        {showdown().id, day, std::string(64, 'c')});
    d.commit();
  }

  // Gives one entry per event, not per distinct day, so a duplicate event shows as a repeated day
  // and fails an exact comparison.
  std::vector<std::int64_t> event_days(const char* type) {
    Database d = db();
    std::vector<std::int64_t> days;
    for (const Row& row :
         d.query("SELECT day FROM events WHERE event_type = ? ORDER BY day", {std::string(type)})) {
      days.push_back(row.integer("day"));
    }
    return days;
  }

  // Reads the newest showdown_ended event anew on each call, so payloads before and after a
  // refresh can be compared.
  Json ended_payload() {
    Database d = db();
    return parse_json(d.query_one("SELECT payload_json FROM events WHERE event_type = "
                                  "'showdown_ended' ORDER BY id DESC LIMIT 1")
                          ->text("payload_json"));
  }

  // Finds the value by the name of the first result column, so a bare COUNT(*) needs no alias. The
  // statement runs twice, for the value and for the name, so it must be a plain read that yields a
  // row.
  std::int64_t count(const std::string& sql) {
    Database d = db();
    return d.query_one(sql)->integer(d.query_one(sql)->columns()[0]);
  }
};

// An empty list gives an empty JSON array and not null, so days({}) stands for no missing day.
Json days(std::initializer_list<int> values) {
  JsonArray out;
  for (int v : values) out.emplace_back(v);
  return Json(out);
}

// Days 1 to 3 are watched in full, day 4 only begins, and summaries exist for days 1 and 2. So day
// 4 lacks its board and days 3 and 4 lack summaries.
TEST_F(TerminalTest, PartialAccountWithoutConfirmedSlate) {
  start(/*slate_days=*/0);
  play_until_final_day(4);
  add_summary(1);
  add_summary(2);
  sim->end_run(RunOutcome::Lost);

  const Json result = observe_terminal(terminal_args());
  EXPECT_EQ(result.get("status"), Json("complete"));
  EXPECT_EQ(result.get("day"), Json(4));
  EXPECT_EQ(result.get("captureCompleteness"), Json("partial"));
  EXPECT_EQ(result.get("missingPreBattleDays"), days({4}));
  // Day 4's battle was never observed, but the terminal record itself supplies that day's defeat.
  EXPECT_EQ(result.get("missingResultDays"), days({}));
  EXPECT_EQ(result.get("missingSummaryDays"), days({3, 4}));
  EXPECT_EQ(result.get("terminalEventInserted"), Json(true));
  EXPECT_EQ(result.get("terminalFallbackReplayCreated"), Json(false));
  EXPECT_TRUE(std::filesystem::exists(result.get("terminalEvidence").as_string()));
  EXPECT_EQ(test::member_names(result),
            (std::vector<std::string>{"status", "showdownId", "day", "outcome",
                                      "captureCompleteness", "missingPreBattleDays",
                                      "missingResultDays", "missingSummaryDays", "terminalEvidence",
                                      "terminalEventInserted", "terminalFallbackReplayCreated"}));

  Database d = db();
  const auto terminal_result =
      d.query_one("SELECT * FROM events WHERE event_type = 'round_result' AND day = 4");
  ASSERT_TRUE(terminal_result);
  const Json result_payload = parse_json(terminal_result->text("payload_json"));
  EXPECT_EQ(result_payload.get("result"), Json("defeat"));
  EXPECT_EQ(result_payload.get("captureMethod"), Json("terminal-journal"));
  EXPECT_EQ(terminal_result->text("confidence"), "high");
  EXPECT_EQ(terminal_result->text("source_kind"), "observed");
  EXPECT_NE(terminal_result->text("event_key").find(":round-result:4:terminal:"),
            std::string::npos);

  // One missing part is enough for a gap event: day 3 is listed for its summary alone, day 4 for
  // board and summary.
  EXPECT_EQ(event_days("capture_gap"), (std::vector<std::int64_t>{3, 4}));
  const auto gap4 =
      d.query_one("SELECT payload_json FROM events WHERE event_type = 'capture_gap' AND day = 4");
  EXPECT_EQ(parse_json(gap4->text("payload_json")),
            Json::object({{"missingPreBattle", true},
                          {"missingResult", false},
                          {"missingSummary", true},
                          {"reason", EXPECTED_GAP_REASON}}));
  const Json payload = ended_payload();
  EXPECT_EQ(payload.get("expectedCapturedDays"), days({1, 2, 3, 4}));
  EXPECT_EQ(payload.get("terminalSourceStatus"), Json("client-observed-local"));
  EXPECT_EQ(payload.get("outcome"), result.get("outcome"));
  EXPECT_EQ(showdown().status, "complete");
  const auto health = d.query_one("SELECT * FROM health_events WHERE code = 'showdown-ended'");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->text("detail"),
            "day=4;outcome=" + result.get("outcome").as_string() + ";completeness=partial");
}

// The same play as in the partial case, but with slate_days 4. Closing can now derive the day 4
// board and queue a replay job, so only summaries are missing, and adding them one by one
// completes the account.
TEST_F(TerminalTest, ConfirmedSlateCreatesFallbackJobAndReplaysCloseTheAccount) {
  start(/*slate_days=*/4);
  play_until_final_day(4);
  add_summary(1);
  add_summary(2);
  sim->end_run(RunOutcome::Lost);

  const Json result = observe_terminal(terminal_args());
  EXPECT_EQ(result.get("terminalFallbackReplayCreated"), Json(true));
  EXPECT_EQ(result.get("missingPreBattleDays"), days({}));
  EXPECT_EQ(result.get("missingSummaryDays"), days({3, 4}));
  {
    Database d = db();
    const auto job = d.query_one("SELECT * FROM replay_jobs WHERE day = 4");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text("status"), "ready");
    EXPECT_TRUE(std::filesystem::exists(job->text("evidence_path")));
    const auto board =
        d.query_one("SELECT * FROM events WHERE event_type = 'pre_battle_board' AND day = 4");
    ASSERT_TRUE(board);
    // The derived board is marked medium, unlike the observed, high-confidence result that is
    // taken from the terminal journal.
    EXPECT_EQ(board->text("source_kind"), "derived");
    EXPECT_EQ(board->text("confidence"), "medium");
    EXPECT_EQ(parse_json(board->text("payload_json")).get("captureMethod"),
              Json("terminal-prefetch-fallback"));
  }
  EXPECT_EQ(event_days("capture_gap"), (std::vector<std::int64_t>{3, 4}));

  // A replay of day 3: its gap goes, the account stays partial.
  add_summary(3);
  {
    Database d = db();
    refresh_terminal_completeness(d, showdown().id);
    d.commit();
  }
  EXPECT_EQ(ended_payload().get("captureCompleteness"), Json("partial"));
  EXPECT_EQ(ended_payload().get("missingSummaryDays"), days({4}));
  EXPECT_EQ(event_days("capture_gap"), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(event_days("capture_completed_after_terminal").empty());

  // A replay of day 4 completes it.
  add_summary(4);
  {
    Database d = db();
    refresh_terminal_completeness(d, showdown().id);
    d.commit();
  }
  EXPECT_EQ(ended_payload().get("captureCompleteness"), Json("complete"));
  EXPECT_EQ(ended_payload().get("expectedCapturedDays"), days({1, 2, 3, 4}));
  EXPECT_TRUE(event_days("capture_gap").empty());
  EXPECT_EQ(event_days("capture_completed_after_terminal"), (std::vector<std::int64_t>{4}));

  // Refreshing again records nothing more.
  {
    Database d = db();
    refresh_terminal_completeness(d, showdown().id);
    d.commit();
  }
  EXPECT_EQ(event_days("capture_completed_after_terminal").size(), 1u);
}

// A second close may move last_seen_at forward, but it adds no event and no health entry.
// terminalEventInserted tells the caller which of the two calls did the work.
TEST_F(TerminalTest, ClosingTheSameRecordTwiceAddsNothing) {
  start(0);
  play_until_final_day(2);
  sim->end_run(RunOutcome::Won);
  const Json first = observe_terminal(terminal_args());
  const std::string first_seen = showdown().last_seen_at;
  const std::int64_t events = count("SELECT COUNT(*) FROM events");
  const Json second = observe_terminal(terminal_args());
  EXPECT_EQ(first.get("terminalEventInserted"), Json(true));
  EXPECT_EQ(second.get("terminalEventInserted"), Json(false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code = 'showdown-ended'"), 1);
  EXPECT_GE(showdown().last_seen_at, first_seen);
  EXPECT_EQ(second.get("captureCompleteness"), first.get("captureCompleteness"));
}

TEST_F(TerminalTest, TheWatchLoopsPassIsLeftOutWhileTheFileAndTheJournalStay) {
  start(0);
  play_until_final_day(2);
  sim->end_run(RunOutcome::Won);
  // The kept connection and the memo outlive the single pass, and the lambda captures both by
  // reference, so a pass can build on what earlier ones remembered.
  KeptJournal kept(args.database, args.meta);
  TerminalMemo memo;
  const auto pass_over = [&](std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    const std::vector<Json> results =
        close_ended_showdowns_remembered(terminal_args(), kept, memo, settle);
    return results.front();
  };
  const auto left_out = [](const Json& result) {
    return result.get("reason") == Json("terminal-journal-unchanged");
  };
  // This pass writes to the journal itself, yet the next one is left out: a pass's own commit does
  // not count as a change.
  EXPECT_EQ(pass_over().get("terminalEventInserted"), Json(true));
  EXPECT_TRUE(left_out(pass_over()));
  EXPECT_TRUE(left_out(pass_over()));

  // Another process's commit (a replay worker's, say) makes the next pass run.
  {
    Database other = open_plain_connection(args.database, 10000);
    add_health_event(other, "info", "replay-ok", "day=1");
    other.commit();
  }
  const Json after_commit = pass_over();
  EXPECT_FALSE(left_out(after_commit));
  EXPECT_EQ(after_commit.get("terminalEventInserted"), Json(false));
  EXPECT_TRUE(left_out(pass_over()));

  // So does a rewritten terminal journal, even with the same bytes.
  const fs::path file = *latest_offline_journal(args.userdata_dir);
  const std::string bytes = read_file_bytes(file);
  // With equal bytes the content cannot show the rewrite, so the pause puts a clear gap between
  // the file's two write times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dl::test::write_text(file, bytes);
  EXPECT_FALSE(left_out(pass_over()));
  EXPECT_TRUE(left_out(pass_over()));

  // A file that has not settled is never trusted; nor is a closed connection.
  const auto unsettled = std::chrono::hours(1);
  // The file was written moments ago, so an hour's settle time makes it unsettled. Such a pass
  // leaves nothing to rely on, which is why the next pass with a settle time of zero runs too.
  EXPECT_FALSE(left_out(pass_over(unsettled)));
  EXPECT_FALSE(left_out(pass_over(unsettled)));
  EXPECT_FALSE(left_out(pass_over()));
  kept.close();
  EXPECT_FALSE(left_out(pass_over()));
  EXPECT_TRUE(left_out(pass_over()));
}

// A draw, or no outcome at all, is stored as an unknown result with low confidence, while the
// health detail keeps the raw word: draw stays draw, and a missing outcome reads None. The
// synonyms won and victory, or lost and defeat, give the same result but also keep their own word
// there.
TEST_F(TerminalTest, OutcomeMapsToResultAndConfidence) {
  const struct {
    Json outcome;
    const char* result;
    const char* confidence;
    const char* detail_outcome;
  } cases[] = {
      {"won", "victory", "high", "won"},  {"victory", "victory", "high", "victory"},
      {"lost", "defeat", "high", "lost"}, {"defeat", "defeat", "high", "defeat"},
      {"draw", "unknown", "low", "draw"}, {Json(), "unknown", "low", "None"},
  };
  start(0);
  play_until_final_day(2);
  const ShowdownRow row = showdown();
  int variant = 0;
  for (const auto& c : cases) {
    Database d = db();
    // A fresh Showdown per case so that each gets its own terminal result.
    const ShowdownRow target =
        ensure_showdown(d, std::string(63, 'a') + std::to_string(variant++ % 10), 0, 1, "e", "p");
    Json terminal = Json::object({{"day", 1}});
    // A null case means that the member is left out, not stored as null.
    if (!c.outcome.is_null()) terminal.set("outcome", c.outcome);
    finalize_terminal_record(d, terminal_args(), target, terminal, std::string(64, '0'));
    const auto event = d.query_one(
        "SELECT * FROM events WHERE showdown_id = ? AND event_type = 'round_result'", {target.id});
    ASSERT_TRUE(event);
    EXPECT_EQ(parse_json(event->text("payload_json")).get("result"), Json(c.result));
    EXPECT_EQ(event->text("confidence"), c.confidence);
    // The entries of all cases share one code and the query has no showdown filter, so the highest
    // id picks the current case.
    const auto health = d.query_one(
        "SELECT detail FROM health_events WHERE code = 'showdown-ended' ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(health->text("detail"),
              std::string("day=1;outcome=") + c.detail_outcome + ";completeness=partial");
  }
  (void)row;
}

// Day 2's victory is already recorded when the run ends, so closing must not add another result
// for it. A duplicate would turn the list 1, 2 into 1, 2, 2.
TEST_F(TerminalTest, FinalDayWithAPostBattleResultGetsNoTerminalOne) {
  start(0);
  play_until_final_day(2);
  sim->pre_battle();
  pass();
  sim->post_battle(BattleResult::Victory);
  pass();
  sim->end_run(RunOutcome::Won);
  observe_terminal(terminal_args());
  Database d = db();
  EXPECT_FALSE(d.query_one(
      "SELECT 1 FROM events WHERE event_type = 'round_result' AND event_key LIKE '%:terminal:%'"));
  EXPECT_EQ(event_days("round_result"), (std::vector<std::int64_t>{1, 2}));
}

// The final day has to be a JSON integer of at least 1: 2.0, true and the string "3" are refused
// just like 0, -1 and a missing day.
TEST_F(TerminalTest, InvalidFinalDayWritesNothing) {
  start(0);
  const ShowdownRow row = showdown();
  for (const Json& day : {Json(0), Json(-1), Json("3"), Json(2.0), Json(true), Json()}) {
    Database d = db();
    Json terminal = Json::object({{"outcome", "won"}});
    if (!day.is_null()) terminal.set("day", day);
    try {
      finalize_terminal_record(d, terminal_args(), row, terminal, std::string(64, '0'));
      ADD_FAILURE() << canonical_json(day);
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), "ValueError: Terminal record has no valid final day");
    }
  }
  // Checked once after all six cases: the refusal comes before the evidence file is written or the
  // status changes.
  EXPECT_FALSE(
      std::filesystem::exists(evidence_dir(args.data_dir, row) / "showdown-terminal.json"));
  EXPECT_EQ(showdown().status, "capturing");
}

// The first call comes before start(), when there is neither a save nor a journal. Later the
// reason depends on the shape: records given as an object count as no records, while an empty
// array is a list without a match.
TEST_F(TerminalTest, IdleResultsAndMatchingAnOlderRecord) {
  EXPECT_EQ(observe_terminal(terminal_args()),
            Json::object({{"status", "idle"}, {"reason", "no-active-save-or-terminal-journal"}}));
  start(0);
  play_until_final_day(1);
  sim->write_terminal_journal(Json::object({{"records", Json::object()}}));
  EXPECT_EQ(observe_terminal(terminal_args()).get("reason"),
            Json("terminal-journal-has-no-records"));
  sim->write_terminal_journal(Json::object({{"records", Json::array()}}));
  EXPECT_EQ(observe_terminal(terminal_args()).get("reason"),
            Json("terminal-record-does-not-match-a-captured-showdown"));

  // The newest record belongs to a run never captured; an older one (by its
  // match_entry) to ours; malformed records are skipped.
  const std::string run_id = sim->state().run_id;
  Json ours = Json::object(
      {{"match_entry", Json::object({{"run_id", run_id}})}, {"round", 1}, {"outcome", "lost"}});
  sim->write_terminal_journal(Json::object(
      {{"records", JsonArray{ours, Json("junk"), Json::object({{"run_id", ""}}),
                             Json::object({{"run_id", "someone-else"}, {"round", 5}})}}}));
  const Json result = observe_terminal(terminal_args());
  EXPECT_EQ(result.get("status"), Json("complete"));
  EXPECT_EQ(result.get("showdownId"), Json(showdown().archive_showdown_id));
}

TEST_F(TerminalTest, StatusReportsTheLatestShowdownAndItsTerminalAccount) {
  const Json empty = status(args.database, dl::test::shipped_config());
  EXPECT_EQ(test::member_names(empty),
            (std::vector<std::string>{"status", "recorderVersion", "releaseChannel",
                                      "dataSchemaVersion", "showdownArchiveSchemaVersion",
                                      "updateManifestUrl", "supportedSteamBuilds", "database"}));
  EXPECT_EQ(empty.get("status"), Json("empty"));
  EXPECT_EQ(empty.get("database"), Json(args.database.string()));

  start(0);
  play_until_final_day(2);
  Json report = status(args.database, dl::test::shipped_config());
  EXPECT_EQ(report.get("status"), Json("capturing"));
  EXPECT_TRUE(report.get("terminal").is_null());
  EXPECT_EQ(report.get("latestDay"), Json(2));
  EXPECT_EQ(report.get("pendingReplayJobs"), Json(1));  // day 1 ready, never replayed
  {
    Database d = db();
    d.execute("UPDATE replay_jobs SET status = 'failed'");
    d.commit();
  }
  // A failed job still counts as pending, so the number stays at 1.
  EXPECT_EQ(status(args.database, dl::test::shipped_config()).get("pendingReplayJobs"), Json(1));

  sim->end_run(RunOutcome::Lost);
  observe_terminal(terminal_args());
  report = status(args.database, dl::test::shipped_config());
  EXPECT_EQ(
      test::member_names(report),
      (std::vector<std::string>{"status", "recorderVersion", "releaseChannel", "dataSchemaVersion",
                                "showdownArchiveSchemaVersion", "updateManifestUrl",
                                "supportedSteamBuilds", "showdownId", "latestDay", "lastSeenAt",
                                "latestEvent", "terminal", "latestSnapshot", "latestHealth",
                                "pendingReplayJobs", "privateSync", "counts", "database"}));
  EXPECT_EQ(report.get("status"), Json("complete"));
  const Json& terminal = report.get("terminal");
  EXPECT_EQ(terminal.get("day"), Json(2));
  EXPECT_EQ(terminal.get("captureCompleteness"), Json("partial"));
  EXPECT_EQ(terminal.get("missingSummaryDays"), days({1, 2}));
  EXPECT_TRUE(terminal.contains("wins"));
  EXPECT_EQ(report.get("latestHealth").get("code"), Json("showdown-ended"));
  EXPECT_EQ(report.get("latestEvent").get("event_type"), Json("capture_gap"));
  EXPECT_EQ(report.get("counts").get("battleSummaries"), Json(0));
  // Five passes ran before the end: one in start(), three for day 1 and one for day 2. The bound
  // leaves room for a pass that stores no snapshot.
  EXPECT_GT(report.get("counts").get("snapshots").as_int64(), 3);
  EXPECT_EQ(report.get("privateSync").get("enabled"), Json(false));
}

}  // namespace
}  // namespace dl
