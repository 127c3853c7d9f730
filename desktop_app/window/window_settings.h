// The window's own choices, kept in a small JSON file of the data directory
// (window-settings.json) so that they outlive the window: for now whether the
// window announces events on the desktop. The journal is the workers'; these
// choices concern the window alone, so they live beside it, not in it.
#pragma once

#include <filesystem>
#include <optional>

namespace dl::desktop {

struct WindowSettings {
  // Desktop notifications through the system tray: a Showdown recorded whole,
  // private sync failing for an hour. On unless the player turned them off.
  bool notifications = true;
  // The game folder the player chose (CHOOSE GAME FOLDER…), looked at before
  // the Steam libraries; nothing: discovery alone.
  std::optional<std::filesystem::path> game_folder;
  bool operator==(const WindowSettings&) const = default;
};

// The settings of the file at `path`; the defaults when there is no such file.
// Fails with ValueError when the file is no JSON object or a member has the
// wrong type, and with the file's own failure when it cannot be read.
WindowSettings read_window_settings(const std::filesystem::path& path);

// Writes the settings through the durable replace (a temporary beside the
// file, flushed, renamed over it): the file is the old one or the new one,
// never a half-written one. Creates the folder when it is missing.
void write_window_settings(const std::filesystem::path& path, const WindowSettings& settings);

}  // namespace dl::desktop
