// Control of the watch worker: the long-running `--worker watch` process that
// records in the background, independent of the window. The window starts it
// (start_watcher), finds it again through the pid file on every status refresh
// (read_pid), and stops it together with everything it started (stop_watcher).
//
// The pid file, <data directory>/watcher.pid, holds the worker's process id as
// ASCII decimal digits without a line break. start_watcher writes it right
// after the launch; stop_watcher deletes it after a successful stop; nothing
// else writes or deletes it. When the worker ends by itself the file stays and
// names an ended process.
//
// A process id names a process by number only, and numbers are reused. So a
// recorded number counts as "recording" only while the process with that
// number is our watch worker for this data directory: its image is our
// executable, its arguments begin with `--worker watch` and name this data
// directory after `--data-dir`. Any other process under that number (after a
// reboot, when the worker ended long ago, or the worker of another data
// directory whose pid file was copied here) is "not recording" and is never
// ended by a stop.
//
// Thread safety: every function may run on any thread. Starts for one data
// directory exclude each other across threads and processes (a lock file held
// from the check for a running worker until the new one is recorded), so two
// windows, or two clicks, launch one worker. A stop only happens while no
// start of the same window runs (the window's busy flag).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/discovery.h"
#include "journal/data_layout.h"
#include "platform/platform.h"

namespace dl::desktop {

using platform::ProcessId;

inline constexpr const char* WATCH_INTERVAL_TEXT =
    "0.25";  // DEFAULT_WATCH_INTERVAL, as the worker reads it

// The pid file and the two log files are where journal/data_layout.h puts
// them: pid_file_path(data_dir) = <data_dir>/watcher.pid, and
// watcher_log_path / watcher_error_log_path = <data_dir>/logs/watcher.log and
// watcher-error.log (the worker's standard output and standard error,
// appended, never truncated or read by the shell).

// The program that runs the workers and that a recorded worker must be.
struct WorkerProgram {
  std::filesystem::path executable;   // absolute, links resolved
  std::filesystem::path working_dir;  // where workers start: the executable's folder
};

// This running executable and its folder (what the window uses). Tests and
// tools pass the built duskledger-recorder instead.
WorkerProgram running_program();

// --- The pid file ------------------------------------------------------------------

// The process id in pid file text: surrounding blanks, tabs and line breaks
// stripped, then ASCII decimal digits only, within 1 and the platform's
// largest process id. Anything else (letters, a sign, a number too large,
// bytes that are not ASCII, nothing at all) gives nothing.
std::optional<ProcessId> parse_pid(const std::string& text);

// The recorded process id while it is our running watch worker for the data
// directory that holds the pid file, else nothing: a missing file, a file that
// cannot be read (any reason), text that parse_pid refuses, an ended process
// and a live process that is not our worker for that folder all give nothing.
// Never fails, so the status refresh always goes on. The file is never
// changed here.
std::optional<ProcessId> read_pid(const std::filesystem::path& pid_file,
                                  const WorkerProgram& program = running_program());

// --- Processes ---------------------------------------------------------------------

// True when a process with this id exists and has not ended. Never fails.
bool process_is_running(ProcessId pid);

// True when `pid` is running, its image is `program.executable` (paths
// compared as in discovery.h), its arguments after the program are
// `--worker watch ...` and they name `data_dir` as the data directory
// (`--data-dir <dir>` or `--data-dir=<dir>`, compared as paths). A process
// whose image or arguments cannot be read (gone, or another user's) is not
// ours. Never fails.
bool is_watch_worker(ProcessId pid, const WorkerProgram& program,
                     const std::filesystem::path& data_dir);

// Ends the process and all its descendants, replay and upload workers and the
// replay runner under them included (also one whose own worker has already
// exited), and blocks until the process has ended (at most a few seconds).
// Succeeds also when the process had already ended by itself. Fails with
// RuntimeError "Unable to stop Recorder worker: <reason>" when the process is
// still running afterwards: the reason is the platform's error text (a
// signal or tool that could not be sent or started), or "the process is still
// running" when none was given.
void terminate_process_tree(ProcessId pid);

// --- Commands ------------------------------------------------------------------------

// The full command line of a worker: the program's executable, "--worker",
// then the arguments in order.
std::vector<std::string> worker_command(const std::vector<std::string>& arguments,
                                        const WorkerProgram& program = running_program());

// The recorder arguments of the watch worker, each value its own argument and
// every path absolute:
//   watch --userdata-dir <userdata> --data-dir <data> --game-dir <game>
//   --isolated-game-dir <isolated copy> --native-lib-dir <game> --steam-build <n>
//   --exe-sha256 <hex> --pack-sha256 <hex> --interval 0.25
// Fails with RuntimeError "A supported Quorvel Showdown installation is
// required" when `build` is not supported.
std::vector<std::string> watch_command(const std::filesystem::path& userdata,
                                       const std::filesystem::path& data_dir,
                                       const std::filesystem::path& game_dir,
                                       const std::filesystem::path& isolated_dir,
                                       const BuildResult& build);

// --- Start and stop ------------------------------------------------------------------

// The start of recording, run on a background thread (it may copy the whole
// game folder): isolated_copy; the logs folder and both log files created and
// opened for appending; userdata_dir(game_dir) evaluated; the watch worker
// launched detached (working folder program.working_dir, standard input
// empty, output to the two logs, no console window, its own process group,
// not tied to this process's life); the pid file written (temporary file and
// rename). Returns the worker's process id. Does not wait for the worker to
// confirm anything: a worker that ends at once leaves a pid file naming an
// ended process, and its message is in watcher-error.log.
//
// One start at a time per data directory: the start lock
// (watcher_start_lock_path) is held from the check for a running worker to
// the written pid file; a start that finds it held waits for it. When our
// watch worker for this data directory is already running (another window or
// process started it), nothing is launched and its process id is returned.
//
// Failures reach the caller unchanged (the isolated copy's failures, a missing
// APPDATA on Windows, log folder or file errors, the lock file, the launch's
// OSError). When the worker was launched but the pid file could not be
// written, the worker's tree is ended first (no unrecorded worker is left
// running) and the write's failure is raised. No pid file is written for a
// failed launch. The pid file is written through a temporary of this
// process's own name, so that no other writer can take it away mid-write.
ProcessId start_watcher(const std::filesystem::path& data_dir,
                        const std::filesystem::path& game_dir, const BuildResult& build,
                        const WorkerProgram& program = running_program());

// The stop of recording: when read_pid names our running worker, ends its
// whole tree (terminate_process_tree) and deletes the pid file (a missing file
// is no error); returns true. Returns false, ending nothing and leaving the
// pid file alone, when no worker of ours is recorded. Fails with
// terminate_process_tree's RuntimeError, and then the pid file stays so that
// the user can try again; a pid file that cannot be deleted fails with its
// OSError after the worker has been ended.
bool stop_watcher(const std::filesystem::path& data_dir,
                  const WorkerProgram& program = running_program());

}  // namespace dl::desktop
