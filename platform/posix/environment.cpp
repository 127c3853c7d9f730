// Environment and known folders on POSIX systems: Windows' variables win when
// set (a Proton prefix or a test may set them), else the XDG folders.
#include <cstdlib>

#include "platform/platform.h"

namespace dl::platform {
namespace {

std::optional<std::filesystem::path> folder_from_env(const char* name) {
  const auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return utf8_to_path(*value);
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const auto home = folder_from_env("HOME");
  switch (folder) {
    case KnownFolder::home: return home;
    case KnownFolder::local_app_data:
      if (auto value = folder_from_env("LOCALAPPDATA")) return value;
      if (auto value = folder_from_env("XDG_DATA_HOME")) return value;
      if (home) return *home / ".local" / "share";
      return std::nullopt;
    case KnownFolder::roaming_app_data:
      if (auto value = folder_from_env("APPDATA")) return value;
      if (auto value = folder_from_env("XDG_CONFIG_HOME")) return value;
      if (home) return *home / ".config";
      return std::nullopt;
  }
  return std::nullopt;
}

void use_binary_standard_streams() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

const char* const EXECUTABLE_SUFFIX = "";

bool running_under_wine() { return false; }

std::optional<std::string> read_registry_string(RegistryRoot, const std::string&,
                                                const std::string&) {
  return std::nullopt;  // there is no registry here
}

}  // namespace dl::platform
