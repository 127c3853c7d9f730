// The real `duskledger-recorder --worker process`, end to end.
#include <gtest/gtest.h>

#include "tests/replay/replay_fixtures.h"

namespace dl::replay_test {
namespace {

class ProcessCommand : public ReplayFixture {
 protected:
  // Builds the arguments for one `process` run. Both the isolated game folder and the native
  // library folder are dereferenced here, so they must be set before the call. Extra options go
  // last, after the value 30 of --replay-timeout.
  std::vector<std::string> command(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"process",
                                     "--data-dir",
                                     args.data_dir.string(),
                                     "--isolated-game-dir",
                                     args.isolated_game_dir->string(),
                                     "--native-lib-dir",
                                     args.native_lib_dir->string(),
                                     "--replay-timeout",
                                     "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

TEST_F(ProcessCommand, ReplaysAReadyJobAndPrintsTheResult) {
  start();
  play_day();
  const test::ProgramResult run = test::run_worker(command());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json printed = parse_json(run.out);
  EXPECT_EQ(printed.get("status"), Json("complete"));
  EXPECT_EQ(printed.get("showdownId"), Json(showdown().archive_showdown_id));
  EXPECT_EQ(printed.get("day"), Json(1));
  // The digest is read only if exactly one summary row exists. With any other count the expected
  // value is an empty string, so the query result is not dereferenced when there is no row.
  EXPECT_EQ(
      printed.get("recapSha256"),
      Json(count("SELECT COUNT(*) FROM battle_summaries") == 1
               ? db().query_one("SELECT recap_sha256 FROM battle_summaries")->text("recap_sha256")
               : std::string()));
  EXPECT_EQ(run.out.substr(0, 4), "{\n  ");  // indented output
  EXPECT_EQ(job(1).text("status"), "complete");

  // The first run completed the only job, so a second one finds nothing to do and still ends with
  // status 0.
  const test::ProgramResult again = test::run_worker(command());
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(parse_json(again.out), Json::object({{"status", "idle"}, {"processed", 0}}));
}

TEST_F(ProcessCommand, RunnerFailureEndsTheCommandWithStatusOne) {
  start();
  play_day();
  const test::ProgramResult run = test::run_worker(
      command(),
      {{"DL_STAND_IN_RUNNER_EXIT_STATUS", "3"}, {"DL_STAND_IN_RUNNER_OUTPUT_CHARS", "5000"}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("RuntimeError: Replay failed with exit code 3: "), std::string::npos);
  EXPECT_EQ(job(1).text("status"), "failed");

  // A hand-run with --retry-failed takes it again.
  const test::ProgramResult retry = test::run_worker(command({"--retry-failed"}));
  ASSERT_EQ(retry.exit_status, 0) << retry.err;
  EXPECT_EQ(job(1).text("status"), "complete");
  EXPECT_EQ(job(1).integer("attempts"), 2);
}

}  // namespace
}  // namespace dl::replay_test
