/*
 * Starts, interrupts and collects child processes through the operating system's own calls, and
 * changes environment variables and registry values. On Windows, start files each process handle
 * in a map by id; the two waiting functions look it up there, then close it and drop the entry, so
 * an id can be waited for once. On POSIX the id alone is enough, because an ended child stays
 * waitable until waitpid collects it. The map has no lock, so concurrent use needs care. Exit
 * statuses keep the system's raw form: pass the result of wait_for_exit_status to
 * is_interrupted_status unchanged.
 */
#include "tests/platform/os_test_support.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
// Passed to posix_spawn, so a child sees the variables set_env changed before its start.
extern char** environ;
#endif

namespace dl::platform::test {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text must not reach it.
  if (text.empty()) return {};
  // The first call measures and the second fills. The length is given explicitly, so no terminator
  // is counted: "ü" is 2 bytes and yields size 1.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Puts each argument in quotes, so spaces and empty arguments survive: {"a", "b c", ""} becomes
// "a" "b c" "".
std::wstring quoted(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    line += L'"' + wide(arg) + L'"';  // the tests pass no quotes or trailing backslashes here
  }
  return line;
}

// An open handle keeps the exit code readable and the id from being reused after the process has
// ended.
std::map<ProcessId, HANDLE>& started_processes() {
  static std::map<ProcessId, HANDLE> handles;
  return handles;
}

ProcessId start(const std::vector<std::string>& argv, const std::filesystem::path& cwd, DWORD flags,
                HANDLE out) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The standard handles and handle inheritance go together: without out, the child inherits no
  // handles.
  if (out) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it needs a modifiable buffer.
  std::wstring line = quoted(argv);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, out ? TRUE : FALSE, flags, nullptr,
                      cwd.c_str(), &startup, &info)) {
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  }
  CloseHandle(info.hThread);
  started_processes()[info.dwProcessId] = info.hProcess;
  return info.dwProcessId;
}

}  // namespace

ProcessId start_without_platform_layer(const std::vector<std::string>& argv,
                                       const std::filesystem::path& cwd) {
  return start(argv, cwd, CREATE_NO_WINDOW, nullptr);
}

void collect_started_without_platform_layer(ProcessId pid) {
  auto& handles = started_processes();
  const auto found = handles.find(pid);
  // An id that is unknown or already collected returns at once.
  if (found == handles.end()) return;
  WaitForSingleObject(found->second, 30000);
  CloseHandle(found->second);
  handles.erase(found);
}

// A control event reaches only processes that share the caller's console, so without a console
// there is nothing to send through.
bool can_send_interrupt() { return !running_under_wine() && GetConsoleWindow() != nullptr; }

std::string interrupt_skip_reason() {
  return running_under_wine()
             ? "Wine delivers no console control events to a process group"
             : "this test program has no console to deliver a control event through";
}

ProcessId start_interruptible(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd,
                              const std::filesystem::path& stdout_path) {
  // The handle must be inheritable for the child to write through it; the share flags below let a
  // test read the file meanwhile.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the output file");
  // The new group's id equals the child's process id, which is what send_interrupt addresses. A
  // new group starts with CTRL+C disabled, hence CTRL_BREAK_EVENT there.
  const ProcessId pid = start(argv, cwd, CREATE_NEW_PROCESS_GROUP, out);
  CloseHandle(out);
  return pid;
}

void send_interrupt(ProcessId pid) {
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid));
}

int wait_for_exit_status(ProcessId pid) {
  auto& handles = started_processes();
  const auto found = handles.find(pid);
  if (found == handles.end()) return -1;
  WaitForSingleObject(found->second, 60000);
  DWORD code = 0;
  GetExitCodeProcess(found->second, &code);
  CloseHandle(found->second);
  handles.erase(found);
  return static_cast<int>(code);
}

// The code was stored in an int, where this value is negative; the cast restores the unsigned form
// before comparing.
bool is_interrupted_status(int status) { return static_cast<DWORD>(status) == 0xC000013AUL; }

void set_env(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_env(const std::string& name) { SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

bool set_registry_string(const std::string& key, const std::string& name,
                         const std::string& value) {
  const std::wstring data = wide(value);
  // The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
  return RegSetKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str(), REG_SZ,
                         data.c_str(),
                         static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void delete_registry_key(const std::string& key) {
  RegDeleteTreeW(HKEY_CURRENT_USER, wide(key).c_str());
}

int this_thread_lowness() { return -::GetThreadPriority(::GetCurrentThread()); }

#else

namespace {

pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
            const std::filesystem::path* stdout_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so a relative stdout_path is resolved inside cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // posix_spawn wants non-const pointers ending in a null one. They point into this copy, which
  // must stay unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& arg : copy) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

}  // namespace

ProcessId start_without_platform_layer(const std::vector<std::string>& argv,
                                       const std::filesystem::path& cwd) {
  return start(argv, cwd, nullptr);
}

void collect_started_without_platform_layer(ProcessId pid) {
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

bool can_send_interrupt() { return true; }
std::string interrupt_skip_reason() { return {}; }

ProcessId start_interruptible(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd,
                              const std::filesystem::path& stdout_path) {
  return start(argv, cwd, &stdout_path);
}

void send_interrupt(ProcessId pid) { ::kill(static_cast<pid_t>(pid), SIGINT); }

int wait_for_exit_status(ProcessId pid) {
  // 6000 polls of 10 ms bound the wait to about a minute; WNOHANG returns 0 while the child still
  // runs.
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid))
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool is_interrupted_status(int status) {
  // The -1 of a wait that ran out is no wait status, so it is excluded before the macros decode
  // it.
  return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

bool set_registry_string(const std::string&, const std::string&, const std::string&) {
  return false;
}
void delete_registry_key(const std::string&) {}

int this_thread_lowness() {
  errno = 0;
  // Linux keeps a nice value per thread, so the thread id is needed here; the process id would
  // measure the main thread.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

#endif

}  // namespace dl::platform::test
