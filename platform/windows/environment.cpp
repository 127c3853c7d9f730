// Environment, known folders, the running program and the registry on Windows.

#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace dl::platform {
namespace {

using windows::narrow;
using windows::wide;

// An empty variable counts as unset, so known_folder goes on to ask the shell.
std::optional<std::filesystem::path> folder_from_env(const char* name) {
  const auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return utf8_to_path(*value);
}

std::optional<std::filesystem::path> shell_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path) folder = std::filesystem::path(path);
  // The shell allocates the string and the caller frees it, also after a failure; a null pointer
  // is accepted.
  CoTaskMemFree(path);
  return folder;
}

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

const char* const EXECUTABLE_SUFFIX = ".exe";

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = wide(name);
  std::wstring value(256, L'\0');
  while (true) {
    // A length of 0 can mean a missing variable or an empty one, and only the last error tells
    // them apart. An older error left in place could make an empty value look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    // When the buffer is too small, length counts the terminator; on success it does not. A value
    // of 300 characters first gives 301, then 300 in a buffer of 301, which passes the test above.
    // The loop also covers a value that grows between two calls.
    value.resize(length);
  }
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::home:
      if (auto value = folder_from_env("USERPROFILE")) return value;
      return shell_folder(FOLDERID_Profile);
    case KnownFolder::local_app_data:
      if (auto value = folder_from_env("LOCALAPPDATA")) return value;
      return shell_folder(FOLDERID_LocalAppData);
    case KnownFolder::roaming_app_data:
      if (auto value = folder_from_env("APPDATA")) return value;
      return shell_folder(FOLDERID_RoamingAppData);
  }
  return std::nullopt;
}

std::filesystem::path executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw windows::last_windows_failure();
    // A path that does not fit is cut off and the buffer size comes back, not the size needed. So
    // an equal length means truncated, and the buffer doubles: 260, 520, 1040.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  // If the path cannot be resolved, the name Windows reported is still returned.
  return error ? std::filesystem::path(path) : resolved;
}

void use_binary_standard_streams() {
  // Flushed before the switch, so that text already buffered is still written with the old line
  // end translation.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  windows::LocalMemory<wchar_t*> arguments;
  *arguments.out() = CommandLineToArgvW(GetCommandLineW(), &count);
  // argv serves only when Windows cannot split the command line. Otherwise the arguments come from
  // the wide command line, so characters outside the ANSI code page survive.
  if (!arguments.get()) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(arguments.get()[i]));
  return out;
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A missing key, a missing value and a value of another type all give nullopt; no failure is
// thrown.
std::optional<std::string> read_registry_string(RegistryRoot root, const std::string& key,
                                                const std::string& value_name) {
  const std::wstring wide_key = wide(key);
  const std::wstring wide_name = wide(value_name);
  // RRF_RT_REG_SZ also takes REG_EXPAND_SZ values, expanded.
  const DWORD flags = RRF_RT_REG_SZ;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LSTATUS status = RegGetValueW(root_key(root), wide_key.c_str(), wide_name.c_str(), flags,
                                  nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    // Sizes are in bytes. "abc" with its terminator is 8 bytes, so the buffer gets 4 + 1
    // characters and size becomes 10.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = RegGetValueW(root_key(root), wide_key.c_str(), wide_name.c_str(), flags, nullptr,
                          value.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // it grew in between
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The size reported includes the terminator: 8 bytes give 4 characters, and the loop below
    // drops the zero.
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return narrow(value);
  }
  // Reached when the value outgrew its buffer on all four attempts.
  return std::nullopt;
}

}  // namespace dl::platform
