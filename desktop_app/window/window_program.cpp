#include "desktop_app/window/window_program.h"

#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "desktop_app/discovery.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/background_runner.h"
#include "desktop_app/window/palette.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

QtMessageHandler previous_handler = nullptr;

// The toolkit ends the process with an abort on a fatal problem (a display
// that does not answer, a platform plugin that cannot load). Turn that into
// one line on standard error and status 1.
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "RuntimeError: The window cannot be opened: %s\n",
                 message.simplified().toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (previous_handler != nullptr) previous_handler(type, context, message);
}

bool nonempty_env(const char* name) {
  const auto value = platform::get_env(name);
  return value && !value->empty();
}

// The facts of this process and its environment that the window works with,
// read here once: the data directory (LOCALAPPDATA or its stand-ins), the
// running program and the packaged manifest beside it.
void fill_from_environment(WindowOptions& options) {
  if (options.data_dir.empty()) options.data_dir = local_data_dir();
  if (!options.local_app_data) {
    if (const auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
      options.local_app_data = platform::utf8_to_path(*local);
    }
  }
  if (!options.worker_program) options.worker_program = running_program();
  if (options.bundled_manifest.empty()) {
    options.bundled_manifest = bundled_path("update-manifest.json");
  }
}

}  // namespace

std::optional<std::string> missing_display_error() {
  // Windows always has its desktop; the other systems this builds for show
  // windows through an X11 or Wayland display server.
  if (native_path_rules() == PathRules::windows) return std::nullopt;
  if (const auto platform_name = platform::get_env("QT_QPA_PLATFORM");
      platform_name && !platform_name->empty() && platform_name->rfind("xcb", 0) != 0 &&
      platform_name->rfind("wayland", 0) != 0) {
    return std::nullopt;
  }
  if (nonempty_env("DISPLAY") || nonempty_env("WAYLAND_DISPLAY")) return std::nullopt;
  return std::string(
      "RuntimeError: No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set "
      "(run `--worker <command>` to use the recorder without a window)");
}

int run_desktop_window(int argc, char** argv, WindowOptions options) {
  if (const auto error = missing_display_error()) {
    std::cerr << *error << "\n";
    return 1;
  }
  try {
    fill_from_environment(options);
  } catch (const std::exception& error) {
    std::cerr << failure_text(error) << "\n";
    return 1;
  }
  previous_handler = qInstallMessageHandler(message_handler);
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(dark_palette());
  QApplication::setFont(make_font(FontFamily::text, 13));

  RecorderDesktop* window = nullptr;
  try {
    window = new RecorderDesktop(std::move(options));
  } catch (const std::exception& error) {
    std::cerr << failure_text(error) << "\n";
    return 1;
  }
  // The close box destroys the window, which ends the event loop.
  window->setAttribute(Qt::WA_DeleteOnClose, true);
  window->show();
  // Started from the Start menu on Windows: no console window beside it.
  platform::release_own_console();
  const int status = QApplication::exec();
  if (BackgroundRunner::running() > 0) {
    // A start in the middle of its copy, a request waiting for its answer:
    // abandoned where they are, as closing the window promises.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace dl::desktop
