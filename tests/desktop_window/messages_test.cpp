// Messages where the action happened, busy texts that fit their buttons, and
// long texts that wrap inside their cards instead of pushing the buttons off
// the window: the real window, looked at as the player and a screen reader do.
#include <QAccessible>
#include <QFrame>

#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/desktop_window/window_fixture.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;
using game_sim::BattleResult;
using game_sim::ShowdownScript;

// Adds one geometry check to the shared window fixture. The tests that call it give the window a
// very long path first, because a label that refuses to wrap widens its card and carries the
// buttons beside it past the window's edge.
class MessagesTest : public WindowTest {
 protected:
  // Every button of the view, and whether its right edge is inside the window.
  void expect_buttons_inside(const char* view) {
    // The search goes through all levels below the view, so buttons nested in cards are measured
    // too.
    for (QPushButton* button :
         find<QWidget>(QString("views_") + view)->findChildren<QPushButton*>()) {
      // A hidden button may never have been laid out, so its position would say nothing about what
      // the player sees.
      if (!button->isVisible()) continue;
      // The button's own width is mapped as a point into window coordinates, which gives the edge
      // just past its last pixel. A button at x 800 with width 120 yields 920, which still passes
      // in a window 920 wide.
      const int right = button->mapTo(window.get(), QPoint(button->width(), 0)).x();
      EXPECT_LE(right, window->width()) << button->objectName().toStdString() << " in " << view;
    }
  }
};

TEST_F(MessagesTest, AnExportAnswersOnTheListAsWellAsOnTheOverview) {
  archive_test::ArchiveJournal journal{scratch.path()};
  journal.play(ShowdownScript{.days = 2, .outcome = BattleResult::Victory});
  journal.summarize_all_days();
  open();
  window->show_view(VIEW_SHOWDOWNS);
  EXPECT_FALSE(find<QLabel>("showdowns_notice")->isVisible());
  QPushButton* exporter = nullptr;
  // The button is looked up again on each poll, and the reference capture keeps the last result
  // for the click below.
  ASSERT_TRUE(wait_until([&] {
    exporter = window->findChild<QPushButton*>("export_archive_button");
    return exporter != nullptr;
  }));
  click(exporter);
  const std::string exported = "Exported " + journal.id() + ".duskledger.json";
  // Only the text is waited for. The checks after it run at once, so visibility, tone and the
  // overview's notice must already be in place when the text appears.
  ASSERT_TRUE(wait_until([&] { return text("showdowns_notice") == exported; }));
  EXPECT_TRUE(find<QLabel>("showdowns_notice")->isVisible());
  EXPECT_EQ(tone("showdowns_notice"), "moss");
  EXPECT_EQ(notice(), exported);
  // Settings has said nothing.
  EXPECT_FALSE(find<QLabel>("settings_notice")->isVisible());

  // A failed export of a Showdown the journal does not know, from its page.
  window->open_showdown("showdown-00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(wait_until([&] { return !text("page_problem").empty(); }));
  EXPECT_EQ(text("page_problem"),
            "This Showdown could not be read. ValueError: Recorder Showdown was not found");
  click("page_export_button");
  // Waits for the tone because the label still holds the earlier success in moss; a wait for any
  // text would end before this export had answered.
  ASSERT_TRUE(wait_until([&] { return tone("showdowns_notice") == "coral"; }));
  EXPECT_EQ(text("showdowns_notice"), "ValueError: Recorder Showdown was not found");
  EXPECT_TRUE(find<QLabel>("showdowns_notice")->isVisible());
}

// Sets the busy texts directly, so no recording, sync or browser connection has to be started to
// measure them.
TEST_F(MessagesTest, EveryBusyTextFitsItsButton) {
  open();
  struct Case {
    const char* button;
    const char* busy;
  };
  for (const Case& c : std::vector<Case>{{"record_button", "PREPARING\u2026"},
                                         {"sync_toggle_button", "CONNECTING\u2026"},
                                         {"open_library_button", "CONNECTING BROWSER\u2026"}}) {
    SCOPED_TRACE(c.button);
    QPushButton* target = button(c.button);
    const QString before = target->text();
    target->setText(QString::fromUtf8(c.busy));
    // No events run between the two setText calls, so width() is still the width laid out for the
    // normal text while sizeHint() already reflects the busy one.
    EXPECT_LE(target->sizeHint().width(), target->width()) << target->width();
    target->setText(before);
  }
}

TEST_F(MessagesTest, AGameInALongFolderKeepsCheckUpdatesAndSyncInsideTheWindow) {
  // The game below a home whose folder name is 128 characters without a break.
  const fs::path long_home = scratch / std::string(128, 'h');
  fs::create_directories(long_home);
  ::setenv("HOME", long_home.c_str(), 1);
  const fs::path game = game_sim::write_steam_library(long_home / ".local" / "share" / "Steam");
  // Different content gives the executable a hash that matches no supported build, which leads to
  // the state awaited below.
  dl::test::write_text(game / "quorvel_showdown.exe", "a newer game executable\n");
  open();
  ASSERT_TRUE(
      wait_until([&] { return window->runtime_state() == RuntimeState::build_unsupported; }));
  // Gives the layout time to settle around the long path before positions are measured.
  pump(0.2);
  expect_buttons_inside(VIEW_OVERVIEW);
  const std::string detail =
      "Found " + game.string() + ", but its build hashes are not supported yet.";
  QLabel* shown = label("status_detail");
  // The zero-width spaces are removed from a copy of the text. The accessible name below is
  // compared without that step, so a break point leaking into what a screen reader speaks fails
  // the test.
  EXPECT_EQ(shown->text().remove(QChar(0x200B)).toStdString(), detail);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(shown)->text(QAccessible::Name).toStdString(),
            detail);
}

TEST_F(MessagesTest, AnUnbrokenLongFolderNameWrapsInsideItsCardsAndIsReadWhole) {
  WindowOptions long_place = options();
  long_place.data_dir = scratch / std::string(128, 'd') / "Recorder";
  open(long_place);
  const std::string place = long_place.data_dir.string();
  // Both views are measured after being shown, since the button check skips whatever is not
  // visible.
  for (const char* view : {VIEW_OVERVIEW, VIEW_SETTINGS}) {
    SCOPED_TRACE(view);
    window->show_view(view);
    pump(0.2);
    expect_buttons_inside(view);
  }
  // The path is shown with invisible break points and read whole.
  QLabel* path = label("data_dir_label");
  EXPECT_EQ(path->text().remove(QChar(0x200B)).toStdString(), place);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(path)->text(QAccessible::Name).toStdString(),
            place);
  // The tooltip is compared unstripped, so it must hold the plain path without break points.
  EXPECT_EQ(path->toolTip().toStdString(), place);
  // The button check does not cover labels, so the path's own right edge is measured here.
  EXPECT_LE(path->mapTo(window.get(), QPoint(path->width(), 0)).x(), window->width());
}

TEST_F(MessagesTest, AReplayThatFailsIsSaidOnTheStatusCardUntilAReplaySucceeds) {
  install_game();
  // Writes one event through its own short connection. The commit makes the row visible to the
  // window, which reads the journal separately.
  const auto health = [&](const char* severity, const char* code, const char* detail) {
    Database db = connect_database(data / "recorder.sqlite3", journal_meta(options().config));
    add_health_event(db, severity, code, detail);
    db.commit();
  };
  // The day is taken from the detail: "day=2" becomes "the replay of day 2 failed" on the card,
  // while the error after the semicolon shows up only in the tooltip and the accessible
  // description.
  health("error", "replay-failed", "day=2;RuntimeError: the replay runner exited with status 3");
  open();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  QLabel* problem = label("status_problem");
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text().remove(QChar(0x200B)).toStdString(),
            "Battles are not being replayed: the replay of day 2 failed. Its battle is kept and "
            "can be replayed later.");
  EXPECT_EQ(tone("status_problem"), "coral");
  // Joins the event's code and its whole detail with a colon.
  const std::string technical =
      "replay-failed: day=2;RuntimeError: the replay runner exited with status 3";
  EXPECT_EQ(problem->toolTip().toStdString(), technical);
  EXPECT_EQ(
      QAccessible::queryAccessibleInterface(problem)->text(QAccessible::Description).toStdString(),
      technical);

  // A later success event is enough to hide the line; the failed event stays in the journal.
  health("info", "replay-ok", "day=2;sha=abc");
  window->refresh_runtime();
  EXPECT_TRUE(wait_until([&] { return !label("status_problem")->isVisible(); }));

  // A pass that fails while the game removes its files at a run's end is no
  // problem once the terminal record has closed the Showdown.
  health("error", "capture-failed", "RuntimeError: Could not read a stable run_save.bak.json");
  window->refresh_runtime();
  EXPECT_TRUE(wait_until([&] { return label("status_problem")->isVisible(); }));
  EXPECT_EQ(label("status_problem")->text().toStdString(),
            "The game's save files could not be read on the last try. Recording goes on trying.");
  // No successful capture is written in between, so the end of the Showdown alone must clear the
  // problem.
  health("info", "showdown-ended", "day=3;outcome=lost;completeness=complete");
  window->refresh_runtime();
  EXPECT_TRUE(wait_until([&] { return !label("status_problem")->isVisible(); }));
}

}  // namespace
}  // namespace dl::desktop::test
