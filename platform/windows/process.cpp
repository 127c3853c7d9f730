// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, standard
// handles redirected and nothing else inherited, and a job object per started
// tree. A detached child's job is named after its process id and the child
// holds a handle to it, so terminate_process_tree finds it from any process
// for as long as the child lives; the child's own children join the job (and
// their children theirs, nested), orphans included.

#include <algorithm>
#include <thread>

#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <winternl.h>

namespace dl::platform {
namespace {

using windows::Handle;
using windows::wide;

constexpr DWORD STILL_RUNNING = 259;  // STILL_ACTIVE

// One argument quoted so that CommandLineToArgvW and the C runtime read it back
// unchanged: backslashes are literal except before a quote.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& argument : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quote_argument(wide(argument));
  }
  return line;
}

Handle inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) throw windows::last_windows_failure("NUL");
  return handle;
}

Handle inheritable_append(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // A link planted under the log's name is opened as itself, and refused.
  Handle handle(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  windows::require_plain_disk_file(handle.get(), path);
  return handle;
}

// Owns a PROC_THREAD_ATTRIBUTE_LIST naming the only handles a child inherits.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw windows::last_windows_failure();
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD error = GetLastError();
      DeleteProcThreadAttributeList(list_);
      throw windows::windows_failure(error);
    }
  }
  ~InheritedHandles() { DeleteProcThreadAttributeList(list_); }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// Starts the program suspended, without a console window, with the three
// standard handles and nothing else inherited.
Started create_suspended(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         HANDLE in, HANDLE out, HANDLE err, DWORD extra_flags) {
  if (argv.empty()) throw Failure(kind::ValueError, "no program to start");
  InheritedHandles inherited({in, out, err});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = inherited.get();
  std::wstring line = command_line(argv);
  // A path is started as it is; a bare name is searched for by the system.
  const std::wstring program = wide(argv.front());
  const bool is_path = program.find_first_of(L"\\/:") != std::wstring::npos;
  const std::wstring folder = cwd.empty() ? std::wstring() : cwd.wstring();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(is_path ? program.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT | extra_flags,
                      nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                      &info)) {
    throw windows::last_windows_failure(argv.front());
  }
  return Started{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

bool exit_code_of(HANDLE process, DWORD& code) { return GetExitCodeProcess(process, &code) != 0; }

Handle open_process(ProcessId pid, DWORD access) {
  if (pid <= 0 || pid > static_cast<ProcessId>(MAXDWORD)) return Handle();
  return Handle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

bool handle_is_running(HANDLE process) {
  DWORD code = 0;
  return exit_code_of(process, code) && code == STILL_RUNNING;
}

// Waits until the process has ended, up to `limit`.
bool wait_for_end(ProcessId pid, std::chrono::milliseconds limit) {
  Handle process = open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return !process_is_running(pid);
  WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  return !handle_is_running(process.get());
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The fallback for a process without a job of ours: the system tool, which
// walks the tree by parent id (and so misses orphans). Its messages come on
// standard output, so both streams are captured.
void end_with_taskkill(ProcessId pid) {
  const CompletedProcess done = run_to_completion(
      {"taskkill.exe", "/PID", std::to_string(pid), "/T", "/F"}, {}, std::chrono::seconds(60));
  if (done.exit_status == 0 || wait_for_end(pid, std::chrono::seconds(5))) return;
  const std::string text = trimmed(windows::from_code_page(done.output, CP_OEMCP));
  throw Failure(
      kind::RuntimeError,
      text.empty() ? "taskkill exited with code " + std::to_string(done.exit_status) : text);
}

// Whether the job holds the process: a job named after an id may be left from
// an ended process whose id was reused. (IsProcessInJob would do, but Wine
// answers it wrongly for a named job.)
bool job_holds(HANDLE job, DWORD pid) {
  std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                    256 * sizeof(ULONG_PTR));
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                  static_cast<DWORD>(buffer.size()), nullptr)) {
      const ULONG_PTR* ids = list->ProcessIdList;
      return std::find(ids, ids + list->NumberOfProcessIdsInList, static_cast<ULONG_PTR>(pid)) !=
             ids + list->NumberOfProcessIdsInList;
    }
    if (GetLastError() != ERROR_MORE_DATA) return false;
    buffer.resize(buffer.size() * 4);
  }
  return false;
}

// The command line of another process, read from its process parameters
// (where ProcessCommandLineInformation is not offered, as under Wine).
std::optional<std::wstring> command_line_from_peb(ProcessId pid) {
  Handle process = open_process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) return std::nullopt;
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic{};
  if (!query ||
      query(process.get(), 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) < 0 ||
      !basic.PebBaseAddress) {
    return std::nullopt;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof parameters,
                         nullptr)) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !ReadProcessMemory(process.get(), parameters.CommandLine.Buffer, line.data(),
                                          parameters.CommandLine.Length, nullptr)) {
    return std::nullopt;
  }
  return line;
}

// Reads a pipe to its end on a thread of its own.
struct PipeReader {
  HANDLE pipe;
  std::string output;
  static DWORD WINAPI run(void* self) {
    auto* reader = static_cast<PipeReader*>(self);
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      reader->output.append(buffer, got);
    }
    return 0;
  }
};

}  // namespace

void ChildProcess::release() {
  if (handles_.process) CloseHandle(static_cast<HANDLE>(handles_.process));
  if (handles_.job) CloseHandle(static_cast<HANDLE>(handles_.job));
  handles_ = {};
  pid_ = 0;
}

ChildProcess spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  Handle in = inheritable_null(GENERIC_READ);
  Handle out = options.stdout_path ? inheritable_append(*options.stdout_path)
                                   : inheritable_null(GENERIC_WRITE);
  Handle err = options.stderr_path ? inheritable_append(*options.stderr_path)
                                   : inheritable_null(GENERIC_WRITE);
  Started started = create_suspended(argv, options.working_dir, in.get(), out.get(), err.get(),
                                     CREATE_NEW_PROCESS_GROUP);
  // The tree's job, named after the child. Without one (an old system that
  // cannot nest jobs) the child still runs; ending it falls back to taskkill.
  Handle job(CreateJobObjectW(nullptr, windows::tree_job_name(started.pid).c_str()));
  if (job && GetLastError() == ERROR_ALREADY_EXISTS)
    job.reset();  // a stale job of an ended process
  if (job && !AssignProcessToJobObject(job.get(), started.process.get())) job.reset();
  if (job) {
    // The child holds the job open for as long as it lives, also after we are gone.
    HANDLE in_child = nullptr;
    DuplicateHandle(GetCurrentProcess(), job.get(), started.process.get(), &in_child, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  }
  if (ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
    const Failure failure = windows::last_windows_failure(argv.front());
    TerminateProcess(started.process.get(), 1);
    throw failure;
  }
  ChildProcess::Handles handles;
  handles.process = started.process.release();
  handles.job = job.release();
  return ChildProcess(started.pid, handles);
}

bool has_exited(ChildProcess& child) {
  if (child.pid() <= 0) return true;
  auto process = static_cast<HANDLE>(child.handles().process);
  if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return false;
  if (!process && process_is_running(child.pid())) return false;
  child = ChildProcess();  // closes the handles
  return true;
}

CompletedProcess run_to_completion(const std::vector<std::string>& argv,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::milliseconds time_limit) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) throw windows::last_windows_failure();
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = inheritable_null(GENERIC_READ);
  Started started =
      create_suspended(argv, working_dir, in.get(), write_end.get(), write_end.get(), 0);
  // Everything the child starts is ended with the job: at the time limit, and
  // when the child exits and leaves something running.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(job.get(), started.process.get())) job.reset();
  }
  ResumeThread(started.thread.get());
  write_end.reset();

  PipeReader reader{read_end.get(), {}};
  Handle reading(CreateThread(nullptr, 0, &PipeReader::run, &reader, 0, nullptr));
  if (!reading) PipeReader::run(&reader);

  CompletedProcess result;
  const auto limit = static_cast<DWORD>(std::clamp<long long>(time_limit.count(), 0, 0x7ffffffe));
  if (WaitForSingleObject(started.process.get(), limit) == WAIT_TIMEOUT) {
    result.timed_out = true;
    if (job) TerminateJobObject(job.get(), 1);
    TerminateProcess(started.process.get(), 1);
    WaitForSingleObject(started.process.get(), INFINITE);
  }
  if (job) TerminateJobObject(job.get(), 1);
  if (reading && WaitForSingleObject(reading.get(), 5000) == WAIT_TIMEOUT) {
    // A process outside the job still holds the pipe: stop reading.
    CancelSynchronousIo(reading.get());
    WaitForSingleObject(reading.get(), INFINITE);
  }
  DWORD code = 0;
  exit_code_of(started.process.get(), code);
  result.exit_status = static_cast<int>(code);
  result.output = std::move(reader.output);
  return result;
}

bool process_is_running(ProcessId pid) {
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  return process && handle_is_running(process.get());
}

std::optional<std::filesystem::path> process_image_path(ProcessId pid) {
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process || !handle_is_running(process.get())) return std::nullopt;
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    path.resize(path.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> process_arguments(ProcessId pid) {
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process || !handle_is_running(process.get())) return std::nullopt;
  // The command line of another process: ProcessCommandLineInformation (60).
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  std::optional<std::wstring> found;
  ULONG size = 0;
  if (query) query(process.get(), 60, nullptr, 0, &size);
  if (size > 0) {
    std::vector<unsigned char> buffer(size);
    if (query(process.get(), 60, buffer.data(), size, &size) >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      found = std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
  }
  if (!found) found = command_line_from_peb(pid);
  if (!found || !handle_is_running(process.get())) return std::nullopt;
  const std::wstring& line = *found;
  int count = 0;
  windows::LocalMemory<wchar_t*> arguments;
  *arguments.out() = CommandLineToArgvW(line.c_str(), &count);
  if (!arguments.get()) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(arguments.get()[i]));
  return out;
}

void adopt_orphaned_descendants() {}  // orphans stay in the job object

void lower_this_thread_priority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void reap_adopted_orphans() {}

bool terminate_process_tree(ProcessId pid, std::chrono::milliseconds grace) {
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process || !handle_is_running(process.get())) return false;
  Handle job(OpenJobObjectW(JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY, FALSE,
                            windows::tree_job_name(static_cast<DWORD>(pid)).c_str()));
  if (job && job_holds(job.get(), static_cast<DWORD>(pid))) {
    TerminateJobObject(job.get(), 1);
    if (wait_for_end(pid, grace + std::chrono::seconds(5))) return true;
  }
  end_with_taskkill(pid);
  return true;
}

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

}  // namespace dl::platform
