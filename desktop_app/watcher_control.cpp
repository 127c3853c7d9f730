#include "desktop_app/watcher_control.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop_app/isolated_runtime.h"
#include "desktop_app/system_places.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A pid file is a few digits; anything much longer is not one, and is not
// read whole on every status refresh.
constexpr std::size_t PID_FILE_READ_LIMIT = 4096;

// How long a stop waits for the killed worker to be gone.
constexpr auto STOP_WAIT = std::chrono::seconds(5);

// How long a start waits for another start of the same data directory (which
// may be copying the whole game for its isolated runtime) before giving up.
constexpr auto START_LOCK_WAIT = std::chrono::minutes(10);
constexpr auto START_LOCK_POLL = std::chrono::milliseconds(20);

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return platform::path_to_utf8(ec ? path : absolute.lexically_normal());
}

// The pid file's text, or nothing when it cannot be opened or read, is not a
// regular file (a link is not followed, a FIFO not waited on) or is too long
// to be one.
std::optional<std::string> read_head(const fs::path& path) {
  const std::optional<std::string> nothing;
  platform::OutsideFile opened = platform::open_outside_file(path, PID_FILE_READ_LIMIT, false);
  if (opened.refusal != platform::OutsideRefusal::none) return nothing;
  std::string text(PID_FILE_READ_LIMIT + 1, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), opened.file.get());
  if (std::ferror(opened.file.get())) return nothing;
  text.resize(got);
  return text;
}

// Creates the file when missing and checks that it opens for appending, never
// through a link planted under its name.
void open_for_appending(const fs::path& path) { platform::open_log_for_appending(path); }

// Waits until the process is gone (a zombie counts as gone).
bool wait_until_gone(ProcessId pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (platform::process_is_running(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The data directory a worker's arguments name after `--data-dir`.
std::optional<fs::path> data_dir_argument(const std::vector<std::string>& arguments) {
  static constexpr std::string_view OPTION = "--data-dir";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == OPTION && i + 1 < arguments.size()) {
      return platform::utf8_to_path(arguments[i + 1]);
    }
    if (argument.size() > OPTION.size() && argument.starts_with(OPTION) &&
        argument[OPTION.size()] == '=') {
      return platform::utf8_to_path(std::string_view(argument).substr(OPTION.size() + 1));
    }
  }
  return std::nullopt;
}

// Takes the start lock of the data directory, waiting while another start holds it.
platform::FileLock take_start_lock(const fs::path& data_dir) {
  const fs::path lock_path = watcher_start_lock_path(data_dir);
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) throw platform::failure_for(ec, lock_path.parent_path());
  const auto give_up = Clock::now() + START_LOCK_WAIT;
  while (true) {
    platform::FileLock lock = platform::try_lock_file(lock_path);
    if (lock) return lock;
    if (Clock::now() >= give_up) {
      throw Failure(kind::RuntimeError,
                    "Another start of recording for this data folder did not finish");
    }
    std::this_thread::sleep_for(START_LOCK_POLL);
  }
}

}  // namespace

WorkerProgram running_program() {
  const fs::path executable = platform::executable_path();
  return WorkerProgram{executable, executable.parent_path()};
}

// --- The pid file ------------------------------------------------------------------

std::optional<ProcessId> parse_pid(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(blanks);
  const std::string digits = text.substr(first, last - first + 1);
  ProcessId value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > largest_process_id()) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<ProcessId> read_pid(const fs::path& pid_file, const WorkerProgram& program) {
  try {
    const auto text = read_head(pid_file);
    if (!text || text->size() > PID_FILE_READ_LIMIT) return std::nullopt;
    const auto pid = parse_pid(*text);
    if (!pid || !is_watch_worker(*pid, program, pid_file.parent_path())) return std::nullopt;
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;  // the refresh must go on whatever the file holds
  }
}

// --- Processes ---------------------------------------------------------------------

bool process_is_running(ProcessId pid) {
  if (pid < 1 || pid > largest_process_id()) return false;
  return platform::process_is_running(pid);
}

bool is_watch_worker(ProcessId pid, const WorkerProgram& program, const fs::path& data_dir) {
  if (!process_is_running(pid)) return false;
  try {
    const auto image = platform::process_image_path(pid);
    if (!image || !same_path(*image, program.executable)) return false;
    const auto arguments = platform::process_arguments(pid);
    if (!arguments || arguments->size() < 3 || (*arguments)[1] != "--worker" ||
        (*arguments)[2] != "watch") {
      return false;
    }
    const auto named = data_dir_argument(*arguments);
    return named && same_path(*named, platform::utf8_to_path(absolute_text(data_dir)));
  } catch (const std::exception&) {
    return false;
  }
}

void terminate_process_tree(ProcessId pid) {
  std::string reason;
  try {
    platform::terminate_process_tree(pid);
  } catch (const Failure& failure) {
    // RuntimeError carries the system's own explanation; any other kind (the
    // tool or call that ends the tree could not even start) is shown whole.
    reason = failure.is(kind::RuntimeError) ? failure.message() : failure.text();
  } catch (const std::exception& error) {
    reason = failure_text(error);
  }
  // A worker that ended by itself meanwhile is stopped all the same.
  if (wait_until_gone(pid, STOP_WAIT)) return;
  if (reason.empty()) reason = "the process is still running";
  throw Failure(kind::RuntimeError, "Unable to stop Recorder worker: " + reason);
}

// --- Commands ------------------------------------------------------------------------

std::vector<std::string> worker_command(const std::vector<std::string>& arguments,
                                        const WorkerProgram& program) {
  std::vector<std::string> command{platform::path_to_utf8(program.executable), "--worker"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::vector<std::string> watch_command(const fs::path& userdata, const fs::path& data_dir,
                                       const fs::path& game_dir, const fs::path& isolated_dir,
                                       const BuildResult& build) {
  if (!build.supported || !build.steam_build) {
    throw Failure(kind::RuntimeError, "A supported Quorvel Showdown installation is required");
  }
  return {"watch",
          "--userdata-dir",
          absolute_text(userdata),
          "--data-dir",
          absolute_text(data_dir),
          "--game-dir",
          absolute_text(game_dir),
          "--isolated-game-dir",
          absolute_text(isolated_dir),
          "--native-lib-dir",
          absolute_text(game_dir),
          "--steam-build",
          std::to_string(*build.steam_build),
          "--exe-sha256",
          build.exe_sha256,
          "--pack-sha256",
          build.pack_sha256,
          "--interval",
          WATCH_INTERVAL_TEXT};
}

// --- Start and stop ------------------------------------------------------------------

ProcessId start_watcher(const fs::path& data_dir, const fs::path& game_dir,
                        const BuildResult& build, const WorkerProgram& program) {
  // Nothing is written into a folder where another user could have planted links.
  prepare_data_dir(data_dir);
  // Held until the new worker is recorded: a second start waits here and then
  // finds that worker running.
  const platform::FileLock start_lock = take_start_lock(data_dir);
  if (const auto running = read_pid(pid_file_path(data_dir), program)) return *running;

  const fs::path isolated = isolated_copy(data_dir, game_dir, build);

  platform::create_folders_durably(logs_dir(data_dir));
  const fs::path out_log = watcher_log_path(data_dir);
  const fs::path error_log = watcher_error_log_path(data_dir);
  open_for_appending(out_log);
  open_for_appending(error_log);

  const auto command = worker_command(
      watch_command(userdata_dir(game_dir), data_dir, game_dir, isolated, build), program);
  platform::ChildProcess child =
      platform::spawn_detached(command, {program.working_dir, out_log, error_log});
  const ProcessId pid = child.pid();
  try {
    platform::write_file_durably(pid_file_path(data_dir), std::to_string(pid));
  } catch (...) {
    // A worker that no pid file names could never be found or stopped again.
    try {
      platform::terminate_process_tree(pid);
    } catch (const std::exception&) {
    }
    wait_until_gone(pid, STOP_WAIT);
    platform::has_exited(child);  // collect it: it is our own child
    throw;
  }
  return pid;
}

bool stop_watcher(const fs::path& data_dir, const WorkerProgram& program) {
  const fs::path pid_file = pid_file_path(data_dir);
  const auto pid = read_pid(pid_file, program);
  if (!pid) return false;
  terminate_process_tree(*pid);
  std::error_code ec;
  fs::remove(pid_file, ec);
  if (ec) throw platform::failure_for(ec, pid_file);
  return true;
}

}  // namespace dl::desktop
