// The tray tests run in one QApplication on the X display they are given
// (run_with_tray_host.sh makes one with a tray host), with the window's own
// style, palette and default font. Without a display they run offscreen,
// where there is no tray, and skip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <QtGlobal>

#include "desktop_app/window/palette.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  // The tests close and reopen windows; the program must outlive them.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(dl::desktop::dark_palette());
  QApplication::setFont(dl::desktop::make_font(dl::desktop::FontFamily::text, 13));
  return RUN_ALL_TESTS();
}
