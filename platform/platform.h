// The narrow layer between the system and the operating system: every call
// into the operating system goes through here. One implementation per system,
// chosen in CMake: linux/ + posix/ (what runs on Linux) and windows/.
//
// Conventions of the whole interface:
// - Text is UTF-8 everywhere (arguments, environment, registry values);
//   paths are std::filesystem::path, converted to text only through
//   path_to_utf8 / utf8_to_path.
// - Failures are dl::Failure. Operating-system errors are turned into one
//   once, here, with kinds that mean the same on every system:
//   FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError,
//   NotADirectoryError, else OSError (os_failure_kind in failure/failure.h).
// - Every function may be called from any thread unless it says otherwise.
// - No SQLite, JSON or Qt here.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "failure/failure.h"

namespace dl::platform {

// --- Environment and known folders ---------------------------------------------

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);

enum class KnownFolder {
  home,              // the user's home folder (%USERPROFILE%; $HOME)
  local_app_data,    // per-user data of this machine (%LOCALAPPDATA%; LOCALAPPDATA, else
                     // $XDG_DATA_HOME, else ~/.local/share)
  roaming_app_data,  // per-user data that roams (%APPDATA%; APPDATA, else $XDG_CONFIG_HOME, else
                     // ~/.config)
};
// The folder, or nothing when the system cannot name it (no home folder, an
// empty variable). Environment variables win where they are set, so that
// tests and Proton prefixes can point elsewhere.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();
// The file name ending of executables: ".exe" on Windows, "" elsewhere.
extern const char* const EXECUTABLE_SUFFIX;

// The program's arguments as UTF-8 (on Windows read from the wide command line,
// never through the ANSI code page), argv[0] first. `argc`/`argv` are main's.
std::vector<std::string> command_line_arguments(int argc, char** argv);
// Standard output and standard error write their bytes unchanged: on Windows
// "\n" stays "\n" (no CR added), so printed JSON is the same bytes on every
// system. Called once at the start of main; nothing to do elsewhere.
void use_binary_standard_streams();

// --- Text and paths --------------------------------------------------------------

// The path as UTF-8 text (on Windows from its UTF-16 form, never through the
// ANSI code page). Use this wherever a path becomes JSON, SQL or an argument.
std::string path_to_utf8(const std::filesystem::path& path);
// The path named by UTF-8 text.
std::filesystem::path utf8_to_path(std::string_view text);

// --- Failures ----------------------------------------------------------------------

// The failure for an operating-system error on a path, built once here: the
// kind from os_failure_kind, the message "[Errno N] text: 'path'" for errno
// values and "[WinError N] text: 'path'" for Windows error codes, the path as
// UTF-8. An empty path leaves the ": 'path'" part out.
Failure failure_for(const std::error_code& error, const std::filesystem::path& path = {});
// The same for errno, the last error of the C library calls (fopen, fwrite, ...).
Failure last_error_failure(const std::filesystem::path& path = {});

// --- Files -------------------------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* file) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file with a C `mode` ("rb", "wb", "w", "ab", ...) by its path,
// wide on Windows. Fails with the OS kinds (FileNotFoundError, ...).
File open_file(const std::filesystem::path& path, const char* mode);

// Flushes the stream and asks the system to put the file's data on disk
// (fsync; FlushFileBuffers). Fails with OSError.
void flush_to_disk(std::FILE* file);

// Puts `source` in place of `target` atomically: a reader sees the old or the
// new file, never a mix. Both must be in the same folder and `source` must be
// closed and already flushed to disk (flush_to_disk). After the replace the
// folder entry itself is made durable (fsync of the folder; MoveFileExW with
// MOVEFILE_WRITE_THROUGH), so a power cut after the return keeps the new file.
// Fails with the OS kinds; `target` is then unchanged.
void replace_file_durably(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `path` afresh for writing (a file or link left under that name is
// removed first, never followed), readable and writable by its owner alone:
// POSIX mode 0600, set exactly whatever the umask; on Windows the file takes
// the access list of its folder (the user's own profile). For files that hold
// a secret; write, flush_to_disk, close, then replace_file_durably. Fails
// with the OS kinds.
File create_private_file(const std::filesystem::path& path);

// --- Files that come from outside ------------------------------------------------------

// Why open_outside_file refused a file it could open.
enum class OutsideRefusal {
  none,              // a regular file within the bound: `file` is open
  not_regular_file,  // a FIFO, a device, a folder, a socket, ...
  too_large,         // a regular file larger than the bound
};

struct OutsideFile {
  File file;               // open for reading ("rb") when `refusal` is none
  std::uint64_t size = 0;  // the size when it was opened
  OutsideRefusal refusal = OutsideRefusal::none;
};

// Opens a file that someone else may have put there (Steam's files, the
// game's, a manifest or settings file, a save) for reading, without ever
// waiting: the open itself does not block (POSIX O_NONBLOCK, so a FIFO does
// not wait for a writer; no controlling terminal is taken), and what it opened
// is checked on the open handle, so a name swapped after a look cannot slip
// through. Links are followed (a Steam library may be a link). Whatever is
// not a regular file, or is larger than `max_bytes`, is closed again before a
// byte is read and reported as the refusal. Fails with the OS kinds when the
// file cannot be opened at all (FileNotFoundError, PermissionError, ...).
// With `follow_links` false, a link at the name itself is refused as not a
// regular file (POSIX O_NOFOLLOW; Windows: a reparse point is not opened
// through): for files of the data folder, such as the pid file.
OutsideFile open_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              bool follow_links = true);

// The whole content of an outside file opened as above, never more than
// `max_bytes` (a file that grows while it is read is refused too). Fails with
// ValueError "<path> is not a regular file" or "<path> is larger than N
// bytes", else the OS kinds naming the path.
std::string read_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// --- Files this system creates ---------------------------------------------------------

// Opens a log file for appending, creating it when missing, never through a
// link at its name (POSIX O_NOFOLLOW; Windows: a reparse point is refused)
// and only when it is a regular file, so that output meant for the data
// folder cannot be sent into another user's file. Fails with OSError naming
// the path for a link ("[Errno 40] Too many levels of symbolic links"),
// ValueError "<path> is not a regular file", else the OS kinds.
File open_log_for_appending(const std::filesystem::path& path);

// Creates `folder` and its missing parents for their owner alone: POSIX mode
// 0700 (whatever the umask); Windows: an access list of its own, protected
// from inheritance, that grants the current user, SYSTEM and the
// administrators full control and no one else anything. Folders that exist
// already are left as they are (folder_open_to_others tells whether they may
// be used). Fails with the OS kinds naming the folder.
void create_private_folders(const std::filesystem::path& folder);

// Who, besides the current user, could change what is in `folder`.
struct OpenFolder {
  std::filesystem::path folder;  // `folder` itself or one of its parents
  std::string reason;            // "is owned by another user", "is writable by other users", ...
};
// The first of `folder` and its existing parents (nearest first) through
// which another user could add, replace or link files below it, or nothing.
// POSIX: a folder owned by neither the current user nor root, or writable by
// its group or by others without the sticky bit (a sticky folder such as
// /tmp lets no one replace what another owns in it); `folder` itself must
// moreover belong to the current user. Windows: `folder` itself when its
// access list grants write access to everyone, all users, guests or the
// anonymous (its parents are the user's profile; a parent's access list does
// not tell a sticky folder from an open one, under Wine least of all).
// Missing folders are skipped (they will be created private). Never fails: what cannot be looked
// at is left to the calls that use it.
std::optional<OpenFolder> folder_open_to_others(const std::filesystem::path& folder);

// How write_file_durably writes.
struct DurableWrite {
  // Readable and writable by the owner alone (create_private_file), for files
  // that hold a secret.
  bool owner_only = false;
  // Text mode: every "\n" becomes the platform's line break (CR LF on Windows).
  bool text = false;
};

// Creates a file that did not exist, for writing (POSIX O_CREAT|O_EXCL|
// O_NOFOLLOW; Windows CREATE_NEW, which never opens an existing name or
// follows a link): whatever already has the name, a link planted by another
// user included, makes it fail with FileExistsError and is left alone.
// Mode 0600 (exactly, whatever the umask) when `how.owner_only`, else 0666
// less the umask; text mode when `how.text`.
File create_new_file(const std::filesystem::path& path, const DurableWrite& how);

// The temporary that write_file_durably writes before its replace: a new file
// beside `target`, created by create_new_file under the name
// "<target name>.<16 random hex digits>.tmp", so that no one can guess the
// name and plant a link under it beforehand. The name is in `temporary`.
File create_exclusive_temporary(const std::filesystem::path& target, const DurableWrite& how,
                                std::filesystem::path& temporary);

// The one durable write of the system: puts `bytes` in place of `path` so that
// a reader, and the file after a crash or power cut, holds the old content or
// the new, whole. The bytes go to a temporary of create_exclusive_temporary
// beside `path` (a name of its own each time; nothing already there is
// opened), are flushed to disk, the temporary is renamed over `path`
// (replace_file_durably) and the folder flushed. Missing parent folders are
// created. Fails with the OS kinds naming the file; the temporary file is then
// removed and an earlier `path` is left as it was.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                        DurableWrite how = {});

// Whether `path` names an existing file or folder (links followed). Fails
// with the OS kinds when that cannot be told (no permission on a folder on
// the way, ...).
bool path_exists(const std::filesystem::path& path);
// Whether `path` is a regular file (links followed); false when it or a
// folder on the way is missing. Fails like path_exists otherwise.
bool is_regular_file(const std::filesystem::path& path);
// `path` made absolute against the current folder. Fails with the OS kinds
// when the current folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// One version of a file as the system identifies it: any write to the file
// changes its change time (and usually its size or modification time), a
// replacement changes its file id.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;   // the volume (POSIX st_dev; Windows volume serial number)
  std::uint64_t file_id = 0;  // POSIX inode; Windows file index
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970
  std::int64_t changed_ns = 0;   // last change of data or status (POSIX ctime; Windows ChangeTime)
  std::uint32_t mode = 0;        // POSIX mode; Windows file attributes
};

// The identities of the files `names` in `folder` (symbolic links followed),
// in order, into `identities`: one look-up relative to the opened folder per
// file, no content read. A missing folder or file is an identity with
// `exists` false. Fails with the OS kinds when the folder or a file cannot be
// looked at for another reason (no permission, ...).
void identify_files(const std::filesystem::path& folder, std::span<const std::string> names,
                    std::vector<FileIdentity>& identities);

// Now, on the clock file times are taken from, in nanoseconds since 1970.
// File times lag it by up to the file system's granularity (a few
// milliseconds; 2 seconds on FAT).
std::int64_t file_clock_now_ns();

// An exclusive lock on a file, held while the object lives. The system drops
// it when the process ends, however it ends (a kill included), so a lock that
// can be taken proves that no live holder is left. Move-only.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  explicit operator bool() const { return handle_ != INVALID; }

  // Internal: filled by try_lock_file.
  static constexpr long long INVALID = -1;
  explicit FileLock(long long handle) : handle_(handle) {}

 private:
  long long handle_ = INVALID;  // file descriptor (POSIX) or HANDLE value (Windows)
};

// Takes the exclusive lock of `path` (the file is created empty when missing,
// its folder must exist) without waiting. Returns an empty FileLock when
// another holder has it, the lock otherwise. The lock is independent of other
// openings of the same file in the same process.
// With `children_keep_it`, children started while the lock is held (POSIX:
// through an inherited descriptor) keep it until they end too, so that a
// process they outlive still counts as holding it; without, it is never
// passed on. Windows locks are never passed on. Fails with the OS kinds when
// the file cannot be opened.
FileLock try_lock_file(const std::filesystem::path& path, bool children_keep_it = false);

// --- Interrupts and sleeping ---------------------------------------------------------

// From now on a user interrupt (Ctrl+C: SIGINT; console control events) does not
// end the process; it sets a flag that interrupt_requested reports and wakes
// sleep_unless_interrupted. Call once, from the main thread.
void install_interrupt_handler();
// True once an interrupt arrived after install_interrupt_handler.
bool interrupt_requested();
// Sleeps for `duration`, or less when an interrupt arrives (also one that came
// before the call). Returns true when it returned because of an interrupt.
bool sleep_unless_interrupted(std::chrono::nanoseconds duration);
// Ends the process the way an unhandled interrupt would (killed by SIGINT;
// exit code STATUS_CONTROL_C_EXIT), after flushing standard output.
[[noreturn]] void end_as_interrupted();

// --- Child processes ---------------------------------------------------------------

using ProcessId = long long;

// Owner of a started child: its process handle (Windows: the process and its
// job object), released on destruction without ending the child. Move-only.
// The child is never waited for otherwise and may outlive its owner.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId pid() const { return pid_; }
  // True while this object names a child that has not been seen to exit.
  explicit operator bool() const { return pid_ > 0; }

  // Internal: filled by spawn_detached.
  struct Handles {
    void* process = nullptr;  // Windows HANDLE of the process
    void* job = nullptr;      // Windows HANDLE of its job object
  };
  ChildProcess(ProcessId pid, Handles handles) : pid_(pid), handles_(handles) {}
  Handles& handles() { return handles_; }
  void forget() { pid_ = 0; }

 private:
  void release();
  ProcessId pid_ = 0;
  Handles handles_;
};

struct DetachedOptions {
  std::filesystem::path working_dir;                 // required
  std::optional<std::filesystem::path> stdout_path;  // appended to (created); else the null device
  std::optional<std::filesystem::path> stderr_path;  // appended to (created); else the null device
};

// Starts argv[0] (a path, or a bare name searched in PATH) with the arguments,
// standard input from the null device, without a console window and in a
// tree of its own that terminate_process_tree can end as a whole (Linux: a new
// session; Windows: CREATE_NO_WINDOW and a job object per child, which the
// child's own children join). Does not wait. Fails with the OS kinds when the
// program cannot be started or a stream file cannot be opened.
ChildProcess spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options);

// Non-blocking: true once the child has exited (its exit status is collected
// and dropped, the handles are released). Safe to call repeatedly.
bool has_exited(ChildProcess& child);

struct CompletedProcess {
  int exit_status = 0;  // the exit status; 128 + signal when ended by a signal (Linux)
  std::string output;   // standard output and standard error, combined, in order
  bool timed_out = false;
};

// Runs a program to completion with the given working folder, empty standard
// input, no console window and combined output captured. When `time_limit`
// passes first, the child and every process it started are ended and
// `timed_out` is set. Processes the child leaves running when it exits are
// ended too. Fails with the OS kinds when the program cannot be started.
CompletedProcess run_to_completion(const std::vector<std::string>& argv,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::milliseconds time_limit);

// The process id of the calling process.
ProcessId current_process_id();

// True when a process with this id exists and has not yet exited (a zombie
// counts as exited). Works for processes that are not our children.
// Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + GetExitCodeProcess.
bool process_is_running(ProcessId pid);

// The executable file of a running process, or nothing when the process is
// gone or may not be inspected.
std::optional<std::filesystem::path> process_image_path(ProcessId pid);

// The argument vector of a running process (argv[0] first), or nothing when
// the process is gone or its arguments cannot be read.
std::optional<std::vector<std::string>> process_arguments(ProcessId pid);

// Makes the calling process adopt the descendants its children leave behind
// (Linux: PR_SET_CHILD_SUBREAPER), so that terminate_process_tree on it still
// reaches a grandchild whose parent already exited. Windows keeps such
// grandchildren in the job object and needs nothing here. Long-lived workers
// that start workers of their own call it once at start.
void adopt_orphaned_descendants();
// Collects adopted descendants that have exited, so that they do not stay
// behind as zombies; a child of spawn_detached collected here reads as exited
// to has_exited. A process that called adopt_orphaned_descendants calls this
// now and then (the watch loop: every pass). Nothing to do on Windows.
void reap_adopted_orphans();

// Lowers the scheduling priority of the calling thread alone, for background
// work of a process whose other threads must keep their pace (the watch
// loop's outbox pass beside its observation passes). Linux: the thread's nice
// value raised by 10 (at most 19). Windows: THREAD_PRIORITY_BELOW_NORMAL.
// Best effort: a refusal leaves the priority as it was.
void lower_this_thread_priority();

// Ends the process and every process it started, grandchildren whose parent
// already exited included (see adopt_orphaned_descendants and the job object
// of spawn_detached). Linux: the tree is walked in /proc and signalled, TERM
// first, then KILL after `grace`. Windows: the job object is terminated, else
// `taskkill.exe /PID n /T /F`. Blocks until done.
// Returns false when no such process was running (nothing to end), true once the
// process has ended. Fails with RuntimeError when it is still running afterwards;
// the message is the system's explanation (for taskkill: its output, stripped,
// or "taskkill exited with code N" when it printed nothing).
bool terminate_process_tree(ProcessId pid,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// --- Protection of secrets for the current user ---------------------------------------

// Seals bytes so that only the current user on this machine can unseal them, and
// only with the same `entropy`. Windows: CryptProtectData (flags 0, the
// description given, the entropy as optional entropy). Linux: AES-256-GCM under a
// per-user key file "protection.key" in <local_app_data>/DuskLedger (created
// with mode 0600 on first use), the entropy as associated data.
// Fails with OSError when the system refuses, PermissionError when the key file
// can be read by others than its owner.
std::string protect_data(const std::string& plain, const std::string& entropy,
                         const std::string& description = {});
// The bytes protect_data sealed. Fails with OSError for other entropy, damaged
// bytes, another user's or machine's data (and PermissionError as above).
std::string unprotect_data(const std::string& sealed, const std::string& entropy);

// --- Registry ----------------------------------------------------------------------

enum class RegistryRoot { current_user, local_machine };
// A string value (REG_SZ or REG_EXPAND_SZ, expanded) as UTF-8, or nothing when the
// key or value is missing, not a string or unreadable. Always nothing off Windows.
std::optional<std::string> read_registry_string(RegistryRoot root, const std::string& key,
                                                const std::string& value_name);

// --- Handing over to the desktop ------------------------------------------------------

// Opens an http(s) address in the default browser (ShellExecuteW; xdg-open).
// Fails with ValueError for any other scheme, OSError when nothing could be started.
void open_url(const std::string& url);
// Opens a folder in the file browser. Fails with NotADirectoryError /
// FileNotFoundError when it is not an existing folder, OSError otherwise.
void open_folder(const std::filesystem::path& folder);
// A window started from the Start menu or Explorer: the programs are console
// programs (the worker prints to its console), so Windows gives such a start
// a console window of its own; this closes it when no other program shares
// it (a start from a command prompt keeps its console). Nothing elsewhere.
void release_own_console();

// --- Test support ------------------------------------------------------------------------

// True when running under Wine (ntdll exports wine_get_version); always false off Windows.
bool running_under_wine();

}  // namespace dl::platform
