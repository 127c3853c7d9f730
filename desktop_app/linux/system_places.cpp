// The desktop shell's places on Linux, where the player runs the Windows game
// through Steam's Proton (desktops and handhelds alike).
#include "desktop_app/system_places.h"

#include <limits>

#include "desktop_app/discovery.h"
#include "failure/failure.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;

// An environment variable that is set and not empty.
std::optional<std::string> env_value(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path require_home() {
  auto home = platform::known_folder(platform::KnownFolder::home);
  if (!home) throw Failure(kind::RuntimeError, "HOME is unavailable");
  return *home;
}

// The data folder of the XDG base directories: XDG_DATA_HOME when it is an
// absolute path (relative values are to be ignored), else ~/.local/share.
fs::path xdg_data_home() {
  if (auto xdg = env_value("XDG_DATA_HOME")) {
    fs::path path = platform::utf8_to_path(*xdg);
    if (path.is_absolute()) return path;
  }
  return require_home() / ".local" / "share";
}

}  // namespace

PathRules native_path_rules() { return PathRules::posix; }

platform::ProcessId largest_process_id() { return std::numeric_limits<int>::max(); }

fs::path local_data_dir() {
  if (const auto base = env_value("LOCALAPPDATA")) {
    return platform::utf8_to_path(*base) / "DuskLedger" / "Recorder";
  }
  return xdg_data_home() / "DuskLedger" / "Recorder";
}

fs::path userdata_dir(const fs::path& game_dir) {
  if (const auto base = env_value("APPDATA")) {
    return platform::utf8_to_path(*base) / "Godot" / "app_userdata" / GAME_FOLDER_NAME;
  }
  if (!game_dir.empty()) {
    if (auto prefixed = proton_userdata_dir(game_dir)) return *prefixed;
  }
  // Godot's own place for a game run natively follows the XDG data folder.
  return xdg_data_home() / "godot" / "app_userdata" / GAME_FOLDER_NAME;
}

std::vector<fs::path> steam_root_candidates() {
  return {"~/.steam/steam", "~/.steam/root", "~/.local/share/Steam",
          "~/.var/app/com.valvesoftware.Steam/.local/share/Steam"};
}

}  // namespace dl::desktop
