// Helpers of the Windows implementation: UTF-8 <-> UTF-16, handle owners and
// failures from Windows error codes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace dl::platform::windows {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
// Bytes of a code page (taskkill's output) as UTF-8.
std::string from_code_page(const std::string& bytes, unsigned code_page);

// The failure for a Windows error code on a path: "[WinError N] text: 'path'".
Failure windows_failure(DWORD code, const std::filesystem::path& path = {});
// The failure for GetLastError().
Failure last_windows_failure(const std::filesystem::path& path = {});

// Owns a HANDLE (closed with CloseHandle). INVALID_HANDLE_VALUE counts as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns memory the system handed out with LocalAlloc.
template <typename T>
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (pointer_) LocalFree(pointer_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  T* get() const { return pointer_; }
  T** out() { return &pointer_; }

 private:
  T* pointer_ = nullptr;
};

// Fails with ValueError "<path> is not a regular file" unless the handle is
// a file on a disk that is neither a folder nor a reparse point (a link).
void require_plain_disk_file(HANDLE handle, const std::filesystem::path& path);

// The name of the job object that holds the tree of the process with this id.
std::wstring tree_job_name(DWORD pid);

}  // namespace dl::platform::windows
