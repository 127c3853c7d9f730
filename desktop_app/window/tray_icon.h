// RecorderTray: the window's icon in the desktop's system tray, where the
// desktop has one. The icon's mark says whether recording is on, its tooltip
// and the first two lines of its menu say the status and the latest Showdown,
// and the menu offers Open, Start/Stop recording and Quit. Desktop
// notifications go out through it.
//
// Like the cards it decides nothing: `apply` shows a TrayView the controller
// computed, `notify` shows a notification the controller found due, and the
// three menu items call what the window hands in. The window creates it only
// when QSystemTrayIcon::isSystemTrayAvailable(); without a tray nothing of it
// exists.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

#include "desktop_app/window/status_texts.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace dl::desktop {

// What the menu's three items do.
struct TrayActions {
  std::function<void()> open;
  std::function<void()> record;
  std::function<void()> quit;
};

class RecorderTray : public QObject {
 public:
  // Shows the icon at once, with the view given.
  RecorderTray(QObject* parent, TrayActions actions, const TrayView& view);
  ~RecorderTray() override;

  void apply(const TrayView& view);
  void notify(const DesktopNotification& notification);

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_.get(); }

 private:
  TrayActions actions_;
  // A menu of its own (no parent widget): it lives as long as the tray.
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  QAction* status_;
  QAction* latest_;
  QAction* open_;
  QAction* record_;
  QAction* quit_;
  std::optional<bool> drawn_recording_;
};

// The tray's icon: the brand mark with a dot, moss while recording, muted otherwise.
QIcon tray_icon_image(bool recording);

}  // namespace dl::desktop
