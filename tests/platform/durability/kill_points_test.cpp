// Kill points: the real worker commands are killed (SIGKILL, by strace's fault
// injection) at every write, flush, rename and journal write of one pass, and
// each time the files are either the old or the new state, never a half-written
// JSON file, and the next pass runs through. Covers the evidence files and the
// snapshot of an observation pass and the battle recaps of a replay.
#include <gtest/gtest.h>

#include <set>

#include "common/json.h"
#include "tests/replay/replay_fixtures.h"
#include "tests/support/test_support.h"

namespace dl::replay_test {
namespace {

const fs::path STRACE = "/usr/bin/strace";
// The steps of writing a file and of a journal commit.
const char* const KILL_SYSCALLS[] = {"write", "fsync", "rename", "pwrite64", "fdatasync"};
constexpr int MAX_KILL_POINTS = 400;

bool strace_works() {
  static const bool works =
      fs::exists(STRACE) &&
      test::run_program(STRACE, {"-qq", "-o", "/dev/null", "/bin/true"}).exit_status == 0;
  return works;
}

// Every JSON file (not the temporary ones) reads whole.
void expect_whole_json_files(const fs::path& data, const std::string& where) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    try {
      load_json_file(entry.path());
    } catch (const std::exception& error) {
      ADD_FAILURE() << where << ": " << entry.path() << " is not whole: " << error.what();
    }
  }
}

std::set<std::string> json_files(const fs::path& data) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      names.insert(fs::relative(entry.path(), data).string());
    }
  }
  return names;
}

class KillPoints : public ReplayFixture {
 protected:
  void SetUp() override {
    ReplayFixture::SetUp();
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (scripts/setup.sh installs it)";
    if (!fs::exists(test::bin_dir() / "duskledger-recorder"))
      GTEST_SKIP() << "duskledger-recorder is not built";
    test::write_stand_in_game(game_);
  }

  std::vector<std::string> observe_command() const {
    return {"observe",
            "--data-dir",
            args.data_dir.string(),
            "--userdata-dir",
            args.userdata_dir.string(),
            "--game-dir",
            game_.string()};
  }
  std::vector<std::string> process_command() const {
    return {"process",
            "--data-dir",
            args.data_dir.string(),
            "--isolated-game-dir",
            args.isolated_game_dir->string(),
            "--native-lib-dir",
            args.native_lib_dir->string(),
            "--replay-timeout",
            "30"};
  }

  // Runs the worker with SIGKILL at the `nth` call of `syscall`; true when it was killed.
  bool run_killed(const std::vector<std::string>& command, const std::string& syscall, int nth) {
    std::vector<std::string> strace_args = {
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=" + syscall,
        "-e",
        "inject=" + syscall + ":signal=KILL:when=" + std::to_string(nth),
        (test::bin_dir() / "duskledger-recorder").string(),
        "--worker"};
    strace_args.insert(strace_args.end(), command.begin(), command.end());
    // LeakSanitizer stops the world through ptrace, which a traced process
    // cannot do; in a sanitizer build the traced worker runs without it.
    const test::ProgramResult run =
        test::run_program(STRACE, strace_args, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    if (run.exit_status == 0) return false;
    EXPECT_EQ(run.exit_status, -1) << syscall << " #" << nth << ": " << run.err;
    return true;
  }

  void restore(const fs::path& saved) {
    fs::remove_all(args.data_dir);
    fs::copy(saved, args.data_dir, fs::copy_options::recursive);
  }

  // Kills `command` at every point in turn, starting each time from `saved`;
  // after each kill the files must be whole and `then` must run through.
  // Returns how many kill points were tried.
  int kill_everywhere(const fs::path& saved, const std::vector<std::string>& command,
                      const std::vector<std::string>& then,
                      const std::function<void(const std::string&)>& check) {
    int tried = 0;
    for (const char* syscall : KILL_SYSCALLS) {
      for (int nth = 1; nth <= MAX_KILL_POINTS; ++nth) {
        restore(saved);
        if (!run_killed(command, syscall, nth)) break;
        ++tried;
        const std::string where = std::string(syscall) + " #" + std::to_string(nth);
        expect_whole_json_files(args.data_dir, where);
        const test::ProgramResult next = test::run_worker(then);
        EXPECT_EQ(next.exit_status, 0) << where << ": the next pass failed: " << next.err;
        expect_whole_json_files(args.data_dir, where + ", after the next pass");
        check(where);
        if (HasFailure()) return tried;
      }
    }
    return tried;
  }

  fs::path game_ = dir / "game-install";
};

TEST_F(KillPoints, ObservationPassLeavesOldOrNewEvidenceAndSnapshots) {
  start();
  sim->begin_day();
  pass();
  sim->pre_battle();
  const fs::path saved = dir / "saved-data";
  fs::copy(args.data_dir, saved, fs::copy_options::recursive);

  // The state an unbroken pass reaches.
  ASSERT_EQ(test::run_worker(observe_command()).exit_status, 0);
  const std::set<std::string> complete_files = json_files(args.data_dir);
  const std::int64_t complete_snapshots = count("SELECT COUNT(*) FROM snapshots");
  ASSERT_TRUE(
      complete_files.count("evidence/" + showdown().archive_showdown_id + "/day-1-prebattle.json"));

  const int tried =
      kill_everywhere(saved, observe_command(), observe_command(), [&](const std::string& where) {
        EXPECT_EQ(json_files(args.data_dir), complete_files) << where;
        EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), complete_snapshots) << where;
      });
  EXPECT_GT(tried, 10);
}

TEST_F(KillPoints, ReplayLeavesOldOrNewRecapsAndTheNextWorkerRuns) {
  start();
  play_day();
  const fs::path saved = dir / "saved-data";
  fs::copy(args.data_dir, saved, fs::copy_options::recursive);

  ASSERT_EQ(test::run_worker(process_command()).exit_status, 0);
  ASSERT_TRUE(fs::exists(replay_file(1, 1)));
  ASSERT_TRUE(fs::exists(replay_file(1, 2)));

  const int tried =
      kill_everywhere(saved, process_command(), process_command(), [&](const std::string& where) {
        // The killed worker's job, whatever state it was left in, is finished by
        // the next worker, with both recaps.
        EXPECT_EQ(job(1).text("status"), "complete") << where;
        EXPECT_TRUE(fs::exists(replay_file(1, 1))) << where;
        EXPECT_TRUE(fs::exists(replay_file(1, 2))) << where;
      });
  EXPECT_GT(tried, 10);
}

}  // namespace
}  // namespace dl::replay_test
