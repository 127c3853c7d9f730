/*
 * Converts text between UTF-8, code pages and UTF-16, and turns system error codes into Failure
 * values. Both conversion directions ask the API for the size first, then fill a string of that
 * size. Windows codes get their wording from system_text, which goes through narrow so that
 * messages are UTF-8. failure_for sends system-category errors down that path and words the others
 * as errno failures.
 */
#include "platform/windows/windows_support.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace dl::platform {
namespace windows {
namespace {

// The conversion calls take an int length in which -1 means null-terminated, so a size above
// INT_MAX must fail here rather than wrap in the cast.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure(kind::ValueError, "text too long for the system");
  }
  return static_cast<int>(size);
}

std::wstring decode(const char* bytes, std::size_t size, unsigned code_page, DWORD flags) {
  // MultiByteToWideChar fails on a zero length, so empty text would otherwise be reported as
  // undecodable.
  if (size == 0) return {};
  const int length = checked_length(size);
  const int needed = MultiByteToWideChar(code_page, flags, bytes, length, nullptr, 0);
  if (needed <= 0) throw Failure(kind::UnicodeDecodeError, "text is not valid in its encoding");
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(code_page, flags, bytes, length, out.data(), needed);
  return out;
}

std::string system_text(DWORD code) {
  LocalMemory<wchar_t> buffer;
  // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the cast
  // of out(). IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
  if (length == 0 || !buffer.get()) return "Unknown error";
  std::wstring text(buffer.get(), length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

}  // namespace

std::wstring wide(std::string_view text) {
  return decode(text.data(), text.size(), CP_UTF8, MB_ERR_INVALID_CHARS);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = checked_length(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
  return out;
}

std::string from_code_page(const std::string& bytes, unsigned code_page) {
  // Flags 0 substitute undecodable bytes where wide would throw.
  return narrow(decode(bytes.data(), bytes.size(), code_page, 0));
}

Failure windows_failure(DWORD code, const std::filesystem::path& path) {
  std::string message = "[WinError " + std::to_string(code) + "] " + system_text(code);
  if (!path.empty()) message += ": '" + path_to_utf8(path) + "'";
  return Failure(os_failure_kind(std::error_code(static_cast<int>(code), std::system_category())),
                 message);
}

Failure last_windows_failure(const std::filesystem::path& path) {
  // GetLastError must be read before another system call replaces it.
  return windows_failure(GetLastError(), path);
}

// Checks the open handle, not the name. A link is noticed only if the handle was opened with
// FILE_FLAG_OPEN_REPARSE_POINT; otherwise its target is examined.
void require_plain_disk_file(HANDLE handle, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    throw Failure(kind::ValueError, path_to_utf8(path) + " is not a regular file");
  }
}

std::wstring tree_job_name(DWORD pid) {
  return L"Local\\DuskLedgerRecorder-tree-" + std::to_wstring(pid);
}

}  // namespace windows

// --- Failures of platform.h -----------------------------------------------------------

Failure failure_for(const std::error_code& error, const std::filesystem::path& path) {
  // System-category 5 reads "[WinError 5] ..."; generic-category 2 reads "[Errno 2] ...".
  if (error.category() == std::system_category()) {
    return windows::windows_failure(static_cast<DWORD>(error.value()), path);
  }
  std::string message = "[Errno " + std::to_string(error.value()) + "] " + error.message();
  if (!path.empty()) message += ": '" + path_to_utf8(path) + "'";
  return Failure(os_failure_kind(error), message);
}

Failure last_error_failure(const std::filesystem::path& path) {
  return failure_for(std::error_code(errno, std::generic_category()), path);
}

}  // namespace dl::platform
