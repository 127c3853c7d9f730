#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/failure.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace dl::platform {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(SpawnDetached, RunsInItsFolderWithStreamsAppendedAndIsSeenToExit) {
  ScratchDir dir;
  test::write_text(dir / "out.log", "earlier\n");
  ChildProcess child = spawn_detached({"/bin/sh", "-c", "pwd; echo oops >&2; read x || echo no-input"},
                                      {dir.path(), dir / "out.log", dir / "err.log"});
  EXPECT_GT(child.pid, 0);
  ASSERT_TRUE(wait_until([&] { return has_exited(child); }));
  EXPECT_TRUE(has_exited(child));  // asking again is harmless
  EXPECT_EQ(test::read_text(dir / "out.log"), "earlier\n" + dir.path().string() + "\nno-input\n");
  EXPECT_EQ(test::read_text(dir / "err.log"), "oops\n");
}

TEST(SpawnDetached, ChildWithoutStreamFilesWritesToNothingAndStartFailureIsOSError) {
  ScratchDir dir;
  ChildProcess child = spawn_detached({"/bin/sh", "-c", "echo hidden"}, {dir.path(), {}, {}});
  ASSERT_TRUE(wait_until([&] { return has_exited(child); }));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  try {
    spawn_detached({(dir / "no-such-program").string()}, {dir.path(), {}, {}});
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.is("OSError")) << failure.text();
  }
}

TEST(RunToCompletion, CapturesCombinedOutputAndExitStatus) {
  ScratchDir dir;
  CompletedProcess done = run_to_completion(
      {"/bin/sh", "-c", "echo one; echo two >&2; pwd; cat; exit 3"}, dir.path(), 10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_status, 3);
  EXPECT_EQ(done.output, "one\ntwo\n" + dir.path().string() + "\n");
}

TEST(RunToCompletion, TimeLimitEndsTheChildAndWhatItStarted) {
  ScratchDir dir;
  const auto started = std::chrono::steady_clock::now();
  CompletedProcess done = run_to_completion(
      {"/bin/sh", "-c", "sleep 30 & echo $! > grandchild.pid; echo started; wait"}, dir.path(), 500ms);
  EXPECT_TRUE(done.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(done.output, "started\n");
  const ProcessId grandchild = std::stoll(test::read_text(dir / "grandchild.pid"));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(grandchild); }));
}

TEST(ProcessIsRunning, TracksLifeAndTreeTermination) {
  ScratchDir dir;
  ChildProcess child = spawn_detached({"/bin/sh", "-c", "sleep 30 & echo $! > g.pid; wait"},
                                      {dir.path(), {}, {}});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "g.pid") &&
                                      !test::read_text(dir / "g.pid").empty(); }));
  const ProcessId grandchild = std::stoll(test::read_text(dir / "g.pid"));
  EXPECT_TRUE(process_is_running(child.pid));
  EXPECT_TRUE(process_is_running(grandchild));
  EXPECT_TRUE(terminate_process_tree(child.pid));
  // Until it is collected the child is a zombie, which counts as not running.
  EXPECT_TRUE(wait_until([&] { return !process_is_running(child.pid); }));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(grandchild); }));
  EXPECT_TRUE(wait_until([&] { return has_exited(child); }));
  EXPECT_FALSE(process_is_running(0));
}

TEST(Environment, ReadsVariablesAndFindsTheRunningProgram) {
  ::setenv("DL_TEST_VARIABLE", "value", 1);
  EXPECT_EQ(get_env("DL_TEST_VARIABLE"), "value");
  EXPECT_EQ(get_env("DL_TEST_VARIABLE_UNSET"), std::nullopt);
  EXPECT_EQ(executable_path().filename(), "platform_tests");
  EXPECT_TRUE(executable_path().is_absolute());
}

}  // namespace
}  // namespace dl::platform
