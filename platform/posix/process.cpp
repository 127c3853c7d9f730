// Child processes on POSIX systems: posix_spawn with a new session, so that a
// child and everything it starts form one process group that can be ended at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/failure.h"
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

// Owns a posix_spawnattr_t set up for a new session.
class SessionAttributes {
 public:
  SessionAttributes() {
    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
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

std::vector<char*> argv_pointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn(std::vector<std::string> argv, FileActions& actions, const std::filesystem::path& cwd) {
  if (argv.empty()) throw Failure("ValueError", "no program to start");
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
  SessionAttributes attributes;
  auto pointers = argv_pointers(argv);
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, argv.front().c_str(), actions.get(), attributes.get(), pointers.data(), environ);
  if (error != 0) throw os_failure(error, argv.front());
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  auto target = [&](int fd, const std::optional<std::filesystem::path>& path) {
    if (path) {
      posix_spawn_file_actions_addopen(actions.get(), fd, path->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else {
      posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_WRONLY, 0);
    }
  };
  target(1, options.stdout_path);
  target(2, options.stderr_path);
  return ChildProcess{spawn(argv, actions, options.working_dir)};
}

bool has_exited(ChildProcess& child) {
  if (child.pid <= 0) return true;
  int status = 0;
  const pid_t result = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
  if (result == 0) return false;
  // Exited now, or already collected / not our child: either way it is gone.
  child.pid = 0;
  return true;
}

CompletedProcess run_to_completion(const std::vector<std::string>& argv,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::milliseconds time_limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw os_failure(errno, "pipe");
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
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
      break;
    }
    pollfd poll_fd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;  // every writer closed its end
    }
  }
  int status = 0;
  if (result.timed_out) {
    // End the whole group: the runner and anything it started.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = decode_status(status);
    return result;
  }
  // Output closed; wait for the exit within what is left of the limit.
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything the child left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  result.exit_status = decode_status(status);
  return result;
}

bool process_is_running(ProcessId pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has exited even though its id still answers.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return true;
  const char state = text[close_paren + 2];
  return state != 'Z' && state != 'X';
}

bool terminate_process_tree(ProcessId pid) {
  if (pid <= 0) return false;
  const bool group = ::kill(-static_cast<pid_t>(pid), SIGKILL) == 0;
  const bool single = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  return group || single;
}

}  // namespace dl::platform
