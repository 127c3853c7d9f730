// A fake user home per test: HOME points into a scratch folder and the
// variables that choose the desktop shell's places are cleared, then all are
// restored when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace dl::test {

// Sets and clears environment variables; restores every one it touched.
class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void clear(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A scratch folder with home/ as HOME and LOCALAPPDATA, APPDATA and
// XDG_DATA_HOME cleared.
struct FakeHome {
  ScratchDir scratch;
  std::filesystem::path home = scratch / "home";
  EnvironmentGuard env;

  FakeHome() {
    std::filesystem::create_directories(home);
    env.set("HOME", home.string());
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"}) env.clear(name);
  }
  // The usual Linux Steam folder, ~/.local/share/Steam.
  std::filesystem::path steam() const { return home / ".local" / "share" / "Steam"; }
  // The Flatpak Steam folder.
  std::filesystem::path flatpak_steam() const {
    return home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  }
  // ~/.steam/<name> as a link to `target`, as Steam makes ~/.steam/steam and ~/.steam/root.
  void link_dot_steam(const std::string& name, const std::filesystem::path& target) const {
    std::filesystem::create_directories(home / ".steam");
    std::filesystem::create_directory_symlink(target, home / ".steam" / name);
  }
};

}  // namespace dl::test
