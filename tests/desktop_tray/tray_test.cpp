// The window's system tray with a real tray host: the icon and its menu say
// the state and the latest Showdown, Open brings the window back, the record
// item starts and stops the real watch worker as the record button does,
// Quit closes the window, and a Showdown recorded whole is announced once,
// unless the player turned notifications off in Settings.
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <string>
#include <vector>

#include "common/digest.h"
#include "desktop_app/window/tray_icon.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "recorder/config.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

const char* const OLD_ID = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-00000000a11d";
const char* const NEW_ID = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-0000000b0b0b";
const char* const LATER_ID = "showdown-6f1c2d3e-4a5b-4c6d-8e7f-00000000c0de";

// A notification as the desktop shows it: Qt's balloon beside the tray icon,
// where the desktop has no notification service of its own.
struct Shown {
  std::string title;
  std::string text;
};

std::vector<Shown> shown_balloons() {
  std::vector<Shown> result;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!widget->isVisible() || std::string(widget->metaObject()->className()) != "QBalloonTip") {
      continue;
    }
    Shown shown;
    for (QLabel* label : widget->findChildren<QLabel*>()) {
      const std::string text = label->text().toStdString();
      if (text.empty()) continue;
      (shown.title.empty() ? shown.title : shown.text) = text;
    }
    result.push_back(shown);
  }
  return result;
}

void close_balloons() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (std::string(widget->metaObject()->className()) == "QBalloonTip") widget->close();
  }
}

// Asked once per program: the tray host may still be starting when the
// program does. Offscreen there is never a tray.
bool tray_available() {
  static const bool available =
      QGuiApplication::platformName() != "offscreen" &&
      wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10);
  return available;
}

class TrayTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (!tray_available()) {
      GTEST_SKIP() << "No system tray on this desktop. Run these tests through "
                      "tests/desktop_tray/run_with_tray_host.sh, which needs Xvfb and trayer.";
    }
  }

  WindowOptions fast_options() const {
    WindowOptions chosen = options();
    chosen.first_refresh_ms = 100;
    chosen.refresh_period_ms = 200;
    return chosen;
  }

  RecorderTray& tray() const {
    EXPECT_NE(window->tray(), nullptr);
    return *window->tray();
  }
  QAction* item(const char* name) const {
    auto* action = tray().menu()->findChild<QAction*>(name);
    EXPECT_NE(action, nullptr) << "no tray menu item named " << name;
    return action;
  }
  std::string item_text(const char* name) const {
    settle();
    return item(name)->text().toStdString();
  }
  // The menu's items as a screen reader gets them.
  std::vector<std::string> accessible_items() const {
    settle();
    std::vector<std::string> names;
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(tray().menu());
    EXPECT_NE(menu, nullptr);
    if (menu == nullptr) return names;
    for (int i = 0; i < menu->childCount(); ++i) {
      const QString name = menu->child(i)->text(QAccessible::Name);
      if (!name.isEmpty()) names.push_back(name.toStdString());
    }
    return names;
  }
  void wait_for_refreshes(int count) const {
    const int before = window->periodic_refresh_count();
    ASSERT_TRUE(wait_until([&] { return window->periodic_refresh_count() >= before + count; }));
    settle();
  }

  // A Showdown in the journal, seen at `seen_at`; with `ended`, closed by its
  // terminal record with a complete capture account.
  void add_showdown(const std::string& id, const std::string& seen_at, bool ended) {
    Database db = connect_database(data / "recorder.sqlite3", journal_meta(options().config));
    const ShowdownRow row = ensure_showdown(db, sha256_bytes(id), 3, 20251201, std::string(64, 'a'),
                                            std::string(64, 'b'), [&] { return id; });
    db.execute("UPDATE showdowns SET status = ?, last_seen_at = ? WHERE id = ?",
               {std::string(ended ? "complete" : "capturing"), seen_at, row.id});
    if (ended) {
      add_event(db, row.id, id + ":showdown-ended:x", "showdown_ended", 3, "observed", "high",
                Json::object({{"outcome", "won"},
                              {"wins", 3},
                              {"lives", 2},
                              {"captureCompleteness", "complete"}}));
    }
    db.commit();
  }
};

TEST_F(TrayTest, TheMenuSaysTheStateAndTheLatestShowdownInNamedItems) {
  install_game();
  add_showdown(NEW_ID, "2026-03-01T10:00:00Z", false);
  open();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  ASSERT_NE(window->tray(), nullptr);
  EXPECT_TRUE(tray().icon()->isVisible());
  EXPECT_EQ(tray().icon()->contextMenu(), tray().menu());
  EXPECT_EQ(tray().menu()->objectName().toStdString(), "tray_menu");
  EXPECT_FALSE(tray().menu()->accessibleName().isEmpty());

  EXPECT_EQ(accessible_items(),
            (std::vector<std::string>{"Not recording",
                                      "Latest: Day 3 \u00b7 0 battles saved \u00b7 Capturing "
                                      "\u00b7 0000000b0b0b",
                                      "Open DuskLedger Recorder", "Start recording", "Quit"}));
  EXPECT_FALSE(item("tray_status_action")->isEnabled());
  EXPECT_FALSE(item("tray_latest_action")->isEnabled());
  EXPECT_TRUE(item("tray_record_action")->isEnabled());
  EXPECT_EQ(tray().icon()->toolTip().toStdString(),
            "DuskLedger Recorder\nNot recording\nLatest: Day 3 \u00b7 0 battles saved \u00b7 "
            "Capturing \u00b7 0000000b0b0b");

  // The Settings switch exists with the tray, on by default, named for screen readers.
  auto* box = find<QCheckBox>("notifications_checkbox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(box->accessibleName().toStdString(), "Desktop notifications");
}

TEST_F(TrayTest, OpenBringsTheWindowBackAndTheRecordItemStartsAndStopsTheWatchWorker) {
  install_game();
  open();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));

  window->showMinimized();
  ASSERT_TRUE(wait_until([&] { return window->isMinimized(); }, 5));
  item("tray_open_action")->trigger();
  EXPECT_TRUE(wait_until([&] { return window->isVisible() && !window->isMinimized(); }, 5));
  window->hide();
  item("tray_open_action")->trigger();
  EXPECT_TRUE(wait_until([&] { return window->isVisible(); }, 5));

  gate->hold("start-watcher");
  item("tray_record_action")->trigger();
  ASSERT_TRUE(wait_until([&] { return gate->waiting("start-watcher"); }));
  // While the start runs, the item is held as the record button is.
  EXPECT_EQ(item_text("tray_record_action"), "Preparing\u2026");
  EXPECT_FALSE(item("tray_record_action")->isEnabled());
  EXPECT_EQ(text("record_button"), "PREPARING\u2026");
  gate->release("start-watcher");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 60));
  ASSERT_TRUE(fs::exists(window->pid_file()));
  const ProcessId pid = std::stoll(dl::test::read_text(window->pid_file()));
  EXPECT_TRUE(platform::process_is_running(pid));
  EXPECT_EQ(window->runtime_state(), RuntimeState::recording);
  EXPECT_EQ(text("record_button"), "STOP RECORDING");
  EXPECT_EQ(item_text("tray_status_action"), "Recording your Showdowns");
  EXPECT_EQ(item_text("tray_record_action"), "Stop recording");
  EXPECT_EQ(notice(), "Recorder is active in the background \u00b7 PID " + std::to_string(pid));

  item("tray_record_action")->trigger();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }, 10));
  EXPECT_EQ(notice(), "Recording stopped. Existing Showdowns remain safely stored.");
  EXPECT_FALSE(fs::exists(window->pid_file()));
  EXPECT_TRUE(wait_until([&] { return !platform::process_is_running(pid); }, 10));
  EXPECT_EQ(item_text("tray_record_action"), "Start recording");
  EXPECT_EQ(item_text("tray_status_action"), "Not recording");

  // Quit is the close box: the window goes.
  item("tray_quit_action")->trigger();
  EXPECT_TRUE(wait_until([&] { return !window->isVisible(); }, 5));
}

TEST_F(TrayTest, AShowdownRecordedWholeIsAnnouncedOnceAndNotAtAllWhenTurnedOff) {
  add_showdown(OLD_ID, "2026-03-01T10:00:00Z", true);
  open(fast_options());
  wait_for_refreshes(2);
  // Whole before the window opened: no news.
  EXPECT_TRUE(shown_balloons().empty());

  add_showdown(NEW_ID, "2026-03-01T11:00:00Z", true);
  ASSERT_TRUE(wait_until([] { return !shown_balloons().empty(); }));
  const std::vector<Shown> shown = shown_balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Showdown recorded whole");
  EXPECT_EQ(shown[0].text,
            "Showdown 0000000b0b0b \u00b7 3 days \u00b7 Won \u00b7 3 wins \u00b7 2 lives. Every "
            "battle is saved on this PC.");
  close_balloons();
  // The refreshes that follow read it again and say nothing.
  wait_for_refreshes(3);
  EXPECT_TRUE(shown_balloons().empty());

  // Turned off in Settings: kept in the data folder, and nothing is announced.
  click("nav_buttons_settings");
  auto* box = find<QCheckBox>("notifications_checkbox");
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  settle();
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(window->notifications_enabled());
  EXPECT_EQ(dl::test::read_text(data / "window-settings.json"),
            "{\n  \"desktopNotifications\": false\n}\n");
  add_showdown(LATER_ID, "2026-03-01T12:00:00Z", true);
  wait_for_refreshes(3);
  EXPECT_EQ(text("latest_detail"), "Complete \u00b7 00000000c0de");
  EXPECT_TRUE(shown_balloons().empty());

  // A window opened later keeps the choice.
  window.reset();
  open(fast_options());
  auto* again = find<QCheckBox>("notifications_checkbox");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->isChecked());
}

}  // namespace
}  // namespace dl::desktop::test
