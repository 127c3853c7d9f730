// Child processes on POSIX systems: posix_spawn into a new session, so that a
// child and everything it starts form one process group of their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/internal.h"
#include "platform/platform.h"

extern char** environ;

namespace dl::platform {
namespace {

// Owns a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Owns a posix_spawnattr_t set up for a new session with default signals.
class SessionAttributes {
 public:
  SessionAttributes() {
    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setflags(&attributes_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
  }
  ~SessionAttributes() { posix_spawnattr_destroy(&attributes_); }
  SessionAttributes(const SessionAttributes&) = delete;
  SessionAttributes& operator=(const SessionAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Fd open_fd(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw last_error_failure(path);
  return Fd(fd);
}

// A log file as open_log_for_appending opens it (never through a link).
Fd open_log_fd(const std::filesystem::path& path) {
  const File log = open_log_for_appending(path);
  const int fd = ::fcntl(::fileno(log.get()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw last_error_failure(path);
  return Fd(fd);
}

std::vector<char*> argv_pointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn(std::vector<std::string> argv, FileActions& actions, const std::filesystem::path& cwd) {
  if (argv.empty()) throw Failure(kind::ValueError, "no program to start");
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
  SessionAttributes attributes;
  auto pointers = argv_pointers(argv);
  pid_t pid = 0;
  // A bare name is looked up in PATH, a path is taken as it is.
  const bool search = argv.front().find('/') == std::string::npos;
  const int error = search ? posix_spawnp(&pid, argv.front().c_str(), actions.get(),
                                          attributes.get(), pointers.data(), environ)
                           : posix_spawn(&pid, argv.front().c_str(), actions.get(),
                                         attributes.get(), pointers.data(), environ);
  if (error != 0) throw failure_for(std::error_code(error, std::generic_category()), argv.front());
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends the child with everything it started (its tree, and its process group),
// then collects it.
int kill_group_and_wait(pid_t pid) {
  internal::kill_tree_now(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status);
}

}  // namespace

void ChildProcess::release() {
  // The child goes on; collect it now if it has already exited, so that it does
  // not stay behind as a zombie.
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  }
  pid_ = 0;
}

ChildProcess spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  // Stream files are opened here, so that a failure names the file and not the program.
  Fd null_in = open_fd("/dev/null", O_RDONLY);
  Fd out = options.stdout_path ? open_log_fd(*options.stdout_path) : open_fd("/dev/null", O_WRONLY);
  Fd err = options.stderr_path ? open_log_fd(*options.stderr_path) : open_fd("/dev/null", O_WRONLY);
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), null_in.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err.get(), 2);
  const pid_t pid = spawn(argv, actions, options.working_dir);
  return ChildProcess(pid, {});
}

bool has_exited(ChildProcess& child) {
  if (child.pid() <= 0) return true;
  int status = 0;
  const pid_t result = ::waitpid(static_cast<pid_t>(child.pid()), &status, WNOHANG);
  if (result == 0) return false;
  // Exited now, or already collected (by reap_adopted_orphans): either way it is gone.
  child.forget();
  return true;
}

CompletedProcess run_to_completion(const std::vector<std::string>& argv,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::milliseconds time_limit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw last_error_failure();
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);
  Fd null_in = open_fd("/dev/null", O_RDONLY);
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), null_in.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);
  const pid_t pid = spawn(argv, actions, working_dir);
  write_end.reset();

  CompletedProcess result;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buffer[65536];
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      result.exit_status = kill_group_and_wait(pid);
      return result;
    }
    pollfd poll_fd{read_end.get(), POLLIN, 0};
    const int ready =
        ::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;  // every writer closed its end
    }
  }
  // Output closed; wait for the exit within what is left of the limit.
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      result.exit_status = kill_group_and_wait(pid);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything the child left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  result.exit_status = decode_status(status);
  return result;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

}  // namespace dl::platform
