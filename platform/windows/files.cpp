// Files on Windows: wide paths, FlushFileBuffers before the replace and
// MoveFileExW with write-through for the replace itself.
#include <io.h>

#include "platform/windows/windows_support.h"

namespace dl::platform {

File open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode = windows::wide(mode);
  std::FILE* file = _wfopen(path.c_str(), wide_mode.c_str());
  if (!file) throw last_error_failure(path);
  return File(file);
}

void flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) throw last_error_failure();
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) throw windows::last_windows_failure();
}

void replace_file_durably(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Write-through: the call returns once the move is on disk, folder entry included.
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw windows::last_windows_failure(target);
  }
}

}  // namespace dl::platform

namespace dl::platform {
namespace {

HANDLE lock_handle(long long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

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
