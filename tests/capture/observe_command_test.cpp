// The `observe` command through the built executable: the game build checks
// before the pass, the printed result, and failures on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/capture/capture_fixtures.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace capture_test;

// Drops trailing newlines, then returns what follows the last remaining one: "a\nb\n\n" gives "b".
// Text without a newline comes back whole, and empty text stays empty. Lines printed before the
// failure are thereby ignored.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Runs the command as a separate process, so a test sees only its exit status, its two output
// streams and the files it leaves. Each test has its own scratch folder with data, userdata and
// game folders below it.
class ObserveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a build without the executable
    // reports skipped tests and not failed ones.
    if (!fs::exists(test::bin_dir() / "duskledger-recorder")) {
      GTEST_SKIP() << "duskledger-recorder is not built";
    }
    // Gives the build checks files they accept. Tests that need a refusal damage or remove them
    // afterwards.
    test::write_stand_in_game(game_);
  }
  std::vector<std::string> observe_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"observe",        "--data-dir",       data_.string(),
                                     "--userdata-dir", userdata_.string(), "--game-dir",
                                     game_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Counts 0 both when the journal file does not exist and when it has no snapshots table, so a
  // run that ended early can be checked without an error from the query.
  std::int64_t snapshots() {
    if (!fs::exists(data_ / "recorder.sqlite3")) return 0;
    Database db = open_plain_connection(data_ / "recorder.sqlite3");
    if (table_columns(db, "snapshots").empty()) return 0;
    return count(db, "snapshots");
  }

  // Must stay first: members are initialized in the order of declaration, and the three paths
  // below are built from it.
  test::ScratchDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path userdata_ = dir_ / "userdata";
  fs::path game_ = dir_ / "game";
};

TEST_F(ObserveCommand, PrintsTheObservationResultIndented) {
  game_sim::GameSim sim({.userdata_dir = userdata_, .seed = 5});
  sim.start_showdown();
  sim.begin_day();
  sim.pre_battle();
  test::ProgramResult run = test::run_worker(observe_args());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Json result = parse_json(run.out);
  // Printing the parsed result again must give the same text plus one newline, so standard output
  // can hold nothing besides the JSON.
  EXPECT_EQ(run.out, indented_json(result) + "\n");
  EXPECT_EQ(result.get("stage").as_string(), "pre-battle-ready");
  EXPECT_EQ(result.get("replayStatus").as_string(), "waiting-for-post-battle");
  EXPECT_EQ(result.get("database").as_string(), (data_ / "recorder.sqlite3").string());
  EXPECT_EQ(snapshots(), 1);

  // A second process over the same save still succeeds. It can know of the earlier snapshot only
  // through the journal, and the count stays at 1.
  run = test::run_worker(observe_args());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(parse_json(run.out).get("snapshotInserted").as_bool());
  EXPECT_EQ(snapshots(), 1);
}

TEST_F(ObserveCommand, RefusesAnUnsupportedBuildBeforeLookingAtTheGame) {
  fs::remove_all(game_);  // hashing would fail differently
  test::ProgramResult run = test::run_worker(observe_args({"--steam-build", "1"}));
  EXPECT_EQ(run.exit_status, 1);
  // The whole of standard error is compared here, not just its last line: this refusal has no
  // error kind in front and nothing printed above it.
  EXPECT_EQ(run.err, "Steam build 1 is not supported by DuskLedger Recorder " +
                         test::shipped_config().recorder_version + "\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObserveCommand, GameFileFailuresEndTheCommandBeforeThePass) {
  // A valid save is in place, so only the game files can be what stops the command.
  game_sim::GameSim sim({.userdata_dir = userdata_, .seed = 5});
  sim.start_showdown();
  test::write_text(game_ / "quorvel_showdown.exe", "patched\n");
  test::ProgramResult run = test::run_worker(observe_args());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_line(run.err), "RuntimeError: Unsupported or changed game executable");

  // Puts the executable back, since it is checked first and would otherwise hide the changed pack.
  test::write_stand_in_game(game_);
  test::write_text(game_ / "quorvel_showdown.pck", "patched\n");
  run = test::run_worker(observe_args());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_line(run.err), "RuntimeError: Unsupported or changed game pack");

  fs::remove(game_ / "quorvel_showdown.pck");
  run = test::run_worker(observe_args());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_line(run.err), "FileNotFoundError: The original game EXE/PCK were not found");
  EXPECT_EQ(snapshots(), 0);
}

TEST_F(ObserveCommand, PassFailuresEndWithTheirKindAndMessage) {
  // Nothing has written a save yet, but the game files are good, so the command gets past the
  // build checks and fails in the pass.
  test::ProgramResult run = test::run_worker(observe_args());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_line(run.err), "FileNotFoundError: No run_save.json was found");

  game_sim::GameSim sim({.userdata_dir = userdata_, .seed = 5});
  sim.start_showdown();
  sim.write_malformed_pair(game_sim::Malformation::DifferentRuns);
  run = test::run_worker(observe_args());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_line(run.err),
            "ValueError: Current and backup saves refer to different Showdowns");
  EXPECT_EQ(snapshots(), 0);
}

}  // namespace
}  // namespace dl
