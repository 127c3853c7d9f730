// screen_grab: saves what an X display shows as a PNG, for the window's
// screenshots under Xvfb. It reads the display's own framebuffer, so the
// picture is what the running program drew.
//
//   screen_grab --output FILE.png [--x X --y Y --width W --height H]
//
// The display is the one DISPLAY names. Exit status 0 when saved, 1 when the
// display or the file failed, 2 for a malformed command line.
#include <QGuiApplication>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string output;
  int x = 0, y = 0, width = -1, height = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--output") {
      output = value;
    } else if (name == "--x") {
      x = std::atoi(value);
    } else if (name == "--y") {
      y = std::atoi(value);
    } else if (name == "--width") {
      width = std::atoi(value);
    } else if (name == "--height") {
      height = std::atoi(value);
    } else {
      std::fprintf(stderr, "screen_grab: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (output.empty()) {
    std::fprintf(stderr,
                 "usage: screen_grab --output FILE.png [--x X --y Y --width W --height H]\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "screen_grab: no screen\n");
    return 1;
  }
  // Window 0: the root window, everything the display shows.
  const QPixmap shot = screen->grabWindow(0, x, y, width, height);
  if (shot.isNull() || !shot.save(QString::fromStdString(output), "PNG")) {
    std::fprintf(stderr, "screen_grab: cannot save %s\n", output.c_str());
    return 1;
  }
  return 0;
}
