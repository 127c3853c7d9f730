// The plain start of the executable: the desktop window and its event loop.
#pragma once

#include <optional>
#include <string>

#include "desktop_app/window/recorder_desktop.h"

namespace dl::desktop {

// Off Windows, where windows need an X11 or Wayland display server: the
// one-line error when none is named by DISPLAY or WAYLAND_DISPLAY, unless
// QT_QPA_PLATFORM picks a platform that needs none (offscreen, vnc, ...).
// Nothing when a window can be tried.
std::optional<std::string> missing_display_error();

// Runs the window until it is closed and returns the exit status: 1 with a
// one-line error on standard error when there is no display, or when
// start-up fails (no data directory, a failed migration: "<kind>: <message>").
// What `options` leaves empty is read here, once, from the environment and
// the running program: the data directory (local_data_dir), LOCALAPPDATA for
// the notice line, the worker program (running_program) and the packaged
// manifest (bundled_path). Background work still running when the window
// closes is abandoned.
int run_desktop_window(int argc, char** argv, WindowOptions options);

}  // namespace dl::desktop
