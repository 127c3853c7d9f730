// The desktop shell's places on Windows, where Steam is installed natively.
#include "desktop_app/system_places.h"

#include "desktop_app/discovery.h"
#include "failure/failure.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;

// An environment variable that is set and not empty.
std::optional<std::string> env_value(const std::string& name) {
  // An empty value counts as unset. Taken as a base folder, it would turn the paths built below
  // into relative ones, such as DuskLedger\Recorder under the working folder.
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

PathRules native_path_rules() { return PathRules::windows; }

// 2^32 - 1, the top of the unsigned 32-bit range that Windows process identifiers have.
platform::ProcessId largest_process_id() { return 4294967295LL; }

fs::path local_data_dir() {
  const auto base = env_value("LOCALAPPDATA");
  if (!base) throw Failure(kind::RuntimeError, "LOCALAPPDATA is unavailable");
  return platform::utf8_to_path(*base) / "DuskLedger" / "Recorder";
}

// The path argument plays no part here: the folder follows from APPDATA alone, and an unset or
// empty APPDATA is a failure.
fs::path userdata_dir(const fs::path&) {
  const auto base = env_value("APPDATA");
  if (!base) throw Failure(kind::RuntimeError, "APPDATA is unavailable");
  return platform::utf8_to_path(*base) / "Godot" / "app_userdata" / GAME_FOLDER_NAME;
}

// Returns places to look, in order of preference: the registry's answers first, the current user's
// before the machine's, then the fixed folders. Nothing checks that a folder exists or drops
// duplicates, so the caller has to expect both.
std::vector<fs::path> steam_root_candidates() {
  std::vector<fs::path> candidates;
  using platform::RegistryRoot;
  const std::pair<RegistryRoot, const char*> keys[] = {
      {RegistryRoot::current_user, "Software\\Valve\\Steam"},
      {RegistryRoot::local_machine, "SOFTWARE\\WOW6432Node\\Valve\\Steam"},
  };
  for (const auto& [root, key] : keys) {
    for (const char* value : {"SteamPath", "InstallPath"}) {
      // The try sits inside both loops, so a failure costs one value and the remaining lookups
      // still run.
      try {
        if (auto text = platform::read_registry_string(root, key, value)) {
          candidates.push_back(platform::utf8_to_path(*text));
        }
      } catch (const std::exception&) {
        // An unreadable key or value is passed over.
      }
    }
  }
  for (const char* folder : {"C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam",
                             "D:\\Program Files (x86)\\Steam", "D:\\Steam", "E:\\Steam"}) {
    candidates.emplace_back(folder);
  }
  return candidates;
}

}  // namespace dl::desktop
