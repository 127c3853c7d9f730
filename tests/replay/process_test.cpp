// process_ready: picking a job, the two runs, storing the recap, the failure
// path and the jobs that are passed over.
#include <gtest/gtest.h>

#include <fstream>

#include "capture/terminal.h"
#include "common/time.h"
#include "platform/platform.h"
#include "tests/replay/replay_fixtures.h"

namespace dl::replay_test {
namespace {

using game_sim::RunOutcome;

// The complete result of a worker that takes no job. Tests compare the whole object, so an
// unexpected extra member fails them too.
Json idle() { return Json::object({{"status", "idle"}, {"processed", 0}}); }

// Counts UTF-8 code points by leaving out continuation bytes, the ones of the form 10xxxxxx. In C3
// A9 the first byte counts, while A9 & C0 gives 80 and adds nothing, so the pair is 1. The length
// limits checked below are in characters, whereas size() gives bytes.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(ReplayFixture, IdleWhenNoJobIsEligibleAndNothingChanges) {
  // An empty journal.
  EXPECT_EQ(process_ready(options()), idle());

  // A job still waiting for its battle's end, and a failed one without --retry-failed.
  start();
  // Day 1 is seen through to its end, which makes its job ready. Day 2 stops after the pre-battle
  // pass, so its job exists but still waits for the battle's end.
  play_day();
  sim->begin_day();
  pass();
  sim->pre_battle();
  pass();
  // The failed state is written straight into the row, so no runner has to fail first.
  set_job(1, "status = 'failed', attempts = 1, last_error = 'RuntimeError: earlier'", {});
  // A snapshot of every column, so that even a changed timestamp on a job that was passed over
  // would show.
  const auto before = job_rows();
  EXPECT_EQ(job(2).text("status"), "waiting-for-post-battle");
  EXPECT_EQ(process_ready(options()), idle());
  EXPECT_EQ(job_rows(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code LIKE 'replay-%'"), 0);
}

// Follows one job from the two output files into its summary, event and health rows. They all have
// to carry the same digest, which the test computes itself from the first file.
TEST_F(ReplayFixture, ReadyJobIsReplayedTwiceAndStoredWithItsEvents) {
  start();
  play_day(BattleResult::Victory);
  const ShowdownRow row = showdown();
  const std::string evidence = job(1).text("evidence_path");

  const Json result = process_ready(options());

  const Json first = load_json_file(replay_file(1, 1));
  const Json second = load_json_file(replay_file(1, 2));
  // Observation times are removed before hashing, because two runs of the same battle happen at
  // different moments and would otherwise never be sure to match.
  const std::string digest = canonical_digest(without_observation_time(first));
  EXPECT_EQ(digest, recap_digest(second));
  // Compared as indented text, so that a mismatch is printed as a line-by-line difference.
  EXPECT_EQ(indented_json(result),
            indented_json(Json::object({{"status", "complete"},
                                        {"processed", 1},
                                        {"showdownId", row.archive_showdown_id},
                                        {"day", 1},
                                        {"recapSha256", digest},
                                        {"deterministicReplays", 2}})));
  // The runner read the recorder's own evidence file.
  EXPECT_EQ(first.get("inputSha256"), Json(job(1).text("input_sha256")));

  const Row done = job(1);
  EXPECT_EQ(done.text("status"), "complete");
  // The two runs belong to one attempt, so the counter moves from 0 to 1 and not to 2.
  EXPECT_EQ(done.integer("attempts"), 1);
  EXPECT_TRUE(done.is_null("last_error"));
  EXPECT_EQ(done.text("evidence_path"), evidence);

  Database d = db();
  const auto summary = d.query_one("SELECT * FROM battle_summaries WHERE day = 1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text("recap_sha256"), digest);
  // The stored payload is the first recap, observation times included.
  EXPECT_EQ(summary->text("payload_json"), canonical_json(first));
  EXPECT_TRUE(summary->text("payload_json").find("observedAt") != std::string::npos);

  const auto event = d.query_one("SELECT * FROM events WHERE event_type = 'battle_summary'");
  ASSERT_TRUE(event);
  // The key is made of showdown, day and digest, so a different recap for the same day would have
  // a different key.
  EXPECT_EQ(event->text("event_key"), row.archive_showdown_id + ":battle-summary:1:" + digest);
  EXPECT_EQ(event->integer("day"), 1);
  EXPECT_EQ(event->text("source_kind"), "replayed");
  EXPECT_EQ(event->text("confidence"), "high");
  EXPECT_EQ(parse_json(event->text("payload_json")),
            Json::object({{"recapSha256", digest}, {"deterministicReplays", 2}}));

  const auto health = d.query_one("SELECT * FROM health_events WHERE code = 'replay-ok'");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->text("severity"), "info");
  EXPECT_EQ(health->text("detail"), "day=1;sha=" + digest);

  // The job is done: the next worker finds nothing.
  EXPECT_EQ(process_ready(options()), idle());
}

// Creation time decides the order, not the row or the day: day 2 is given 12:00:01 and day 1
// 12:00:02, so day 2 is taken first.
TEST_F(ReplayFixture, OldestJobByCreationTimeGoesFirst) {
  start();
  play_day();
  play_day();
  // The later row is the older job.
  set_job(1, "created_at = ?", {std::string("2026-03-01T12:00:02Z")});
  set_job(2, "created_at = ?", {std::string("2026-03-01T12:00:01Z")});

  EXPECT_EQ(process_ready(options()).get("day"), Json(2));
  // One call handles one job. Day 1 has to be untouched after the first call, and it takes a
  // second call to replay it and a third to report idle.
  EXPECT_EQ(job(1).text("status"), "ready");
  EXPECT_EQ(process_ready(options()).get("day"), Json(1));
  EXPECT_EQ(process_ready(options()), idle());
}

// The same failed row is offered twice: without the option the worker is idle and the row stays
// failed, with it the job runs to completion.
TEST_F(ReplayFixture, FailedJobIsRetriedOnlyWithRetryFailed) {
  start();
  play_day();
  set_job(1, "status = 'failed', attempts = 1, last_error = 'RuntimeError: earlier'", {});

  EXPECT_EQ(process_ready(options(/*retry_failed=*/false)), idle());
  EXPECT_EQ(job(1).text("status"), "failed");

  EXPECT_EQ(process_ready(options(/*retry_failed=*/true)).get("status"), Json("complete"));
  const Row done = job(1);
  EXPECT_EQ(done.text("status"), "complete");
  // The earlier attempt still counts, so 1 becomes 2, while the old error text is cleared by the
  // success.
  EXPECT_EQ(done.integer("attempts"), 2);
  EXPECT_TRUE(done.is_null("last_error"));
}

TEST_F(ReplayFixture, RunnerExitStatusFailsTheJobWithTheOutputTailCut) {
  start();
  play_day();
  // The switches are environment variables of this process, meant for the runner it starts. They
  // are unset when the test's scope ends, so later tests are not affected.
  EnvSwitch status("DL_STAND_IN_RUNNER_EXIT_STATUS", "3");
  // More output than the 4000 characters kept in last_error, so that the cutting really takes
  // place.
  EnvSwitch chars("DL_STAND_IN_RUNNER_OUTPUT_CHARS", "9000");

  const std::string failure = failure_of([&] { process_ready(options()); });
  // rfind with position 0 can only match at the very start, which makes it a "starts with" check.
  EXPECT_EQ(failure.rfind("RuntimeError: Replay failed with exit code 3: ", 0), 0u) << failure;
  // The message carries the end of the output, not its beginning.
  EXPECT_NE(failure.find("fatal: stand-in failure requested, exit status 3"), std::string::npos);
  // The first log line is gone, so the runner's output lost its beginning and kept its end, where
  // the fatal line stands.
  EXPECT_EQ(failure.find("log line 1:"), std::string::npos);

  const Row failed = job(1);
  EXPECT_EQ(failed.text("status"), "failed");
  EXPECT_EQ(failed.integer("attempts"), 1);
  const std::string last_error = *failed.optional_text("last_error");
  EXPECT_EQ(last_error.rfind("RuntimeError: Replay failed with exit code 3: ", 0), 0u);
  // Storing the message cuts it a second time, now from the other side: the "RuntimeError" start
  // survives and the text stops at exactly 4000 characters.
  EXPECT_EQ(code_points(last_error), 4000u);
  EXPECT_EQ(last_error, cut_text(failure, 4000));
  EXPECT_LT(code_points(last_error), last_error.size());  // multi-byte characters counted once

  Database d = db();
  const auto health = d.query_one("SELECT * FROM health_events WHERE code = 'replay-failed'");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->text("severity"), "error");
  EXPECT_EQ(health->text("detail").rfind("day=1;RuntimeError:", 0), 0u);
  // The health detail has its own, shorter limit of 1000 characters, and the "day=1;" in front
  // counts towards it.
  EXPECT_EQ(code_points(health->text("detail")), 1000u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM battle_summaries"), 0);
}

// A runner that cannot write its recaps on a full disk: the job waits for room
// instead of failing for good, so the watch loop replays it once room is back.
TEST_F(ReplayFixture, AFailureWithoutRoomOnTheDiskLeavesTheJobReadyForTheNextWorker) {
  start();
  play_day();
  ReplayOptions full = options();
  // Reports one byte less than the required room for any path, so the worker sees a full disk
  // without the test having to fill one.
  full.free_space = [](const std::filesystem::path&) { return REPLAY_ROOM_BYTES - 1; };
  {
    // The runner fails because of this switch, as in the test above. Only the reported free space
    // differs, and that alone turns the outcome from "failed" into "ready". The block ends the
    // switch before the next worker runs.
    EnvSwitch status("DL_STAND_IN_RUNNER_EXIT_STATUS", "3");
    const std::string failure = failure_of([&] { process_ready(full); });
    EXPECT_EQ(failure.rfind("RuntimeError: Replay failed with exit code 3: ", 0), 0u) << failure;
    const Row waiting = job(1);
    EXPECT_EQ(waiting.text("status"), "ready");
    // The job goes back to "ready", but the failure is not hidden: the error text stays on the row
    // and a health event is written.
    EXPECT_EQ(waiting.optional_text("last_error"), cut_text(failure, LAST_ERROR_CHARS));
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code = 'replay-failed'"), 1);
  }
  // Room again: the next worker, without --retry-failed, replays it.
  EXPECT_EQ(process_ready(options()).get("status"), Json("complete"));
  // The attempt that found no room counts as well, so the successful one is number 2.
  EXPECT_EQ(job(1).integer("attempts"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM battle_summaries"), 1);
}

TEST_F(ReplayFixture, RunnerOverItsTimeLimitIsEndedAndTheJobFails) {
  start();
  play_day();
  const fs::path pid_file = dir / "runner.pid";
  // Far longer than the limit set below, so the runner cannot finish by itself before it is ended.
  EnvSwitch sleep("DL_STAND_IN_RUNNER_SLEEP_SECONDS", "60");
  EnvSwitch pid("DL_STAND_IN_RUNNER_PID_FILE", pid_file.string());
  ReplayOptions o = options();
  // The worker waits for the timeout plus the margin: 0.2 s + 300 ms = 0.5 s, the figure expected
  // in the failure text.
  o.replay_timeout = 0.2;
  o.time_margin = std::chrono::milliseconds(300);

  const std::string failure = failure_of([&] { process_ready(o); });
  EXPECT_EQ(failure.rfind("TimeoutExpired: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("timed out after 0.5 seconds"), std::string::npos) << failure;

  const Row failed = job(1);
  EXPECT_EQ(failed.text("status"), "failed");
  EXPECT_EQ(failed.optional_text("last_error"), failure);
  // The runner is gone, not left sleeping.
  const auto runner_pid = std::stoll(test::read_text(pid_file));
  // The process id comes from the file named by the switch above. Ending the wait is not enough;
  // the process itself has to be gone when process_ready returns.
  EXPECT_FALSE(platform::process_is_running(runner_pid));
  // The first run's timeout ends the attempt, so there must be no output from a second run.
  EXPECT_FALSE(fs::exists(replay_file(1, 2)));
}

// Each case lets the runner finish but spoils what it leaves behind: recaps that differ, no recap,
// or one that is not JSON. All of them have to fail the job and store no summary or event.
TEST_F(ReplayFixture, BadRunsFailTheJob) {
  struct Case {
    const char* name;
    const char* value;
    // Only the start of the message is compared, so the rest of its wording stays open.
    const char* failure_start;
  };
  const Case cases[] = {
      {"DL_STAND_IN_RUNNER_VARY_SECOND_RUN", "1",
       "RuntimeError: Deterministic replay mismatch between showdown 1 and showdown 2"},
      {"DL_STAND_IN_RUNNER_BROKEN_OUTPUT", "missing", "FileNotFoundError: "},
      {"DL_STAND_IN_RUNNER_BROKEN_OUTPUT", "not-json", "JSONDecodeError: "},
  };
  start();
  play_day();
  // A recap left by an earlier attempt must not stand in for a run that wrote none.
  fs::create_directories(replay_file(1, 1).parent_path());
  // Both leftovers are valid and identical. If a worker read them back, they would look like two
  // matching runs and the job would complete.
  test::write_text(replay_file(1, 1), "{\"winnerTeamId\": 0}");
  test::write_text(replay_file(1, 2), "{\"winnerTeamId\": 0}");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // The previous case left the job failed, and a worker without retry_failed would pass over it.
    // The attempts are deliberately not reset, see the total below.
    set_job(1, "status = 'ready'", {});
    // Lives for one turn of the loop, so a case never runs with the switch of the one before it.
    EnvSwitch env(c.name, c.value);
    const std::string failure = failure_of([&] { process_ready(options()); });
    EXPECT_EQ(failure.rfind(c.failure_start, 0), 0u) << failure;
    EXPECT_EQ(job(1).text("status"), "failed");
    EXPECT_EQ(job(1).optional_text("last_error"), failure);
  }
  // One attempt per case, three cases, all on the same row.
  EXPECT_EQ(job(1).integer("attempts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM battle_summaries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE event_type = 'battle_summary'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code = 'replay-failed'"), 3);
}

TEST_F(ReplayFixture, FailureToPrepareTheReplayFolderFailsTheJobInsteadOfLeavingItRunning) {
  start();
  play_day();
  // A plain file under the name of the replay folder makes it impossible to create folders below
  // it, so the attempt breaks before any runner output exists.
  test::write_text(args.data_dir / "replays", "not a folder");
  const std::string failure = failure_of([&] { process_ready(options()); });
  // failure_of returns "no failure" when nothing was thrown. The exact text is left open, but
  // whatever it is has to end up in last_error.
  EXPECT_NE(failure, "no failure");
  EXPECT_EQ(job(1).text("status"), "failed");
  EXPECT_EQ(job(1).optional_text("last_error"), failure);
}

// Evidence that cannot be used is found before the job is claimed: the worker throws, yet the row,
// the health events and the folders stay as they were.
TEST_F(ReplayFixture, EvidenceOutsideTheDataDirectoryOrMissingLeavesTheJobAsItIs) {
  start();
  play_day();
  const fs::path evidence = job(1).text("evidence_path");
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  // A true copy of the evidence, so that only its place can be the reason for refusing it, not its
  // content.
  fs::copy_file(evidence, outside / "day-1-prebattle.json");
  // The path through this link begins inside the data directory but resolves to a place outside
  // it. The file link below does the same for a single file.
  fs::create_directory_symlink(outside, args.data_dir / "evidence" / "linked");
  fs::create_symlink(outside / "day-1-prebattle.json",
                     args.data_dir / "evidence" / "file-link.json");
  // "data-copy" begins with the same letters as "data", so comparing paths as plain strings would
  // wrongly accept it.
  const fs::path sibling = dir / "data-copy";
  fs::create_directories(sibling);
  fs::copy_file(evidence, sibling / "day-1-prebattle.json");

  const std::string escapes =
      "ValueError: Replay evidence path escapes the Recorder data directory";
  const std::string missing = "FileNotFoundError: Recorded replay evidence is missing";
  struct Case {
    fs::path path;
    std::string failure;
  };
  // The first five paths lead out of the data directory: directly, through a folder link, through
  // a file link, through ".." and into the sibling. The last two stay inside but name no regular
  // file, which gives the other message.
  const Case cases[] = {
      {outside / "day-1-prebattle.json", escapes},
      {args.data_dir / "evidence" / "linked" / "day-1-prebattle.json", escapes},
      {args.data_dir / "evidence" / "file-link.json", escapes},
      {args.data_dir / ".." / "elsewhere" / "day-1-prebattle.json", escapes},
      {sibling / "day-1-prebattle.json", escapes},  // a name that merely begins alike
      {evidence.parent_path() / "day-9-prebattle.json", missing},
      {evidence.parent_path(), missing},  // a folder, not a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    set_job(1, "evidence_path = ?", {c.path.string()});
    // Taken after the path was changed, so the new path is part of the expected state. As the job
    // stays ready, the next case needs no reset.
    const auto before = job_rows();
    EXPECT_EQ(failure_of([&] { process_ready(options()); }), c.failure);
    EXPECT_EQ(job_rows(), before);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code LIKE 'replay-%'"), 0);
  // The evidence check comes before any output folder is made.
  EXPECT_FALSE(fs::exists(args.data_dir / "replays"));
}

TEST_F(ReplayFixture, JobWithUnusableEvidenceDoesNotHoldUpTheJobsBehindIt) {
  start();
  play_day();
  play_day();
  const fs::path evidence = job(1).text("evidence_path");
  const fs::path moved = dir / "moved.json";
  // Moved away rather than deleted, so that the same file can be put back at the end of the test.
  fs::rename(evidence, moved);
  const auto day1_before = job(1);

  // True because of day 2 alone; one usable job is enough.
  EXPECT_TRUE(has_processable_ready_job(args.database, args.data_dir));
  EXPECT_EQ(process_ready(options()).get("day"), Json(2));
  // Day 1 is still "ready" here but does not count as work. A loop that asks this before starting
  // a worker will not start one that can only fail.
  EXPECT_FALSE(has_processable_ready_job(args.database, args.data_dir));
  EXPECT_EQ(job(1).text("status"), "ready");
  // Being passed over costs day 1 nothing: no attempt is counted and the row's update time stays
  // the same.
  EXPECT_EQ(job(1).integer("attempts"), day1_before.integer("attempts"));
  EXPECT_EQ(job(1).text("updated_at"), day1_before.text("updated_at"));
  // Only unusable jobs left: the worker fails with the oldest one's failure.
  EXPECT_EQ(failure_of([&] { process_ready(options()); }),
            "FileNotFoundError: Recorded replay evidence is missing");
  // Once its evidence is back, it is replayed like any other.
  fs::rename(moved, evidence);
  EXPECT_TRUE(has_processable_ready_job(args.database, args.data_dir));
  EXPECT_EQ(process_ready(options()).get("day"), Json(1));
}

TEST_F(ReplayFixture, JobLeftRunningIsTakenAgainOnceNoWorkerHoldsItsLock) {
  start();
  play_day();
  // The lock file is named after the job's row id, not after its day.
  const std::int64_t job_id = job(1).integer("id");
  // The state a worker leaves behind when it dies in the middle of its first attempt.
  set_job(1, "status = 'running', attempts = 1", {});
  // The test takes the lock before any worker has run, so it has to make the lock folder itself.
  fs::create_directories(replay_job_lock_path(args.data_dir, job_id).parent_path());
  {
    // A live worker holds the job: nobody else takes it, with or without --retry-failed.
    platform::FileLock worker =
        platform::try_lock_file(replay_job_lock_path(args.data_dir, job_id));
    // Without the lock the checks below would pass or fail for the wrong reason, so the test stops
    // here if it was not obtained.
    ASSERT_TRUE(worker);
    EXPECT_FALSE(has_processable_ready_job(args.database, args.data_dir));
    EXPECT_EQ(process_ready(options(false)), idle());
    EXPECT_EQ(process_ready(options(true)), idle());
    EXPECT_EQ(job(1).text("status"), "running");
    // Calls that find the lock held must not count as attempts.
    EXPECT_EQ(job(1).integer("attempts"), 1);
  }
  // Its worker is gone: the job counts as work for the watch loop and any worker replays it.
  EXPECT_TRUE(has_processable_ready_job(args.database, args.data_dir));
  // The lock went out of scope with the block above. No retry_failed is needed, because the row
  // says "running", not "failed"; the free lock is what shows that the job was abandoned.
  EXPECT_EQ(process_ready(options(false)).get("status"), Json("complete"));
  EXPECT_EQ(job(1).text("status"), "complete");
  // The dead worker's attempt plus this one.
  EXPECT_EQ(job(1).integer("attempts"), 2);
  EXPECT_FALSE(has_processable_ready_job(args.database, args.data_dir));
}

// The lock rule above would let a job that kills its workers be taken again without end. The
// attempt counter limits that.
TEST_F(ReplayFixture, JobWhoseWorkersKeepDyingFailsInsteadOfRestartingForEver) {
  start();
  play_day();
  play_day();
  // The counter already stands at the limit, so the next worker gives the job up instead of
  // running it again.
  set_job(1, "status = 'running', attempts = ?", {MAX_ORPHANED_ATTEMPTS});
  // Day 1 is set aside as failed; day 2 behind it is replayed.
  EXPECT_EQ(process_ready(options()).get("day"), Json(2));
  EXPECT_EQ(job(1).text("status"), "failed");
  // Giving up is not an attempt, so the counter stays at the limit.
  EXPECT_EQ(job(1).integer("attempts"), MAX_ORPHANED_ATTEMPTS);
  // The message spells out the number 10. Changing MAX_ORPHANED_ATTEMPTS means changing this text
  // and the one in the query below.
  EXPECT_EQ(job(1).text("last_error"),
            "RuntimeError: Replay worker ended without recording a result 10 times");
  EXPECT_EQ(count("SELECT COUNT(*) FROM health_events WHERE code = 'replay-failed' AND detail = "
                  "'day=1;RuntimeError: Replay worker ended without recording a result 10 times'"),
            1);
  // Like any failed job, a hand-run with --retry-failed takes it again.
  EXPECT_EQ(process_ready(options(true)).get("day"), Json(1));
}

TEST_F(ReplayFixture, JobWaitingForAMissedPostBattleSaveIsReadyOnceTheShowdownEnded) {
  start();
  play_day();
  // Day 2 is watched only up to its pre-battle save, so its job starts out waiting.
  sim->begin_day();
  pass();
  sim->pre_battle();
  pass();
  // The post-battle save comes and goes while nobody watches; then the run ends.
  sim->post_battle(BattleResult::Defeat);
  sim->end_run(RunOutcome::Lost);
  // No pass ran after the battle, so the recorder does not know yet that it is over.
  EXPECT_EQ(job(2).text("status"), "waiting-for-post-battle");
  const Json closed = observe_terminal(terminal());
  ASSERT_EQ(closed.get("day"), Json(2));
  // Neither day has been replayed at this point, so both lack a summary, although only day 2
  // missed a save.
  EXPECT_EQ(closed.get("missingSummaryDays"), Json(JsonArray{Json(1), Json(2)}));
  EXPECT_EQ(job(2).text("status"), "ready");

  EXPECT_EQ(process_ready(options()).get("day"), Json(1));
  EXPECT_EQ(process_ready(options()).get("day"), Json(2));
  Database d = db();
  const Json ended =
      parse_json(d.query_one("SELECT payload_json FROM events WHERE event_type = 'showdown_ended'")
                     ->text("payload_json"));
  // The event written at the end of the run is read after both replays: it has to say "complete"
  // now that no summary is missing.
  EXPECT_EQ(ended.get("captureCompleteness"), Json("complete"));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM events WHERE event_type = 'capture_completed_after_terminal'"),
      1);
}

// --- the replay's round result ---

class RoundResultTest : public ReplayFixture {
 protected:
  // Day 1 against an empty board: the replay says the player won.
  void play_won_replay_day(BattleResult game_result) {
    // The game's own result and the replay's winner are set apart here. The empty board makes the
    // replay a win for the player, while game_result is free, so a test can let the two disagree.
    start();
    sim->begin_day();
    pass();
    sim->pre_battle(empty_board_opponent());
    pass();
    sim->post_battle(game_result);
    pass();
  }
  std::vector<Row> round_results() {
    // Every round result of day 1, oldest first. The tests check the size as well, so a second row
    // added beside the first is noticed.
    Database d = db();
    return d.query(
        "SELECT * FROM events WHERE event_type = 'round_result' AND day = 1 ORDER BY id");
  }
};

TEST_F(RoundResultTest, UnknownResultIsUpgradedInPlace) {
  play_won_replay_day(BattleResult::Victory);
  auto results = round_results();
  ASSERT_EQ(results.size(), 1u);
  // Id, key and observation time are kept to show later that the row was changed in place, not
  // replaced by a new one.
  const std::int64_t id = results[0].integer("id");
  const std::string key = results[0].text("event_key");
  const std::string observed_at = results[0].text("observed_at");
  {
    Database d = db();
    // Turns the recorded victory into a result the game did not reveal, which is the only kind a
    // replay may fill in.
    d.execute(
        "UPDATE events SET confidence = 'low', payload_json = ? WHERE id = ?",
        {canonical_json(Json::object({{"result", "unknown"}, {"wins", 0}, {"lives", 3}})), id});
    // Committed before the worker starts, as the worker opens the database for itself.
    d.commit();
  }

  const Json result = process_ready(options());
  // A precondition: with any other winner the expected "victory" would say nothing about the
  // upgrade.
  ASSERT_EQ(load_json_file(replay_file(1, 1)).get("winnerTeamId"), Json(0));

  results = round_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].integer("id"), id);
  EXPECT_EQ(results[0].text("event_key"), key);
  EXPECT_EQ(results[0].text("observed_at"), observed_at);
  EXPECT_EQ(results[0].text("source_kind"), "replayed");
  EXPECT_EQ(results[0].text("confidence"), "high");
  // The payload is replaced as a whole: wins and lives of the unknown result are gone, and the
  // digest names the recap it now rests on.
  EXPECT_EQ(parse_json(results[0].text("payload_json")),
            Json::object({{"result", "victory"},
                          {"winnerTeamId", 0},
                          {"captureMethod", "deterministic-client-replay"},
                          {"recapSha256", result.get("recapSha256")}}));
}

TEST_F(RoundResultTest, KnownResultIsNeverOverridden) {
  // The game says defeat; the replay says the player won.
  play_won_replay_day(BattleResult::Defeat);
  const auto before = round_results();
  ASSERT_EQ(before.size(), 1u);
  // Makes sure the game's result really contradicts the replay, as two equal results would prove
  // nothing.
  ASSERT_EQ(parse_json(before[0].text("payload_json")).get("result"), Json("defeat"));

  process_ready(options());
  ASSERT_EQ(load_json_file(replay_file(1, 1)).get("winnerTeamId"), Json(0));
  const auto after = round_results();
  ASSERT_EQ(after.size(), 1u);
  // Payload and source both stay, so the row still counts as the game's own word.
  EXPECT_EQ(after[0].text("payload_json"), before[0].text("payload_json"));
  EXPECT_EQ(after[0].text("source_kind"), before[0].text("source_kind"));
}

// Calls the function directly on one connection. The return value says whether it wrote something:
// true for an insert or an upgrade, false when the row was left alone.
TEST_F(ReplayFixture, EnsureReplayRoundResultRecordsAndUpgrades) {
  start();
  const ShowdownRow row = showdown();
  Database d = db();
  // Any text of the right length will do, as a SHA-256 digest in hex has 64 characters. Day 5 was
  // never played, so it has no result yet.
  const std::string sha = std::string(64, 'a');
  // No result yet: a draw is recorded as unknown with low confidence.
  EXPECT_TRUE(ensure_replay_round_result(d, row.id, row.archive_showdown_id, 5, sha,
                                         parse_json(R"({"winnerTeamId": -1})")));
  auto rows = d.query("SELECT * FROM events WHERE event_type = 'round_result' AND day = 5");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("event_key"), row.archive_showdown_id + ":round-result:5:replay:" + sha);
  EXPECT_EQ(rows[0].text("confidence"), "low");
  EXPECT_EQ(parse_json(rows[0].text("payload_json")).get("result"), Json("unknown"));
  // The same recap again changes nothing; an unknown replay never upgrades.
  EXPECT_FALSE(ensure_replay_round_result(d, row.id, row.archive_showdown_id, 5, sha,
                                          parse_json(R"({"winnerTeamId": -1})")));
  // A recap without a winner counts as unknown, just like the draw before it.
  EXPECT_FALSE(
      ensure_replay_round_result(d, row.id, row.archive_showdown_id, 5, sha, parse_json(R"({})")));
  // A defeat upgrades the unknown row; a later victory no longer changes it.
  EXPECT_TRUE(ensure_replay_round_result(d, row.id, row.archive_showdown_id, 5, sha,
                                         parse_json(R"({"winnerTeamId": 1})")));
  EXPECT_FALSE(ensure_replay_round_result(d, row.id, row.archive_showdown_id, 5, sha,
                                          parse_json(R"({"winnerTeamId": 0})")));
  rows = d.query("SELECT * FROM events WHERE event_type = 'round_result' AND day = 5");
  // Still one row after five calls: -1 inserted it, -1 and {} left it, 1 made it a defeat, and 0
  // came too late.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(parse_json(rows[0].text("payload_json")).get("result"), Json("defeat"));
  EXPECT_EQ(parse_json(rows[0].text("payload_json")).get("winnerTeamId"), Json(1));
}

TEST(ReplayResult, WinnerTeamIdMapsToResult) {
  // Only the numbers 0 and 1 decide a battle. 1.0 is accepted because it equals 1, but "0" and
  // false are not taken for 0, which would turn a malformed recap into a victory.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"winnerTeamId": 0})", "victory"},
      {R"({"winnerTeamId": 1})", "defeat"},
      {R"({"winnerTeamId": 1.0})", "defeat"},
      {R"({"winnerTeamId": -1})", "unknown"},
      {R"({"winnerTeamId": 2})", "unknown"},
      {R"({"winnerTeamId": "0"})", "unknown"},
      {R"({"winnerTeamId": false})", "unknown"},
      {R"({"winnerTeamId": null})", "unknown"},
      {R"({})", "unknown"},
  };
  for (const auto& [recap, result] : cases) {
    EXPECT_EQ(replay_result(parse_json(recap)), result) << recap;
  }
}

// --- the terminal account brought up to date ---

TEST_F(ReplayFixture, ReplaysAfterTheTerminalRecordCloseTheAccount) {
  // Days 1-3 seen whole, day 4 begun but its pre-battle save never seen; the
  // slate covers day 4 and was confirmed on the live days.
  start(/*slate_days=*/4);
  play_day();
  play_day();
  // Days 1 and 2 get their summaries while the run is still going, so only days 3 and 4 are
  // missing when it ends.
  EXPECT_EQ(process_ready(options()).get("day"), Json(1));
  EXPECT_EQ(process_ready(options()).get("day"), Json(2));
  play_day();
  sim->begin_day();
  pass();
  sim->end_run(RunOutcome::Lost);
  const Json closed = observe_terminal(terminal());
  // Day 4 has no pre-battle save, so closing the run has to make its evidence and job by itself.
  ASSERT_EQ(closed.get("terminalFallbackReplayCreated"), Json(true));
  ASSERT_EQ(closed.get("missingSummaryDays"), parse_json("[3, 4]"));
  ASSERT_EQ(job(4).text("status"), "ready");

  // Opens a new connection on each call, so it sees what the last worker committed, and takes the
  // newest such event.
  auto ended = [&] {
    Database d = db();
    return parse_json(d.query_one("SELECT payload_json FROM events WHERE event_type = "
                                  "'showdown_ended' ORDER BY id DESC LIMIT 1")
                          ->text("payload_json"));
  };
  // The days that still have a gap event. The list shrinks as replays fill them in.
  auto gap_days = [&] {
    Database d = db();
    std::vector<std::int64_t> days;
    for (const Row& r :
         d.query("SELECT day FROM events WHERE event_type = 'capture_gap' ORDER BY day")) {
      days.push_back(r.integer("day"));
    }
    return days;
  };
  EXPECT_EQ(gap_days(), (std::vector<std::int64_t>{3, 4}));

  EXPECT_EQ(process_ready(options()).get("day"), Json(3));
  // Day 3's replay removes only its own gap. With day 4 open the account stays partial, and the
  // completion event must not appear yet.
  EXPECT_EQ(ended().get("captureCompleteness"), Json("partial"));
  EXPECT_EQ(ended().get("missingSummaryDays"), parse_json("[4]"));
  EXPECT_EQ(gap_days(), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM events WHERE event_type = 'capture_completed_after_terminal'"),
      0);

  EXPECT_EQ(process_ready(options()).get("day"), Json(4));
  EXPECT_EQ(ended().get("captureCompleteness"), Json("complete"));
  EXPECT_EQ(ended().get("missingSummaryDays"), parse_json("[]"));
  EXPECT_TRUE(gap_days().empty());
  Database d = db();
  const auto completed =
      d.query_one("SELECT * FROM events WHERE event_type = 'capture_completed_after_terminal'");
  ASSERT_TRUE(completed);
  // The completion event carries the day of the replay that closed the last gap.
  EXPECT_EQ(completed->integer("day"), 4);
  EXPECT_EQ(parse_json(completed->text("payload_json")).get("expectedCapturedDays"),
            parse_json("[1, 2, 3, 4]"));
  // Two summaries from before the end of the run and two from after it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM battle_summaries"), 4);
  EXPECT_EQ(process_ready(options()), idle());
}

}  // namespace
}  // namespace dl::replay_test
