/*
 * Maps WindowSettings to a JSON object and back, with both directions sharing the same two member
 * names. Reading starts from the struct's defaults and replaces only what the file names, so an
 * absent member keeps its default while one of the wrong type throws. Writing builds the object
 * afresh, so members unknown to this code are dropped.
 */
#include "desktop_app/window/window_settings.h"

#include "common/json.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

constexpr const char* NOTIFICATIONS_MEMBER = "desktopNotifications";
constexpr const char* GAME_FOLDER_MEMBER = "gameFolder";

}  // namespace

WindowSettings read_window_settings(const std::filesystem::path& path) {
  WindowSettings settings;
  if (!platform::path_exists(path)) return settings;
  const Json value = load_json_file(path, SETTINGS_FILE_LIMIT);
  if (!value.is_object()) {
    throw Failure(kind::ValueError, "The window settings are not a JSON object: " + path.string());
  }
  if (const Json* notifications = value.find(NOTIFICATIONS_MEMBER)) {
    if (!notifications->is_bool()) {
      throw Failure(kind::ValueError, std::string("The window setting ") + NOTIFICATIONS_MEMBER +
                                          " is not true or false");
    }
    settings.notifications = notifications->as_bool();
  }
  // A null folder counts as none chosen, but an empty string is refused.
  if (const Json* folder = value.find(GAME_FOLDER_MEMBER); folder && !folder->is_null()) {
    if (!folder->is_string() || folder->as_string().empty()) {
      throw Failure(kind::ValueError, std::string("The window setting ") + GAME_FOLDER_MEMBER +
                                          " is not a folder's path");
    }
    const std::string& text = folder->as_string();
    // The JSON text is UTF-8; going through u8string keeps the path from being read in the
    // system's narrow encoding, which on Windows can differ.
    settings.game_folder = std::filesystem::path(std::u8string(text.begin(), text.end()));
  }
  return settings;
}

void write_window_settings(const std::filesystem::path& path, const WindowSettings& settings) {
  Json value = Json::object({{NOTIFICATIONS_MEMBER, settings.notifications}});
  if (settings.game_folder) {
    const std::u8string text = settings.game_folder->u8string();
    value.set(GAME_FOLDER_MEMBER, Json(std::string(text.begin(), text.end())));
  }
  atomic_write_json(path, value);
}

}  // namespace dl::desktop
