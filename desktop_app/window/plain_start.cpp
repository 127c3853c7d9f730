/*
 * Opens the desktop window with the given configuration, using one base address for service and
 * website and passing on only the program name.
 */
#include "desktop_app/plain_start.h"

#include "desktop_app/window/window_program.h"
#include "private_sync/service_client.h"

namespace dl::desktop {

int plain_start(int, char** argv, const RecorderConfig& config) {
  WindowOptions options;
  options.config = config;
  options.api_base_url = private_sync::api_base_url();
  options.website_url = options.api_base_url;
  return run_desktop_window(1, argv, std::move(options));
}

}  // namespace dl::desktop
