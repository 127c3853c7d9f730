// The window tests run in one QApplication on Qt's offscreen platform, with
// the window's own style, palette and default font.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <QtGlobal>

#include "desktop_app/window/palette.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(dl::desktop::dark_palette());
  QApplication::setFont(dl::desktop::make_font(dl::desktop::FontFamily::text, 13));
  return RUN_ALL_TESTS();
}
