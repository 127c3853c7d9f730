// The cards of the Settings view: the version card with its update line, and
// the local storage card. Built once; `apply` shows a view value of
// status_texts.h; their buttons are handed to the window.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "desktop_app/window/status_texts.h"

namespace dl::desktop {

// Version, channel, schema details, the update line and "CHECK FOR UPDATES".
class UpdateCard : public QFrame {
 public:
  UpdateCard(QWidget* parent, const VersionView& version);
  // The update line.
  void apply(const ToneText& line);
  QPushButton* check_button() const { return check_; }

 private:
  QLabel* line_;
  QPushButton* check_;
};

// What the storage card shows: the data directory's full path.
struct StorageView {
  std::string data_dir;
};

// "LOCAL STORAGE": the data directory and its three buttons.
class StorageCard : public QFrame {
 public:
  explicit StorageCard(QWidget* parent);
  void apply(const StorageView& view);
  QPushButton* open_folder_button() const { return open_folder_; }
  QPushButton* website_button() const { return website_; }
  QPushButton* forget_button() const { return forget_; }

 private:
  QLabel* path_;
  QPushButton* open_folder_;
  QPushButton* website_;
  QPushButton* forget_;
};

// "DESKTOP NOTIFICATIONS": the switch for the tray's notifications. Built
// only where the desktop has a system tray, since only there they are shown.
class NotificationsCard : public QFrame {
 public:
  explicit NotificationsCard(QWidget* parent);
  // The switch as the settings have it; no signal of the player's own goes out.
  void apply(bool enabled);
  // Its `clicked` signal is the player's choice.
  QCheckBox* switch_box() const { return switch_; }

 private:
  QCheckBox* switch_;
};

}  // namespace dl::desktop
