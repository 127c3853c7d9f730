/*
 * Tests the status and finalize commands by running the recorder as a process on scratch
 * directories, then reading its JSON report and the journal it leaves behind. Finalize is taken
 * through three situations: nothing to close, a terminal file without any captured Showdown, and a
 * terminal file that closes one. For the last, a simulated game writes saves and observe has to
 * capture them first, because recovery attaches to a Showdown already in the journal.
 */
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/json.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl {
namespace {

using test::run_worker;
using test::ScratchDir;

// Several levels of the path are missing, so the command has to create the parents too. The
// report's member order counts as well: the database path comes last.
TEST(StatusCommand, NewDataDirectoryGetsAnEmptyJournalAndReportsEmpty) {
  ScratchDir dir;
  const auto data = dir / "not" / "yet" / "there";
  const auto result = run_worker({"status", "--data-dir", data.string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const Json report = parse_json(result.out);
  EXPECT_EQ(report.get("status"), Json("empty"));
  EXPECT_EQ(report.get("database"), Json((data / "recorder.sqlite3").string()));
  EXPECT_EQ(test::member_names(report).back(), "database");
  EXPECT_TRUE(std::filesystem::exists(data / "recorder.sqlite3"));
}

// Runs finalize with the two directories these tests always pass; `extra` is appended for the
// tests that add a terminal file.
class FinalizeCommand : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  ScratchDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path userdata = dir / "userdata";

  test::ProgramResult finalize(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"finalize", "--data-dir", data.string(), "--userdata-dir",
                                  userdata.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_worker(args);
  }
};

// Having nothing to finalize is a normal result with status 0, not an error.
TEST_F(FinalizeCommand, WithoutTerminalJournalIsIdle) {
  const auto result = finalize();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(parse_json(result.out),
            Json::object({{"status", "idle"}, {"reason", "no-active-save-or-terminal-journal"}}));
}

TEST_F(FinalizeCommand, RecoveryWithoutAnyShowdownFailsAfterOpeningTheJournal) {
  test::write_text(dir / "terminal.json", R"({"day": 2, "outcome": "won"})");
  const auto result = finalize({"--terminal-json", (dir / "terminal.json").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.ends_with(
      "RuntimeError: No captured Showdown is available for terminal recovery\n"))
      << result.err;
  // The database file shows that the failure came after the journal was opened, not while the
  // options were checked.
  EXPECT_TRUE(std::filesystem::exists(data / "recorder.sqlite3"));
}

TEST_F(FinalizeCommand, RecoveryClosesTheMostRecentlySeenShowdownWithTheFileAsItIs) {
  game_sim::SimOptions options;
  options.userdata_dir = userdata;
  options.slate_days = 0;
  game_sim::GameSim sim(options);
  std::filesystem::create_directories(dir / "game");
  test::write_stand_in_game(dir / "game");
  const std::vector<std::string> observe{
      "observe",         "--data-dir", data.string(),          "--userdata-dir",
      userdata.string(), "--game-dir", (dir / "game").string()};
  sim.start_showdown();
  // Observe runs once after the start and again after the day begins, so the journal holds a
  // Showdown in progress when finalize is called.
  ASSERT_EQ(run_worker(observe).exit_status, 0);
  sim.begin_day();
  ASSERT_EQ(run_worker(observe).exit_status, 0);

  // The compact terminal form, with a member the recorder does not know.
  test::write_text(dir / "terminal.json", R"({"day": 1, "outcome": "lost", "note": "kept"})");
  const auto result = finalize({"--terminal-json", (dir / "terminal.json").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const Json closed = parse_json(result.out);
  EXPECT_EQ(closed.get("status"), Json("complete"));
  EXPECT_EQ(closed.get("day"), Json(1));
  EXPECT_EQ(closed.get("outcome"), Json("lost"));

  Database db = open_plain_connection(data / "recorder.sqlite3");
  const Json payload =
      parse_json(db.query_one("SELECT payload_json FROM events WHERE event_type = 'showdown_ended'")
                     ->text("payload_json"));
  EXPECT_EQ(payload.get("terminalSourceStatus"), Json("client-observed-transient-recovery"));
  // The member the recorder doesn't know must reach the event payload unchanged.
  EXPECT_EQ(payload.get("note"), Json("kept"));
  // This digest is taken over the parsed JSON in canonical form, while sourceJournalSha256 below
  // covers the file's raw bytes. Different spacing in terminal.json would change the second but
  // not the first.
  EXPECT_EQ(payload.get("terminalEvidenceSha256"),
            Json(canonical_digest(parse_json(R"({"day": 1, "outcome": "lost", "note": "kept"})"))));
  // The evidence file is found through the path in the command's own report, so that path is
  // tested too.
  const Json evidence = load_json_file(closed.get("terminalEvidence").as_string());
  EXPECT_EQ(evidence.get("sourceStatus"), Json("client-observed-transient-recovery"));
  EXPECT_EQ(evidence.get("sourceJournalSha256"),
            Json(sha256_bytes(test::read_text(dir / "terminal.json"))));
}

}  // namespace
}  // namespace dl
