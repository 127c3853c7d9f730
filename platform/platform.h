// The narrow layer between the system and the operating system. One
// implementation per operating system (posix/, windows/), chosen in CMake.
// No SQLite, JSON or Qt here. Failures are dl::Failure of OSError kinds.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dl::platform {

// --- Environment -------------------------------------------------------------

// The value of an environment variable, or nothing when unset.
std::optional<std::string> get_env(const std::string& name);

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();

// --- Child processes -----------------------------------------------------------

using ProcessId = long long;

// A child started by spawn_detached. The owner checks it with has_exited; the
// child is never waited for otherwise and outlives its owner.
struct ChildProcess {
  ProcessId pid = 0;
};

struct DetachedOptions {
  std::filesystem::path working_dir;               // required
  std::optional<std::filesystem::path> stdout_path;  // appended to; else the null device
  std::optional<std::filesystem::path> stderr_path;  // appended to; else the null device
};

// Starts argv[0] with the arguments, standard input from the null device, in a
// process group (session) of its own and without a console window. Does not wait.
// Fails with OSError when the program cannot be started.
ChildProcess spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options);

// Non-blocking: true once the child has exited (its exit status is collected
// and dropped). Safe to call repeatedly.
bool has_exited(ChildProcess& child);

struct CompletedProcess {
  int exit_status = 0;    // the exit status, or 128 + signal when ended by a signal
  std::string output;     // standard output and standard error, combined, in order
  bool timed_out = false;
};

// Runs a program to completion with the given working folder, empty standard
// input and combined output captured. When `time_limit` passes first, the child
// and every process it started (its process group) are ended and `timed_out`
// is set. Fails with OSError when the program cannot be started.
CompletedProcess run_to_completion(const std::vector<std::string>& argv,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::milliseconds time_limit);

// True when a process with this id exists and has not yet exited (a zombie
// counts as exited). Works for processes that are not our children.
bool process_is_running(ProcessId pid);

// Ends the process and every process in its process group (its tree).
// Returns whether a signal could be sent.
bool terminate_process_tree(ProcessId pid);

}  // namespace dl::platform
