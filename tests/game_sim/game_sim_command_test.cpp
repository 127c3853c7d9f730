// The game_sim command as the demo and the end-to-end tests run it.
#include <gtest/gtest.h>

#include <sstream>

#include "common/json.h"
#include "tests/support/test_support.h"

namespace {

using dl::test::json_lines;

using dl::Json;
using dl::test::ScratchDir;

// Runs the game_sim program as a separate process and checks its exit status, the JSON lines it
// prints and the files it leaves in an account folder. Tests cover the play, end and malformed
// subcommands, with a fresh scratch folder per test so that no run sees another's saves. Where end
// is tested, play has to come first without --end-run, because end works on the save that play
// leaves behind.
dl::test::ProgramResult game_sim(const std::vector<std::string>& args) {
  return dl::test::run_program(dl::test::bin_dir() / "game_sim", args);
}

TEST(GameSimCommand, PlayWritesAWholeRunAndReportsEachStep) {
  ScratchDir dir;
  const auto result =
      game_sim({"play", "--userdata-dir", dir.path().string(), "--days", "2", "--seed", "7",
                "--skip-post-battle-day", "1", "--outcome", "loss", "--end-run"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto lines = json_lines(result.out);
  ASSERT_GE(lines.size(), 8u);
  bool skipped_seen = false;
  // The last line is the closing status and not a step, so the loop stops one short of it. Writing
  // i + 1 < size rather than i < size - 1 avoids unsigned wraparound on an empty list.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].get("step").is_string());
    // The day named by --skip-post-battle-day is still reported as a step, but marked as not
    // observable. The flag set below proves that such a line was really met.
    if (lines[i].get("step") == Json("post-battle") && lines[i].get("day") == Json(1)) {
      EXPECT_EQ(lines[i].get("observable"), Json(false));
      skipped_seen = true;
    }
  }
  EXPECT_TRUE(skipped_seen);
  EXPECT_EQ(lines[lines.size() - 2].get("step"), Json("run-ended"));
  EXPECT_EQ(lines.back().get("status"), Json("ok"));

  const auto account = dir.path() / "accounts" / "player-1";
  EXPECT_FALSE(std::filesystem::exists(account / "run_save.json"));
  const Json journal = dl::load_json_file(account / "offline_journal.json");
  ASSERT_EQ(journal.get("records").size(), 1u);
  const Json& record = journal.get("records").as_array()[0];
  EXPECT_EQ(record.get("outcome"), Json("lost"));
  // The record closes at the last day played: two days give round 2, and the scripted loss gives
  // the outcome lost with no lives left.
  EXPECT_EQ(record.get("round"), Json(2));
  EXPECT_EQ(record.get("lives"), Json(0));
}

TEST(GameSimCommand, PlayIsDeterministicBySeed) {
  ScratchDir a, b;
  for (const auto* dir : {&a, &b}) {
    ASSERT_EQ(
        game_sim({"play", "--userdata-dir", dir->path().string(), "--days", "3", "--seed", "21"})
            .exit_status,
        0);
  }
  // Without --end-run the save stays on disk, so the two folders can be compared byte for byte,
  // and three days leave it at round 3.
  const auto save = std::filesystem::path("accounts") / "player-1" / "run_save.json";
  EXPECT_EQ(dl::test::read_text(a.path() / save), dl::test::read_text(b.path() / save));
  EXPECT_EQ(dl::load_json_file(a.path() / save).get("round"), Json(3));
}

TEST(GameSimCommand, EndClosesTheRunLeftByPlay) {
  ScratchDir dir;
  ASSERT_EQ(
      game_sim({"play", "--userdata-dir", dir.path().string(), "--days", "1", "--account", "alt"})
          .exit_status,
      0);
  const auto account = dir.path() / "accounts" / "alt";
  // Read before the end command runs, because that command deletes the save and its values are
  // needed for the comparison below.
  const Json last = dl::load_json_file(account / "run_save.json");
  const auto result = game_sim(
      {"end", "--userdata-dir", dir.path().string(), "--account", "alt", "--outcome", "win"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(account / "run_save.json"));
  EXPECT_FALSE(std::filesystem::exists(account / "run_save.bak.json"));
  // Copied into a value, since the loaded document is a temporary that is gone after this
  // statement.
  const Json record =
      dl::load_json_file(account / "offline_journal.json").get("records").as_array().back();
  EXPECT_EQ(record.get("run_id"), last.get("run_id"));
  EXPECT_EQ(record.get("outcome"), Json("won"));
  // Ending with --outcome win sets the outcome but adds no win: the total is the count from the
  // last save.
  EXPECT_EQ(record.get("total_wins"), last.get("wins"));
}

TEST(GameSimCommand, FailuresAndUsageErrorsHaveTheirExitStatus) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  };
  const std::string u = dir.path().string();
  // Status 1 is for a well-formed command that fails while running, here end with no save present.
  // The other rows are usage errors and give 2.
  const std::vector<Case> cases = {
      {{"end", "--userdata-dir", u}, 1, "FileNotFoundError"},
      {{"play", "--userdata-dir", u, "--outcome", "draw"}, 2, "--outcome"},
      {{"play"}, 2, "userdata-dir"},
      {{"play", "--userdata-dir", u, "--days", "x"}, 2, ""},
      {{"malformed", "--userdata-dir", u, "--kind", "nonsense"}, 2, "nonsense"},
      {{"dance"}, 2, "unknown command"},
      {{}, 2, "command"},
  };
  for (const auto& c : cases) {
    const auto result = game_sim(c.args);
    // The last case has no arguments at all, so args[0] may be read only after the empty check.
    EXPECT_EQ(result.exit_status, c.status)
        << (c.args.empty() ? "" : c.args[0]) << ": " << result.err;
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  }
}

TEST(GameSimCommand, MalformedWritesTheNamedBrokenPair) {
  ScratchDir dir;
  const auto result =
      game_sim({"malformed", "--userdata-dir", dir.path().string(), "--kind", "different-runs"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto account = dir.path() / "accounts" / "player-1";
  // Both files must load as JSON, so the pair is broken by its differing run ids and not by
  // unreadable text.
  EXPECT_NE(dl::load_json_file(account / "run_save.json").get("run_id"),
            dl::load_json_file(account / "run_save.bak.json").get("run_id"));
}

}  // namespace
