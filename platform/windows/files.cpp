// Files on Windows: wide paths, FlushFileBuffers before the replace and
// MoveFileExW with write-through for the replace itself.
#include <fcntl.h>
#include <io.h>

#include "platform/internal.h"
#include "platform/windows/windows_support.h"

#include <cstdint>
#include <string_view>

namespace dl::platform {

namespace {

// A file opened for reading shares reading, writing and deletion: the game
// replaces its save files while the recorder reads them, and a reader that
// denied deletion would make the game's replace fail.
std::FILE* open_shared_for_reading(const std::filesystem::path& path, const char* mode) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int text = std::string_view(mode) == "r" ? _O_TEXT : _O_BINARY;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | text);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);
  return file;
}

}  // namespace

File open_file(const std::filesystem::path& path, const char* mode) {
  const std::string_view read_mode(mode);
  if (read_mode == "r" || read_mode == "rb") {
    if (std::FILE* file = open_shared_for_reading(path, mode)) return File(file);
    // The C library's own open reports the failure with its errno, as on
    // every other system ("[Errno 2] No such file or directory").
  }
  const std::wstring wide_mode = windows::wide(mode);
  std::FILE* file = _wfopen(path.c_str(), wide_mode.c_str());
  if (!file) throw last_error_failure(path);
  return File(file);
}

void flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) throw last_error_failure();
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
    throw windows::last_windows_failure();
}

namespace internal {

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the move is on disk, folder entry included.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw windows::last_windows_failure(to);
  }
}

// Windows has no documented call that makes a folder's entries durable the
// way fsync of a folder does on POSIX: FlushFileBuffers needs a handle opened
// for writing, which a folder does not give to a program without backup
// rights. What we rely on instead: NTFS logs every change of a folder (a file
// or folder made, renamed, removed) in its metadata journal, written in order,
// and a write-through rename (rename_replacing) returns only once the move is
// on disk, so the entries logged before it should be on disk too. A folder
// made by create_folders_durably then becomes durable at the next
// write-through rename, which every durable file write ends with; a power cut
// between the two can lose the empty folder. This is what the documentation
// lets us expect, not something tested here (Wine runs on the host's file
// system), and FAT volumes, which keep no journal, are not protected at all.
void flush_folder_entries(const std::filesystem::path& /*folder*/) {}

void flush_file_at(const std::filesystem::path& path) {
  windows::Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  if (!FlushFileBuffers(handle.get())) throw windows::last_windows_failure(path);
}

}  // namespace internal

File create_private_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      throw windows::windows_failure(error, path);
    }
  }
  // CREATE_NEW: never an existing file; the access list is the folder's (the user's profile).
  windows::Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_BINARY);
  if (fd < 0) throw windows::last_windows_failure(path);
  handle.release();
  std::FILE* file = _wfdopen(fd, L"wb");
  if (file == nullptr) {
    _close(fd);
    throw windows::last_windows_failure(path);
  }
  return File(file);
}

namespace {

// The handle as a C stream, or the failure naming the path; the handle is
// the stream's (or closed) afterwards.
File stream_of(windows::Handle& handle, int flags, const wchar_t* mode,
               const std::filesystem::path& path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) throw windows::last_windows_failure(path);
  handle.release();
  std::FILE* file = _wfdopen(fd, mode);
  if (file == nullptr) {
    _close(fd);
    throw windows::last_windows_failure(path);
  }
  return File(file);
}

}  // namespace

File create_new_file(const std::filesystem::path& path, const DurableWrite& how) {
  // CREATE_NEW fails on any existing name, a link included, and never follows
  // one. The access list is the folder's (the data folder's is the user's own).
  windows::Handle handle(
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  return how.text ? stream_of(handle, _O_WRONLY | _O_TEXT, L"w", path)
                  : stream_of(handle, _O_WRONLY | _O_BINARY, L"wb", path);
}

OutsideFile open_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              bool follow_links) {
  // Backup semantics so that a folder opens too and is refused as what it is.
  // Opening a pipe or a device does not wait; it is refused by its type.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  windows::Handle handle(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  BY_HANDLE_FILE_INFORMATION information{};
  const DWORD refused =
      FILE_ATTRIBUTE_DIRECTORY | (follow_links ? 0 : FILE_ATTRIBUTE_REPARSE_POINT);
  if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &information) ||
      (information.dwFileAttributes & refused) != 0) {
    return {nullptr, 0, OutsideRefusal::not_regular_file};
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_bytes) return {nullptr, size, OutsideRefusal::too_large};
  return {stream_of(handle, _O_RDONLY | _O_BINARY, L"rb", path), size, OutsideRefusal::none};
}

File open_log_for_appending(const std::filesystem::path& path) {
  windows::Handle handle(
      CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) throw windows::last_windows_failure(path);
  windows::require_plain_disk_file(handle.get(), path);
  return stream_of(handle, _O_WRONLY | _O_APPEND | _O_BINARY, L"ab", path);
}

namespace {

// FILETIME ticks (100 ns since 1601) as nanoseconds since 1970.
std::int64_t unix_nanoseconds(std::int64_t ticks) {
  constexpr std::int64_t TICKS_1601_TO_1970 = 116444736000000000LL;
  return (ticks - TICKS_1601_TO_1970) * 100;
}

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

void identify_files(const std::filesystem::path& folder, std::span<const std::string> names,
                    std::vector<FileIdentity>& identities) {
  identities.assign(names.size(), FileIdentity{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::filesystem::path path = folder / utf8_to_path(names[i]);
    windows::Handle handle(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
      throw windows::windows_failure(error, path);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle.get(), &information) ||
        !GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic)) {
      throw windows::last_windows_failure(path);
    }
    FileIdentity& identity = identities[i];
    identity.exists = true;
    identity.device = information.dwVolumeSerialNumber;
    identity.file_id =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    identity.modified_ns = unix_nanoseconds(ticks_of(information.ftLastWriteTime));
    identity.changed_ns = unix_nanoseconds(basic.ChangeTime.QuadPart);
    identity.mode = information.dwFileAttributes;
  }
}

std::int64_t file_clock_now_ns() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return unix_nanoseconds(ticks_of(now));
}

}  // namespace dl::platform

namespace dl::platform {
namespace {

HANDLE lock_handle(long long value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace

FileLock::~FileLock() {
  if (handle_ != INVALID) CloseHandle(lock_handle(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID) CloseHandle(lock_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

FileLock try_lock_file(const std::filesystem::path& path, bool /*children_keep_it*/) {
  // LockFileEx locks belong to the handle and end with the process; the handle
  // is not inheritable, so a child never holds it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw windows::last_windows_failure(path);
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return FileLock();
    throw windows::windows_failure(code, path);
  }
  return FileLock(static_cast<long long>(reinterpret_cast<intptr_t>(file)));
}

}  // namespace dl::platform
