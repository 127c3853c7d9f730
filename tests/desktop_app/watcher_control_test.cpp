/*
 * Checks the pid file, process identity, start and stop of a background watch worker, mostly
 * against real processes and files. The tests build up in layers: text to a number, a number to a
 * live process, a process to the worker of one particular data folder, and last the launch and
 * stop that rely on all of these. The data folder is the shared state: start_watcher leaves the
 * pid there, and read_pid and stop_watcher later go by that file alone. Identity is tested with a
 * probe program under different command lines, while WatcherTest launches the built worker against
 * a fake home. Refusals are checked by their side effects too, such as files left in place and
 * processes still alive.
 */
#include "desktop_app/watcher_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "desktop_app/isolated_runtime.h"
#include "failure/failure.h"
#include "recorder/config.h"
#include "tests/desktop_app/fake_home.h"
#include "tests/desktop_app/process_tree.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop {
namespace {

using dl::test::failure_of;

namespace fs = std::filesystem;

// The folder is made canonical because later checks compare it as text with links under /proc,
// which the kernel reports already resolved. A path that went through a link would name the same
// folder and still fail there.
WorkerProgram built_program() {
  const fs::path bin = fs::canonical(test::bin_dir());
  return WorkerProgram{bin / "duskledger-recorder", bin};
}

// Lies in the same folder as the recorder, so a test can change the program alone and keep the
// working folder equal.
fs::path probe() { return fs::canonical(test::bin_dir()) / "desktop_watcher_probe"; }

// Uses the error_code form of read_symlink, so a process that has gone gives an empty string and a
// failed comparison instead of an exception.
std::string link_target(long long pid, const std::string& name) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec).string();
}

// --- The pid file ------------------------------------------------------------------

TEST(ParsePid, DigitsWithSurroundingWhitespaceOnly) {
  // An empty pid means the whole text must be refused, with no number taken from its valid part.
  struct Case {
    std::string text;
    std::optional<ProcessId> pid;
  };
  // Whitespace is dropped at the ends only, so "4 2" and "42\n43" fail. The upper limit is the
  // largest signed 32-bit value: 2147483647 passes and 2147483648 does not, and the long row of
  // nines must not wrap round to something valid. Zero is refused although leading zeros are fine,
  // as "007" gives 7. The last row passes its length because a plain literal would end at the null
  // byte and test "42" instead.
  const Case cases[] = {
      {"4242", 4242},
      {"4242\n", 4242},
      {" \t4242\r\n", 4242},
      {"007", 7},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc", std::nullopt},
      {"42a", std::nullopt},
      {"4 2", std::nullopt},
      {"42\n43", std::nullopt},
      {"+42", std::nullopt},
      {"-42", std::nullopt},
      {"0", std::nullopt},
      {"4.0", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
      {"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII
      {std::string("42\0", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << "[" << c.text << "]";
}

class PidFileTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  // Built from dir, so dir has to be declared before it. The file is not created here: a test
  // starts with it missing.
  fs::path pid_file = dir / "watcher.pid";
  WorkerProgram program = built_program();
};

TEST_F(PidFileTest, MissingUnreadableOrMalformedFilesAreNotRecording) {
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
  fs::create_directory(pid_file);  // exists but cannot be read as a file
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
  // Removes the empty folder so that the same name can become a regular file below.
  fs::remove(pid_file);
  // The second text is digits throughout, but 5000 of them, so it fails on size and not on its
  // characters.
  for (const std::string& text : {std::string("letters"), std::string(5000, '7')}) {
    test::write_text(pid_file, text);
    EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
    EXPECT_EQ(test::read_text(pid_file), text);  // left in place
  }
}

TEST_F(PidFileTest, EndedProcessIsNotRecordingAndTheFileStays) {
  test::BackgroundProgram ended("/bin/true", {});
  // The exit is awaited first, since before that the pid could still belong to a live process.
  ASSERT_EQ(ended.wait(), 0);
  test::write_text(pid_file, std::to_string(ended.pid()));
  EXPECT_FALSE(process_is_running(ended.pid()));
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
  EXPECT_EQ(test::read_text(pid_file), std::to_string(ended.pid()));
  // Stopping an ended process is no error.
  EXPECT_NO_THROW(terminate_process_tree(ended.pid()));
}

TEST_F(PidFileTest, ALiveProcessThatIsNotOurWorkerIsNotRecording) {
  // The pid is live and the text well formed, so only the identity of the process is left as a
  // ground for refusing it. The sleep outlasts the checks, and an early exit would turn this into
  // the ended-process case.
  test::BackgroundProgram sleeper("/bin/sleep", {"30"});
  test::write_text(pid_file, std::to_string(sleeper.pid()) + "\n");
  EXPECT_TRUE(process_is_running(sleeper.pid()));
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
}

// watch_lookalike is the accepted baseline. The refusals then vary the folder asked about, the
// program asked about, or the command line of the process.
TEST(WorkerIdentity, TheProgramTheWatchArgumentsAndTheDataFolderMustMatch) {
  const fs::path bin = fs::canonical(test::bin_dir());
  const WorkerProgram recorder = built_program();
  const WorkerProgram probe_program{probe(), bin};
  test::ScratchDir dir;
  const fs::path data = dir / "data";
  const fs::path other_data = dir / "other-data";
  fs::create_directories(data);
  fs::create_directories(other_data);
  // The probe stays alive when its first argument is --worker.
  test::BackgroundProgram watch_lookalike(probe(),
                                          {"--worker", "watch", "--data-dir", data.string()});
  // Gives the folder as one "--data-dir=" argument and puts another option before it, so neither
  // the two-argument form nor a fixed position may be assumed.
  test::BackgroundProgram equals_form(
      probe(), {"--worker", "watch", "--interval", "0.25", "--data-dir=" + data.string()});
  test::BackgroundProgram no_data_dir(probe(), {"--worker", "watch"});
  test::BackgroundProgram other_command(probe(), {"--worker", "process"});
  // A child that has just been started can still show the command line of the test until it
  // executes the probe, so the identity checks wait for the final arguments. The counts include
  // the program itself: probe, --worker, watch, --data-dir and the folder make 5, and the equals
  // form has 6.
  ASSERT_TRUE(test::wait_until([&] {
    return test::process_arguments_of(watch_lookalike.pid()).size() == 5 &&
           test::process_arguments_of(equals_form.pid()).size() == 6 &&
           test::process_arguments_of(no_data_dir.pid()).size() == 3 &&
           test::process_arguments_of(other_command.pid()).size() == 3;
  }));
  EXPECT_TRUE(is_watch_worker(watch_lookalike.pid(), probe_program, data));
  EXPECT_TRUE(is_watch_worker(equals_form.pid(), probe_program, data));
  // The same folder spelled with a dot and a trailing separator, which a plain text comparison
  // would refuse.
  EXPECT_TRUE(is_watch_worker(watch_lookalike.pid(), probe_program, data / "." / ""));
  // The worker of another data folder, named by a stale or copied pid file,
  // is not this folder's worker: a stop here must never end it.
  EXPECT_FALSE(is_watch_worker(watch_lookalike.pid(), probe_program, other_data));
  EXPECT_FALSE(is_watch_worker(no_data_dir.pid(), probe_program, data));
  EXPECT_FALSE(is_watch_worker(watch_lookalike.pid(), recorder, data));     // another program
  EXPECT_FALSE(is_watch_worker(other_command.pid(), probe_program, data));  // not `watch`
  // The image and the data folder are compared after resolving links.
  fs::create_directory_symlink(bin, dir / "bin-link");
  fs::create_directory_symlink(data, dir / "data-link");
  EXPECT_TRUE(is_watch_worker(watch_lookalike.pid(),
                              {dir / "bin-link" / "desktop_watcher_probe", bin}, data));
  EXPECT_TRUE(is_watch_worker(watch_lookalike.pid(), probe_program, dir / "data-link"));
  // Zero and negative numbers are no single process: to kill, 0 means the caller's own process
  // group and -1 every process it may signal. They must not pass as a worker.
  EXPECT_FALSE(is_watch_worker(0, probe_program, data));
  EXPECT_FALSE(is_watch_worker(-1, probe_program, data));

  // read_pid asks about the folder that holds the pid file.
  test::write_text(data / "watcher.pid", std::to_string(watch_lookalike.pid()));
  // Both files hold the same live pid, so the differing answers below can come only from the
  // folder each file lies in.
  test::write_text(other_data / "watcher.pid", std::to_string(watch_lookalike.pid()));
  EXPECT_EQ(read_pid(data / "watcher.pid", probe_program), watch_lookalike.pid());
  EXPECT_EQ(read_pid(other_data / "watcher.pid", probe_program), std::nullopt);
  // A false result alone would not show that the process was spared, so the next check looks at
  // the process itself.
  EXPECT_FALSE(stop_watcher(other_data, probe_program));
  EXPECT_TRUE(process_is_running(watch_lookalike.pid()));
}

// --- Commands ------------------------------------------------------------------------

TEST(Commands, WatchCommandHasItsTenArgumentsInOrder) {
  BuildResult build;
  build.supported = true;
  build.steam_build = 20251201;
  build.exe_sha256 = std::string(64, 'a');
  build.pack_sha256 = std::string(64, 'b');
  // The command is the word watch and nine options with a value each, 19 strings in all. The game
  // folder appears twice, as --game-dir and again as --native-lib-dir.
  const auto arguments = watch_command("/u", "/d", "/g", "/d/isolated-game-build-20251201", build);
  const std::vector<std::string> expected{"watch",
                                          "--userdata-dir",
                                          "/u",
                                          "--data-dir",
                                          "/d",
                                          "--game-dir",
                                          "/g",
                                          "--isolated-game-dir",
                                          "/d/isolated-game-build-20251201",
                                          "--native-lib-dir",
                                          "/g",
                                          "--steam-build",
                                          "20251201",
                                          "--exe-sha256",
                                          std::string(64, 'a'),
                                          "--pack-sha256",
                                          std::string(64, 'b'),
                                          "--interval",
                                          "0.25"};
  EXPECT_EQ(arguments, expected);
  // Relative paths become absolute.
  const auto relative = watch_command("u", "d", "g", "i", build);
  // These positions hold the values of the five path options: index 0 is watch, 1 is
  // --userdata-dir, 2 its value, and so on up to 10. The values from index 12 on are the build
  // number, the hashes and the interval, which are not paths.
  for (const std::size_t index : {2u, 4u, 6u, 8u, 10u}) {
    EXPECT_TRUE(fs::path(relative[index]).is_absolute()) << relative[index];
  }
  // Without a supported build there is no build number to pass on, so the call must throw instead
  // of returning a command with a gap in it.
  build.supported = false;
  build.steam_build.reset();
  EXPECT_EQ(failure_of([&] { watch_command("/u", "/d", "/g", "/i", build); }),
            "RuntimeError: A supported Quorvel Showdown installation is required");
}

TEST(Commands, WorkerCommandIsTheProgramThenWorkerThenTheArguments) {
  const WorkerProgram program{"/opt/recorder/duskledger-recorder", "/opt/recorder"};
  EXPECT_EQ(worker_command({"status", "--data-dir", "/d"}, program),
            (std::vector<std::string>{"/opt/recorder/duskledger-recorder", "--worker", "status",
                                      "--data-dir", "/d"}));
  // Describes the calling process, which here is the test binary, so the expected path is asked
  // from the platform and not written out.
  EXPECT_EQ(running_program().executable, platform::executable_path());
  EXPECT_EQ(running_program().working_dir, platform::executable_path().parent_path());
}

// --- Start and stop ------------------------------------------------------------------

// A fake home with the stand-in game in its Steam folder and the game's Proton
// prefix; the watch worker is the built program.
class WatcherTest : public ::testing::Test {
 protected:
  test::FakeHome fake;
  // This and data are derived from fake, which therefore has to stay the first member.
  fs::path library = fake.steam();
  fs::path game;
  fs::path data = fake.scratch / "data";
  WorkerProgram program = built_program();
  BuildResult build;

  void SetUp() override {
    game_sim::SteamLibraryOptions options;
    // The worker's userdata folder lies inside this prefix, so the library needs one.
    options.with_proton_prefix = true;
    game = game_sim::write_steam_library(library, options);
    build = verify_game(
        game, load_recorder_config(program.working_dir / CONFIG_FILE_NAME).supported_steam_builds);
    ASSERT_TRUE(build.supported);
  }

  void TearDown() override {
    // The regular stop comes first, and a throw from it is swallowed so that the sweep after it
    // still runs. The sweep reaches processes that no pid file names, such as a worker left by a
    // failed test.
    try {
      stop_watcher(data, program);
    } catch (...) {
    }
    for (const auto& process : test::processes_mentioning(data.string()))
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
  }

  // Searches the running processes and does not consult the pid file, so it also finds a worker
  // that the file fails to name.
  std::vector<test::SeenProcess> workers_of_this_data_dir() const {
    return test::processes_mentioning(data.string());
  }
};

TEST_F(WatcherTest, StartLaunchesTheWatchWorkerWithItsCommandStreamsAndPidFile) {
  const ProcessId pid = start_watcher(data, game, build, program);
  EXPECT_EQ(test::read_text(pid_file_path(data)), std::to_string(pid));  // digits, no line break
  EXPECT_EQ(read_pid(pid_file_path(data), program), pid);

  const fs::path isolated = isolated_copy_dir(data, *build.steam_build);
  // start_watcher is given neither the userdata folder nor the isolated copy's path. This
  // comparison requires it to work out both, with the userdata folder in the Proton prefix of the
  // library that holds the game.
  const auto expected = worker_command(
      watch_command(game_sim::proton_userdata(library), data, game, isolated, build), program);
  EXPECT_EQ(test::process_arguments_of(pid), expected);
  EXPECT_EQ(link_target(pid, "cwd"), program.working_dir.string());
  // The worker outlives the call that launched it, so its streams must not lead back to the
  // caller: input is empty, and output and errors go to separate files.
  EXPECT_EQ(link_target(pid, "fd/0"), "/dev/null");
  EXPECT_EQ(link_target(pid, "fd/1"), watcher_log_path(data).string());
  EXPECT_EQ(link_target(pid, "fd/2"), watcher_error_log_path(data).string());
  // The worker runs: it reports that it is watching.
  ASSERT_TRUE(test::wait_until([&] {
    return test::read_text(watcher_log_path(data)).find("\"status\":\"watching\"") !=
           std::string::npos;
  })) << test::read_text(watcher_error_log_path(data));

  // A line break after the digits still counts as recording.
  test::write_text(pid_file_path(data), std::to_string(pid) + "\n");
  EXPECT_EQ(read_pid(pid_file_path(data), program), pid);

  // The next two checks do not wait, so stop_watcher may return only once the process has ended
  // and the pid file is gone.
  EXPECT_TRUE(stop_watcher(data, program));
  EXPECT_FALSE(process_is_running(pid));
  EXPECT_FALSE(fs::exists(pid_file_path(data)));
  EXPECT_FALSE(stop_watcher(data, program));  // nothing left to stop
}

TEST_F(WatcherTest, TwoStartsShareOneIsolatedCopyAndAppendToTheLogs) {
  const ProcessId first = start_watcher(data, game, build, program);
  const fs::path isolated = isolated_copy_dir(data, *build.steam_build);
  // This file is not part of the game, so it survives the second start only if the existing copy
  // is reused and not rebuilt.
  test::write_text(isolated / "marker.txt", "kept while the copy matches");
  // The first run must have logged something. With a log_size of 0, the growth check below would
  // also hold for a log that the second start had emptied.
  ASSERT_TRUE(test::wait_until([&] { return !test::read_text(watcher_log_path(data)).empty(); }));
  ASSERT_TRUE(stop_watcher(data, program));
  // Measured after the stop, when the first worker can no longer add to the log.
  const std::size_t log_size = test::read_text(watcher_log_path(data)).size();

  const ProcessId second = start_watcher(data, game, build, program);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(isolated / "marker.txt"));
  const auto arguments = test::process_arguments_of(second);
  // The 19 strings of the watch command follow the program and --worker, which makes 21 and moves
  // every position up by two. The isolated folder, at index 8 in watch_command, is therefore at 10
  // here.
  ASSERT_EQ(arguments.size(), 21u);
  EXPECT_EQ(arguments[9], "--isolated-game-dir");
  EXPECT_EQ(arguments[10], isolated.string());
  EXPECT_EQ(arguments[11], "--native-lib-dir");
  EXPECT_EQ(arguments[12], game.string());
  ASSERT_TRUE(
      test::wait_until([&] { return test::read_text(watcher_log_path(data)).size() > log_size; }));
  EXPECT_TRUE(stop_watcher(data, program));
}

TEST_F(WatcherTest, StartsAtOnceLaunchOneWorkerAndAllReportIt) {
  // Sized up front with one slot per thread, so the threads write to separate elements without a
  // lock and nothing is reallocated under them.
  std::vector<ProcessId> started(3);
  std::vector<std::string> failures(3);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < started.size(); ++i) {
      // The index is captured by value because the loop changes it while earlier threads run. The
      // captures by reference stay valid because the threads are joined before this block ends.
      threads.emplace_back([&, i] {
        // An exception that left a thread function would terminate the whole test program, so its
        // text is kept and compared after the join.
        try {
          started[i] = start_watcher(data, game, build, program);
        } catch (const std::exception& error) {
          failures[i] = failure_text(error);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // Checked before the pids: if all three starts had failed, the pids would be equal too, all of
  // them 0.
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(started[1], started[0]);
  EXPECT_EQ(started[2], started[0]);
  EXPECT_EQ(read_pid(pid_file_path(data), program), started[0]);
  // Equal return values would not reveal a second worker that was launched and then forgotten, so
  // the running processes are counted as well.
  EXPECT_EQ(workers_of_this_data_dir().size(), 1u);
  // A later start while it runs launches nothing either.
  EXPECT_EQ(start_watcher(data, game, build, program), started[0]);
  EXPECT_TRUE(stop_watcher(data, program));
  EXPECT_TRUE(workers_of_this_data_dir().empty());
}

TEST_F(WatcherTest, StopLeavesAProcessUnderAReusedNumberAlone) {
  test::BackgroundProgram sleeper("/bin/sleep", {"30"});
  fs::create_directories(data);
  test::write_text(pid_file_path(data), std::to_string(sleeper.pid()));
  EXPECT_FALSE(stop_watcher(data, program));
  // A signal sent by mistake needs a moment to take effect, and checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(process_is_running(sleeper.pid()));
  // A stop that finds no worker of its own leaves the file alone, unlike a successful stop, which
  // removes it.
  EXPECT_EQ(test::read_text(pid_file_path(data)), std::to_string(sleeper.pid()));
}

TEST_F(WatcherTest, WorkerThatEndedByItselfIsNotRecordingAndItsPidFileStays) {
  const ProcessId pid = start_watcher(data, game, build, program);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // kill returns before the process has ended, and SIGKILL leaves the worker no chance to clean
  // up, so the pid file remains for the checks below.
  ASSERT_TRUE(test::wait_until([&] { return !process_is_running(pid); }));
  EXPECT_EQ(read_pid(pid_file_path(data), program), std::nullopt);
  EXPECT_FALSE(stop_watcher(data, program));
  EXPECT_EQ(test::read_text(pid_file_path(data)), std::to_string(pid));
}

TEST_F(WatcherTest, LaunchedWorkerWhosePidCannotBeWrittenIsEnded) {
  // A folder under the pid file's name: the rename over it fails.
  fs::create_directories(pid_file_path(data) / "in-the-way");
  const std::string failure = failure_of([&] { start_watcher(data, game, build, program); });
  // The kind of failure follows the error the system reports for replacing a folder with a file,
  // so several names are accepted.
  EXPECT_TRUE(failure.starts_with("IsADirectoryError") || failure.starts_with("OSError") ||
              failure.starts_with("FileExistsError"))
      << failure;
  EXPECT_TRUE(fs::is_directory(pid_file_path(data)));
  // The failed rename must not leave the temporary file behind.
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // By the time the pid is written the worker is already running. Without a pid file no later stop
  // could find it, so the failed start has to end it itself.
  EXPECT_TRUE(workers_of_this_data_dir().empty());
}

TEST_F(WatcherTest, FailedStartsWriteNoPidFileAndLeaveNoWorker) {
  // A copy is spoiled, so that build stays valid for the starts below and they fail for their own
  // reasons.
  BuildResult unsupported = build;
  unsupported.supported = false;
  unsupported.steam_build.reset();
  EXPECT_EQ(failure_of([&] { start_watcher(data, game, unsupported, program); }),
            "RuntimeError: A supported Quorvel Showdown installation is required");
  // The working folder exists and only the program is missing, so the failure comes from the
  // program itself.
  const WorkerProgram missing{program.working_dir / "no-such-program", program.working_dir};
  EXPECT_TRUE(failure_of([&] {
                start_watcher(data, game, build, missing);
              }).starts_with("FileNotFoundError"));
  // The log folder cannot be made: a file stands in its place.
  test::write_text(fake.scratch / "data2" / "logs", "not a folder");
  // failure_of returns this text when nothing was thrown. The check asks only that the start fails
  // and leaves the kind of error open.
  EXPECT_NE(failure_of([&] { start_watcher(fake.scratch / "data2", game, build, program); }),
            "no failure");
  EXPECT_FALSE(fs::exists(pid_file_path(data)));
  EXPECT_FALSE(fs::exists(pid_file_path(fake.scratch / "data2")));
  EXPECT_TRUE(workers_of_this_data_dir().empty());
}

// --- Links and folders others planted ---------------------------------------------

TEST_F(PidFileTest, APidFileThatIsALinkOrAFifoIsNotRecording) {
  test::BackgroundProgram sleeper("/bin/sleep", {"30"});
  test::write_text(dir / "elsewhere.pid", std::to_string(sleeper.pid()));
  fs::create_symlink(dir / "elsewhere.pid", pid_file);
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
  // Removes the link itself and not the file it points to.
  fs::remove(pid_file);
  test::make_fifo(pid_file);  // the read must not wait for a writer
  EXPECT_EQ(read_pid(pid_file, program), std::nullopt);
}

TEST_F(WatcherTest, LinksPlantedUnderTheLogNamesAreRefusedAndTheirTargetsKept) {
  // Lies outside the data folder and holds known text, so a write that followed the link would
  // show.
  const fs::path victim = fake.scratch / "victim.txt";
  test::write_text(victim, "the victim's own");
  fs::create_directories(logs_dir(data));
  fs::create_symlink(victim, watcher_log_path(data));
  const std::string failure = failure_of([&] { start_watcher(data, game, build, program); });
  // On Linux error 40 is ELOOP, which an open that refuses to follow links reports when the last
  // part of the path is one.
  EXPECT_TRUE(failure.starts_with("OSError: [Errno 40]")) << failure;
  EXPECT_NE(failure.find(watcher_log_path(data).string()), std::string::npos) << failure;
  EXPECT_EQ(test::read_text(victim), "the victim's own");
  EXPECT_FALSE(fs::exists(pid_file_path(data)));
  EXPECT_TRUE(workers_of_this_data_dir().empty());

  // Under the pid file's old temporary name a link changes nothing either.
  fs::remove(watcher_log_path(data));
  fs::create_symlink(victim, data / "watcher.pid.tmp");
  // This start succeeds, and its worker is left running for TearDown to stop.
  const ProcessId pid = start_watcher(data, game, build, program);
  EXPECT_EQ(test::read_text(pid_file_path(data)), std::to_string(pid));
  EXPECT_EQ(test::read_text(victim), "the victim's own");
}

TEST_F(WatcherTest, ADataFolderAnotherUserCanWriteToIsRefusedBeforeAnythingIsWritten) {
  const fs::path victim = fake.scratch / "victim.txt";
  test::write_text(victim, "the victim's own");
  fs::create_directories(logs_dir(data));
  // Both links lead to the same file, so a write through either name before the folder is refused
  // would change the victim's text.
  fs::create_symlink(victim, data / "watcher.pid.tmp");
  fs::create_symlink(victim, watcher_error_log_path(data));
  // Opens the folder to everyone, and comes last so that the files above are already planted when
  // the start looks at it.
  fs::permissions(data, fs::perms::all);
  EXPECT_EQ(failure_of([&] { start_watcher(data, game, build, program); }),
            "RuntimeError: The data folder " + data.string() + " cannot be used: " + data.string() +
                " is writable by other users. Make " + data.string() +
                " yours and writable by you alone, or choose another data folder.");
  EXPECT_EQ(test::read_text(victim), "the victim's own");
  EXPECT_FALSE(fs::exists(pid_file_path(data)));
  // No copy of the game may exist either, which places the check of the folder ahead of the
  // copying and not just ahead of the launch.
  EXPECT_FALSE(fs::exists(isolated_copy_dir(data, *build.steam_build)));
  EXPECT_TRUE(workers_of_this_data_dir().empty());
}

}  // namespace
}  // namespace dl::desktop
