// The window's slow work as it really is: journal reads through short
// connections, the private-sync switch, the credentials file, the device API,
// the watch worker, the archive export and the release check. Each operation
// is a plain function that the controller runs on a background thread (the
// credentials load before "FORGET THIS DEVICE" aside); none touches a widget.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "desktop_app/watcher_control.h"
#include "desktop_app/window/desktop_controller.h"
#include "recorder/config.h"

namespace dl::desktop {

// Everything the operations need, fixed when the window opens. The shell reads
// the environment and the running program once and passes them in here.
struct DesktopPlaces {
  std::filesystem::path data_dir;
  RecorderConfig config;
  // The program that runs the watch worker and that a recorded worker must be.
  WorkerProgram program;
  // Base address of the web service for registration.
  std::string api_base_url;
  // The release manifest's address, and the packaged manifest used when the
  // online check fails.
  std::string update_manifest_url;
  std::filesystem::path bundled_manifest;
  // The player's calendar, asked at each reading of the Stats page's figures
  // (weeks and months over time); empty: UTC weeks from Monday.
  std::function<StatsCalendar()> calendar;
};

DesktopOperations desktop_operations(const DesktopPlaces& places);

}  // namespace dl::desktop
