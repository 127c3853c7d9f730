// Prints, as one JSON line, what the window's discovery finds for the current
// environment (HOME, LOCALAPPDATA, ...): the Steam roots, the discovery
// result and, when a game was found, the userdata folder its watch worker
// would be given. A failure prints "<kind>: <message>" and exits 1.
#include <iostream>

#include "common/json.h"
#include "desktop_app/discovery.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "recorder/config.h"

int main() {
  try {
    const dl::RecorderConfig config = dl::load_recorder_config(
        dl::platform::executable_path().parent_path() / dl::CONFIG_FILE_NAME);
    dl::JsonArray roots;
    for (const auto& root : dl::desktop::steam_roots())
      roots.emplace_back(dl::platform::path_to_utf8(root));
    const dl::desktop::DiscoveryResult found =
        dl::desktop::discover_game(config.supported_steam_builds);
    dl::Json userdata;
    if (found.path) userdata = dl::platform::path_to_utf8(dl::desktop::userdata_dir(*found.path));
    std::cout << dl::compact_json(dl::Json::object({{"roots", dl::Json(std::move(roots))},
                                                    {"discovery", found.to_json()},
                                                    {"userdata", userdata}}))
              << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << dl::failure_text(error) << "\n";
    return 1;
  }
}
