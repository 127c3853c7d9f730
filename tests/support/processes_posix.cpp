// Running the built programs from the tests (POSIX: posix_spawn, waitpid,
// signals). The Windows build of the test support leaves this file out.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

// Starts the built programs as child processes, with standard input empty and each output stream
// going to its own file in a scratch folder. Both the blocking runner and the background class go
// through one spawn helper, which returns a process id that its caller must reap with waitpid. The
// runner reads the files after the child has ended, while the background class rereads them as the
// child writes. Its done_ flag records that the child has been reaped, and the destructor kills
// and reaps a child for which it is still false.
extern char** environ;

namespace dl::test {
namespace {

// This process's environment with the given variables set.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  // The map keeps one value per name, so a variable in `env` replaces the inherited one instead of
  // appearing twice.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Only the first '=' separates name from value: "A=b=c" becomes name "A" with value "b=c".
    // Entries without '=' are dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  return env_text;
}

// Starts a program with empty standard input and its output streams going to
// the two files, in `cwd` when given.
pid_t spawn_with_output_files(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env,
                              const std::filesystem::path& out_path,
                              const std::filesystem::path& err_path,
                              const std::filesystem::path& cwd) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of argv_text, so that vector must be complete before
  // this loop and stay unchanged until posix_spawn returns. The same holds for env_text and envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added, so relative output paths are resolved before
  // the folder changes. A relative program path is resolved after it, in `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. The actions are destroyed
  // before the check so that they are released on failure too.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

}  // namespace

// Blocks without a time limit until the program ends. Output goes to files and not pipes, so a
// program that prints a lot cannot stall on a full pipe.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& cwd) {
  ScratchDir streams;
  const pid_t pid =
      spawn_with_output_files(program, args, env, streams / "out", streams / "err", cwd);
  int status = 0;
  // A signal handled by the test process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_text(streams / "out");
  result.err = read_text(streams / "err");
  return result;
}

ProgramResult run_worker(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::filesystem::path& cwd) {
  std::vector<std::string> full{"--worker"};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(bin_dir() / "duskledger-recorder", full, env, cwd);
}

// The paths use streams_, which works because that member is declared before pid_ and is therefore
// constructed first. The empty last argument leaves the child in the test's own working folder.
BackgroundProgram::BackgroundProgram(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env)
    : pid_(spawn_with_output_files(program, args, env, streams_ / "out", streams_ / "err", {})) {}

BackgroundProgram::~BackgroundProgram() {
  // After wait() has reaped the child, its process id may belong to another process, so it must
  // not be signalled here. Otherwise the child is gone before streams_ removes its output folder.
  if (!done_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  }
}

std::string BackgroundProgram::out() const { return read_text(streams_ / "out"); }
std::string BackgroundProgram::err() const { return read_text(streams_ / "err"); }

// `ready` gets the whole output so far on each poll, which may end in the middle of a line.
bool BackgroundProgram::wait_for_out(const std::function<bool(const std::string&)>& ready,
                                     double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(out())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches output that arrived during the final sleep.
  return ready(out());
}

void BackgroundProgram::send_signal(int signal_number) {
  ::kill(static_cast<pid_t>(pid_), signal_number);
}

int BackgroundProgram::wait(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG the call returns 0 at once while the child is still running.
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) {
      done_ = true;
      if (WIFSIGNALED(status)) {
        end_signal_ = WTERMSIG(status);
        return -2;
      }
      return WEXITSTATUS(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // done_ is still false here, so the destructor will kill the child.
  return -1;
}

}  // namespace dl::test
