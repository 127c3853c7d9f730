// Handing addresses and folders to the desktop on Windows: ShellExecuteW.

#include "platform/internal.h"
#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <shellapi.h>

namespace dl::platform {
namespace {

void shell_open(const std::wstring& target) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; most are Windows error codes.
  if (result <= 32) throw windows::windows_failure(static_cast<DWORD>(result));
}

}  // namespace

void open_url(const std::string& url) {
  if (!internal::is_web_address(url))
    throw Failure(kind::ValueError, "Only http and https addresses can be opened");
  shell_open(windows::wide(url));
}

void open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::status(folder, error);
  if (error) throw failure_for(error, folder);
  if (!std::filesystem::is_directory(status)) {
    throw failure_for(std::make_error_code(std::errc::not_a_directory), folder);
  }
  shell_open(std::filesystem::absolute(folder).wstring());
}

void release_own_console() {
  DWORD processes[2];
  // Only this process on the console: Windows made it for this start.
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace dl::platform
