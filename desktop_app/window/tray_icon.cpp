#include "desktop_app/window/tray_icon.h"

#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <utility>

#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Tray hosts scale the icon down; one size drawn large stays sharp enough.
constexpr int ICON_SIZE = 64;
// How long a notification stays when the desktop leaves it to the program.
constexpr int NOTIFICATION_MS = 10000;

QAction* add_item(QMenu* menu, const char* object_name, const QString& tip) {
  auto* action = new QAction(menu);
  action->setObjectName(object_name);
  // Screen readers read a menu item by its text; the tip says what it does.
  action->setToolTip(tip);
  action->setStatusTip(tip);
  action->setWhatsThis(tip);
  menu->addAction(action);
  return action;
}

}  // namespace

QIcon tray_icon_image(bool recording) {
  QPixmap pixmap(ICON_SIZE, ICON_SIZE);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(COLORS.amber));
  painter.drawRoundedRect(QRectF(2, 2, ICON_SIZE - 4, ICON_SIZE - 4), 16, 16);
  painter.setPen(QColor(COLORS.on_amber));
  painter.setFont(make_font(FontFamily::text, 28, true));
  painter.drawText(QRectF(0, 0, ICON_SIZE, ICON_SIZE - 8), Qt::AlignCenter, "DL");
  // The mark of the state, in the status dot's colours, ringed so that it
  // stands out on the amber and on any tray background.
  painter.setPen(QPen(QColor(COLORS.ink), 3));
  painter.setBrush(QColor(recording ? COLORS.moss : COLORS.muted));
  painter.drawEllipse(QRectF(ICON_SIZE - 26, ICON_SIZE - 26, 23, 23));
  painter.end();
  return QIcon(pixmap);
}

RecorderTray::RecorderTray(QObject* parent, TrayActions actions, const TrayView& view)
    : QObject(parent), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  setObjectName("tray");
  menu_->setObjectName("tray_menu");
  menu_->setAccessibleName("DuskLedger Recorder");
  menu_->setAccessibleDescription("The Recorder's status and actions in the system tray");

  status_ = add_item(menu_.get(), "tray_status_action", "Whether your Showdowns are recorded");
  status_->setEnabled(false);
  latest_ = add_item(menu_.get(), "tray_latest_action", "The latest Showdown");
  latest_->setEnabled(false);
  menu_->addSeparator();
  open_ = add_item(menu_.get(), "tray_open_action", "Shows the Recorder's window");
  open_->setText(TRAY_OPEN_TEXT);
  record_ = add_item(menu_.get(), "tray_record_action",
                     "Starts or stops recording, as the window's record button does");
  menu_->addSeparator();
  quit_ = add_item(menu_.get(), "tray_quit_action",
                   "Closes the Recorder; a running recording goes on in the background");
  quit_->setText(TRAY_QUIT_TEXT);
  connect(open_, &QAction::triggered, this, [this]() { actions_.open(); });
  connect(record_, &QAction::triggered, this, [this]() { actions_.record(); });
  connect(quit_, &QAction::triggered, this, [this]() { actions_.quit(); });

  icon_ = new QSystemTrayIcon(this);
  icon_->setObjectName("tray_icon");
  icon_->setContextMenu(menu_.get());
  // A click on the icon, or on a notification, opens the window.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) actions_.open();
  });
  connect(icon_, &QSystemTrayIcon::messageClicked, this, [this]() { actions_.open(); });
  apply(view);
  icon_->show();
}

RecorderTray::~RecorderTray() {
  // The icon leaves the tray before its menu goes.
  delete icon_;
}

void RecorderTray::apply(const TrayView& view) {
  if (drawn_recording_ != view.recording) {
    icon_->setIcon(tray_icon_image(view.recording));
    drawn_recording_ = view.recording;
  }
  icon_->setToolTip(qtext(view.tooltip));
  status_->setText(qtext(view.status));
  latest_->setText(qtext(view.latest));
  record_->setText(qtext(view.record_text));
  record_->setEnabled(view.record_enabled);
}

void RecorderTray::notify(const DesktopNotification& notification) {
  icon_->showMessage(qtext(notification.title), qtext(notification.text),
                     notification.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                     NOTIFICATION_MS);
}

}  // namespace dl::desktop
