// Contract of the child-process services, driven through the test child program.
#include <algorithm>
#include <thread>

#include "tests/platform/os_test_support.h"
#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

// Compares the files themselves rather than the spelling of their paths, so links or short names
// do not matter. A path that cannot be examined counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

TEST(SpawnDetached, RunsInItsFolderWithEmptyInputAndStreamsAppended) {
  TempFolder dir;
  // Existing content shows whether the stream is appended to or the file is truncated.
  write_text(dir / "out.log", "earlier\n");
  ChildProcess started =
      spawn_detached(child({"streams", "0"}), {dir.path(), dir / "out.log", dir / "err.log"});
  EXPECT_GT(started.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return has_exited(started); }));
  EXPECT_TRUE(has_exited(started));  // asking again is harmless
  const std::string out = read_text(dir / "out.log");
  ASSERT_EQ(out.rfind("earlier\n", 0), 0u) << out;
  // "earlier\n" takes 8 characters, so the child's first line, its working folder, starts at index
  // 8 and runs to the next line feed.
  const std::string cwd_line = out.substr(8, out.find('\n', 8) - 8);
  EXPECT_TRUE(same_file(utf8_to_path(cwd_line), dir.path())) << cwd_line;
  // Zero bytes means the child's input was at its end at once and not tied to the test's own
  // input.
  EXPECT_EQ(out.substr(out.find('\n', 8) + 1), "stdin-bytes=0\n");
  EXPECT_EQ(read_text(dir / "err.log"), "to-stderr\n");
}

TEST(SpawnDetached, WithoutStreamFilesLeavesNothingAndFailuresNameWhatIsMissing) {
  TempFolder dir;
  ChildProcess started = spawn_detached(child({"streams", "0"}), {dir.path(), {}, {}});
  ASSERT_TRUE(wait_until([&] { return has_exited(started); }));
  // The folder is also the child's working folder, so a log file made under a default name would
  // show up here.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  const std::string missing_program = path_to_utf8(dir / "no-such-program");
  try {
    spawn_detached({missing_program}, {dir.path(), {}, {}});
    FAIL() << "started a missing program";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
  }
  try {
    spawn_detached(child({"streams", "0"}), {dir.path(), dir / "missing" / "out.log", {}});
    FAIL() << "started with a stream file in a missing folder";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
    // The kind alone would not tell which path failed, so the message has to name the stream file.
    EXPECT_NE(failure.message().find("out.log"), std::string::npos) << failure.text();
  }
}

TEST(ChildProcess, IsMoveOnlyAndReleasingItLeavesTheChildRunning) {
  static_assert(!std::is_copy_constructible_v<ChildProcess>);
  static_assert(std::is_nothrow_move_constructible_v<ChildProcess>);
  TempFolder dir;
  ProcessId pid = 0;
  {
    // The child sleeps for a minute, far longer than the block, so its survival after both owners
    // are destroyed is no matter of timing.
    ChildProcess first = spawn_detached(child({"sleep", "60000"}), {dir.path(), {}, {}});
    pid = first.pid();
    ChildProcess second = std::move(first);
    // Reading the moved-from object is intended: a move must leave it with pid 0, so that two
    // owners never refer to one child.
    EXPECT_EQ(first.pid(), 0);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.pid(), pid);
    EXPECT_TRUE(has_exited(first));  // an empty owner names nothing
  }
  // Created from the saved id, since both owners are gone by now and nothing else would end the
  // sleeper if a check fails.
  EndAtExit end(pid);
  EXPECT_TRUE(process_is_running(pid));
  EXPECT_TRUE(terminate_process_tree(pid));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(pid); }));
}

TEST(ProcessQueries, LivenessImagePathAndArgumentsBeforeAndAfterTheEnd) {
  TempFolder dir;
  // Spaces, an empty argument, non-ASCII text, inner quotes and backslashes before a quote or at
  // the end are the cases where joining and splitting a Windows command line goes wrong. The
  // comparison below demands each one back unchanged.
  const std::vector<std::string> argv =
      child({"sleep", "60000", "two words", "", "Grüße ✓", "quote \" inside", "trailing\\",
             "back\\\\slashes\\\"q"});
  ChildProcess started = spawn_detached(argv, {dir.path(), {}, {}});
  EndAtExit end(started.pid());

  EXPECT_TRUE(process_is_running(started.pid()));
  const auto image = process_image_path(started.pid());
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(same_file(*image, child_program())) << path_to_utf8(*image);
  // Polls until the arguments can be read, because the exact comparison that follows is made once,
  // without a retry.
  EXPECT_TRUE(wait_until([&] { return process_arguments(started.pid()).has_value(); }));
  EXPECT_EQ(process_arguments(started.pid()), argv);

  EXPECT_TRUE(terminate_process_tree(started.pid()));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(started.pid()); }));
  // Liveness by id and has_exited on the owner are separate queries, so each gets its own wait
  // before the id is expected to yield nothing.
  EXPECT_TRUE(wait_until([&] { return has_exited(started); }));
  EXPECT_FALSE(process_image_path(started.pid()).has_value());
  EXPECT_FALSE(process_arguments(started.pid()).has_value());
}

TEST(ProcessQueries, IdsThatNameNoProcess) {
  // To POSIX kill, 0 means the caller's own group and -1 every process it may signal, so these
  // must be refused before any such call. 1 << 40 does not fit 32 bits; cut down to them it would
  // become 0.
  for (const ProcessId pid : {ProcessId{0}, ProcessId{-1}, ProcessId{1} << 40}) {
    EXPECT_FALSE(process_is_running(pid)) << pid;
    EXPECT_FALSE(process_image_path(pid).has_value()) << pid;
    EXPECT_FALSE(process_arguments(pid).has_value()) << pid;
    EXPECT_FALSE(terminate_process_tree(pid)) << pid;
  }
}

TEST(RunToCompletion, CapturesCombinedOutputInOrderAndTheExitStatus) {
  TempFolder dir;
  // The argument 3 comes back as the exit status, which tells it apart from a plain success or a
  // general failure.
  const CompletedProcess done = run_to_completion(child({"streams", "3"}), dir.path(), 60s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_status, 3);
  std::string output = done.output;
  // Text output on Windows ends lines with a carriage return and line feed; dropping the former
  // lets one expectation serve both systems.
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  const auto first_line_end = output.find('\n');
  ASSERT_NE(first_line_end, std::string::npos) << output;
  EXPECT_TRUE(same_file(utf8_to_path(output.substr(0, first_line_end)), dir.path())) << output;
  // The error line stands between two output lines, so this fails if the streams are captured
  // apart and joined afterwards.
  EXPECT_EQ(output.substr(first_line_end + 1), "to-stderr\nstdin-bytes=0\n");
}

TEST(RunToCompletion, OutputLargerThanAPipeBufferIsKeptWhole) {
  TempFolder dir;
  // If the parent waited for the exit before reading, the child would block on a full pipe and run
  // into the time limit.
  const CompletedProcess done = run_to_completion(child({"print", "50000"}), dir.path(), 60s);
  EXPECT_EQ(done.exit_status, 0);
  std::string output = done.output;
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 50000);
  EXPECT_EQ(output.substr(output.size() - 11), "line 49999\n");
}

TEST(RunToCompletion, TimeLimitEndsTheChildAndWhatItStarted) {
  TempFolder dir;
  const auto started = std::chrono::steady_clock::now();
  // The limit has to end the grandchild too; its id is read afterwards from the file in the shared
  // folder.
  const CompletedProcess done =
      run_to_completion(child({"starts", path_to_utf8(dir.path())}), dir.path(), 3s);
  EXPECT_TRUE(done.timed_out);
  // A generous bound that allows for slow machines but still notices a call that hangs after its 3
  // second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_NE(done.output.find("started"), std::string::npos) << done.output;
  const ProcessId grandchild = read_pid(dir / "child.pid");
  EndAtExit end(grandchild);
  EXPECT_TRUE(wait_until([&] { return !process_is_running(grandchild); }));
}

TEST(RunToCompletion, AProgramThatCannotStartFails) {
  TempFolder dir;
  try {
    run_to_completion({path_to_utf8(dir / "missing-program")}, dir.path(), 10s);
    FAIL() << "ran a missing program";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
  }
}

TEST(TerminateProcessTree, EndsATreeOfThreeWhoseGrandchildIsOrphaned) {
  TempFolder dir;
  ChildProcess root =
      spawn_detached(child({"tree", path_to_utf8(dir.path())}), {dir.path(), {}, {}});
  EndAtExit end_root(root.pid());
  // The id files are read only once "ready" exists, so that they are not missed or read half
  // written.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ready"); }, 60s));
  const ProcessId middle = read_pid(dir / "middle.pid");
  const ProcessId leaf = read_pid(dir / "leaf.pid");
  EndAtExit end_leaf(leaf);
  // With the middle process gone, no chain of living parents leads from the root to the leaf;
  // ending the tree by following such links would miss it.
  EXPECT_TRUE(wait_until([&] { return !process_is_running(middle); }));
  // Both must be alive here, or the checks after the call would pass without it having ended
  // anything.
  ASSERT_TRUE(process_is_running(root.pid()));
  ASSERT_TRUE(process_is_running(leaf));

  EXPECT_TRUE(terminate_process_tree(root.pid()));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(root.pid()); }));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(leaf); }));
  EXPECT_TRUE(wait_until([&] { return has_exited(root); }));
  EXPECT_FALSE(terminate_process_tree(root.pid()));  // nothing left to end
}

TEST(TerminateProcessTree, EndsAProcessThatTheLayerDidNotStart) {
  // No job object or session of ours: on Windows this is the taskkill path.
  if (running_under_wine()) GTEST_SKIP() << "Wine's taskkill does not support /T (ending a tree)";
  TempFolder dir;
  const ProcessId pid = start_without_platform_layer(child({"sleep", "60000"}), dir.path());
  EndAtExit end(pid);
  ASSERT_TRUE(wait_until([&] { return process_is_running(pid); }));
  EXPECT_TRUE(terminate_process_tree(pid));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(pid); }));
  // The test itself is the parent, so it must collect the child; otherwise a zombie or an open
  // handle would remain.
  collect_started_without_platform_layer(pid);
}

TEST(ThreadPriority, LoweringItChangesTheCallingThreadAlone) {
  const int main_before = test::this_thread_lowness();
  int before = 0, after = 0;
  // Runs in a thread of its own because a lowered priority may not be raisable again, which would
  // slow the tests that follow. The join makes both readings visible to the main thread.
  std::thread([&] {
    before = test::this_thread_lowness();
    lower_this_thread_priority();
    after = test::this_thread_lowness();
  }).join();
  EXPECT_GT(after, before);
  EXPECT_EQ(test::this_thread_lowness(), main_before);
}

TEST(Interrupts, AnInterruptWakesTheSleepAndEndsTheProcessAsInterrupted) {
  TempFolder dir;
  if (!can_send_interrupt()) GTEST_SKIP() << interrupt_skip_reason();
  const ProcessId pid =
      start_interruptible(child({"interruptible", "120000"}), dir.path(), dir / "out.log");
  EndAtExit end(pid);
  // Waiting for "ready" keeps the interrupt from arriving while the child is still starting up.
  ASSERT_TRUE(wait_until([&] { return read_text(dir / "out.log") == "ready\n"; }, 60s));
  send_interrupt(pid);
  const int status = wait_for_exit_status(pid);
  // Read after the exit, when the output is complete. The child has to report the interrupt and
  // still end with the interrupted status.
  EXPECT_EQ(read_text(dir / "out.log"), "ready\ninterrupted\n");
  EXPECT_TRUE(is_interrupted_status(status)) << status;
}

TEST(Interrupts, WithoutAnInterruptTheSleepRunsItsLength) {
  // An interrupt already recorded in this process could cut the sleep short, so its absence is
  // checked first.
  EXPECT_FALSE(interrupt_requested());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_unless_interrupted(50ms));
  // Only the lower bound is checked, since a busy machine may sleep longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

}  // namespace
}  // namespace dl::platform::test
