#include "desktop_app/window/window_settings.h"

#include "common/json.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

constexpr const char* NOTIFICATIONS_MEMBER = "desktopNotifications";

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
  return settings;
}

void write_window_settings(const std::filesystem::path& path, const WindowSettings& settings) {
  atomic_write_json(path, Json::object({{NOTIFICATIONS_MEMBER, settings.notifications}}));
}

}  // namespace dl::desktop
