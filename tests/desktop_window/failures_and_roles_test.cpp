// The real window for failures said where they happen and for the keyboard
// and the screen reader: a failed pending upload on the sync card with SYNC
// NOW, plain words under a raw failure, a missing replay runner, CHOOSE GAME
// FOLDER…, No as the Forget question's default, F5 and Ctrl+Q; the roles a
// screen reader gets (window, named groups, headings, alerts, the days as
// tabs, the slots as list items, the hit points as progress bars), the Tab
// order of a Showdown's page, and the keyboard back on its card after Escape.
#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "common/digest.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/showdown_page_parts.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "recorder/config.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/desktop_window/window_fixture.h"
#include "tools/fake_service/device_api.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;
using game_sim::BattleResult;
using game_sim::ShowdownScript;

// Gives what Qt would hand a screen reader for the object. The interface stays Qt's own, so
// callers never delete it, and they pass widgets they have already found, since a null object
// yields a null interface.
QAccessibleInterface* accessible(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

// The accessible name as UTF-8 text, so that it compares directly with the literals and with
// text().
std::string spoken(QObject* object) {
  return accessible(object)->text(QAccessible::Name).toStdString();
}

// Adds the journal's path and meta, so that a test can open the window's database itself and plant
// or read rows.
class FailuresAndRolesTest : public WindowTest {
 protected:
  fs::path journal() const { return data / "recorder.sqlite3"; }
  // Built from the same config the window is opened with, so that a connection made here agrees
  // with the window's about the journal.
  JournalMeta meta() const { return journal_meta(options().config); }
};

#ifndef _WIN32
// Sync is turned on through the window first, and only then is a failed upload planted in the
// journal. The calm state with no problem line and no button is checked before, so their later
// appearance comes from the planted row.
TEST_F(FailuresAndRolesTest, AFailedUploadOfANewShowdownIsSaidInAmberWithSyncNow) {
  LoopbackService service{scratch.path()};
  fake::DeviceApi devices{*service};
  WindowOptions with_service = options();
  // The service has to exist before this line, because its address goes into the options, and the
  // options have to be complete before open().
  with_service.api_base_url = service.base_url();
  open(with_service);
  click("sync_toggle_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  ASSERT_EQ(text("sync_title"), "PRIVATE SYNC ON") << notice();
  EXPECT_FALSE(label("sync_problem")->isVisible());
  EXPECT_FALSE(button("sync_now_button")->isVisible());

  // A Showdown never uploaded, whose upload failed six times; the most
  // recently uploaded Showdown has no error, so the Part's own line says none.
  {
    // The inner scope ends this connection before the window is asked to read the rows.
    Database db = connect_database(journal(), meta());
    ensure_sync_schema(db);
    const ShowdownRow row = ensure_showdown(db, sha256_bytes("a new showdown"), 1, 20251201,
                                            std::string(64, 'a'), std::string(64, 'b'));
    // The far future next_attempt_at keeps the row from coming due by itself during the test, so
    // only SYNC NOW can move it. The 6 attempts, updated_at and last_error come back below in the
    // tooltip, and last_error also decides the plain words.
    db.execute(
        "INSERT INTO upload_outbox (showdown_id, revision, cloud_showdown_id, archive_sha256, "
        "payload_json, status, attempts, next_attempt_at, created_at, updated_at, last_error) "
        "VALUES (?, 1, ?, ?, '{}', 'pending', 6, '2099-01-01T00:00:00Z', "
        "'2027-01-05T03:00:00Z', '2027-01-05T03:28:14Z', "
        "'URLError: Failed to connect to 127.0.0.1 port 38383 after 0 ms')",
        {row.id, row.archive_showdown_id, std::string(64, 'c')});
    // Carries the same showdown_id and revision 1 as the outbox row, so the two agree on which
    // revision is waiting.
    db.execute("INSERT INTO showdown_sync_state (showdown_id, revision) VALUES (?, 1)", {row.id});
    // Until the commit, another connection to the journal does not see either row.
    db.commit();
  }
  // Asks for a new reading of the journal; the label is then polled for instead of being expected
  // at once.
  window->refresh_runtime();
  ASSERT_TRUE(wait_until([&] { return label("sync_problem")->isVisible(); }));
  // The Part's texts stay as they were.
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");
  // One failed upload must not change the Part's own state: the title keeps its tone, and the
  // detail counts the planted row as "1 pending".
  EXPECT_EQ(tone("sync_title"), "moss");
  EXPECT_EQ(text("sync_detail"), "1 pending \u00b7 last sync waiting for the first sync");
  QLabel* problem = label("sync_problem");
  // The label's text carries zero-width spaces, which give long words places to wrap. They are
  // removed from the copy that text() returns, so the label itself is untouched.
  EXPECT_EQ(problem->text().remove(QChar(0x200B)).toStdString(),
            "The service did not answer: uploads will be retried. Check the connection; nothing "
            "is lost.");
  EXPECT_EQ(tone("sync_problem"), "amber");
  // The raw side of the plain words, joined from the row: last_error as stored, attempts 6 as "6
  // failed attempts", and updated_at as the time of the last one.
  EXPECT_EQ(problem->toolTip().toStdString(),
            "URLError: Failed to connect to 127.0.0.1 port 38383 after 0 ms \u00b7 6 failed "
            "attempts \u00b7 last at 2027-01-05T03:28:14Z");
  EXPECT_EQ(accessible(problem)->role(), QAccessible::AlertMessage);
  QPushButton* sync_now = button("sync_now_button");
  ASSERT_TRUE(sync_now->isVisible());
  EXPECT_EQ(spoken(sync_now), "SYNC NOW");
  // Maps the button's right edge into window coordinates, so a button pushed past the window's
  // border fails here even though isVisible() is true.
  EXPECT_LE(sync_now->mapTo(window.get(), QPoint(sync_now->width(), 0)).x(), window->width());

  // SYNC NOW tries at once (the service is up): the notice says what came of it.
  click(sync_now);
  // rfind with position 0 can match only at the start, so this means "begins with"; what follows
  // "Synced now" is left open.
  ASSERT_TRUE(wait_until([&] { return notice().rfind("Synced now", 0) == 0; }, 30)) << notice();
  // The button has to be usable again after the attempt, with its usual words back on it.
  EXPECT_TRUE(wait_until([&] { return button("sync_now_button")->isEnabled(); }));
  EXPECT_EQ(text("sync_now_button"), "SYNC NOW");
  // The attempt counted: the row was made due and tried again.
  Database db = open_plain_connection(journal());
  // Compares only with the planted time: any other value shows that the row was touched, whatever
  // the clock says.
  EXPECT_NE(db.query_one("SELECT next_attempt_at FROM upload_outbox")->text("next_attempt_at"),
            "2099-01-01T00:00:00Z");
}

// The question is modal, so the answer has to be arranged before the click that opens it.
TEST_F(FailuresAndRolesTest, ForgetAsksWithNoAsItsDefaultAnswer) {
  LoopbackService service{scratch.path()};
  fake::DeviceApi devices{*service};
  WindowOptions with_service = options();
  with_service.api_base_url = service.base_url();
  open(with_service);
  click("sync_toggle_button");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  window->show_view(VIEW_SETTINGS);
  bool asked = false;
  bool no_is_default = false;
  // Armed before the click, because the click does not return while the box is open; the timer
  // fires inside the box's own event loop. The locals captured by reference are still alive then.
  QTimer::singleShot(50, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // With no message box in front, asked stays false and the check after the click reports it.
    if (box == nullptr) return;
    asked = true;
    // Read before the key press, which closes the box.
    no_is_default = box->defaultButton() == box->button(QMessageBox::No);
    // Return answers with the default: no, nothing is revoked.
    QTest::keyClick(box, Qt::Key_Return);
  });
  click("forget_device_button");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(no_is_default);
  settle();
  // Still on after the answer: Return did not forget the device.
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");
  EXPECT_FALSE(window->busy());
}
#endif

TEST_F(FailuresAndRolesTest, ARawFailureGetsPlainWordsUnderTheLineWhichKeepsItsText) {
  open();
  // The notice is made of the failure's kind, a colon and its message, here "URLError: Failed to
  // connect…".
  window->show_error(
      Failure(kind::URLError, "Failed to connect to 127.0.0.1 port 38383 after 0 ms"));
  settle();
  EXPECT_EQ(notice(), "URLError: Failed to connect to 127.0.0.1 port 38383 after 0 ms");
  EXPECT_EQ(tone("notice"), "coral");
  QLabel* advice = label("notice_advice");
  ASSERT_TRUE(advice->isVisible());
  EXPECT_EQ(advice->text().remove(QChar(0x200B)).toStdString(),
            "The service could not be reached. Check the connection; nothing is lost.");
  // The tooltip of the plain words holds the whole raw line, so the exact failure can be read from
  // either label.
  EXPECT_EQ(advice->toolTip().toStdString(), notice());
  EXPECT_EQ(accessible(advice)->role(), QAccessible::AlertMessage);
  EXPECT_EQ(accessible(label("notice"))->role(), QAccessible::AlertMessage);
  EXPECT_EQ(spoken(label("notice")), notice());
  // A failure without plain words to add leaves the line alone.
  window->show_error(Failure(kind::ValueError, "Recorder Showdown was not found"));
  settle();
  // The advice was visible from the failure before, so this also shows that a new failure clears
  // old advice.
  EXPECT_FALSE(label("notice_advice")->isVisible());
}

// The game is installed, so the runner is the one thing absent. The window still reaches ready, as
// a missing runner is a problem to report and not a state that stops recording.
TEST_F(FailuresAndRolesTest, AMissingReplayRunnerIsSaidWithWhereItIsLookedFor) {
  install_game();
  WindowOptions elsewhere = options();
  // A program folder with no runner beside it.
  const fs::path bin = scratch / "program" / "bin";
  // Nothing creates these folders, so no runner can be found near them. The suffix keeps the names
  // right on each platform.
  elsewhere.worker_program =
      WorkerProgram{bin / (std::string("duskledger-recorder") + platform::EXECUTABLE_SUFFIX), bin};
  open(elsewhere);
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  ASSERT_TRUE(wait_until([&] { return label("status_problem")->isVisible(); }));
  // The runner is looked for in a sibling of the program's folder: from program/bin up to program,
  // then down into duskledger-client-exporter.
  const fs::path runner = scratch / "program" / "duskledger-client-exporter" /
                          (std::string("run_battle_recap_replay") + platform::EXECUTABLE_SUFFIX);
  EXPECT_EQ(label("status_problem")->text().remove(QChar(0x200B)).toStdString(),
            "Battles are not replayed: the replay runner is not installed. It is looked for at " +
                runner.string() +
                " (it comes with the game's tools). Each day's result, wins and lives are still "
                "recorded from the game's saves.");
  EXPECT_EQ(label("status_problem")->toolTip().toStdString(),
            "The replay runner was not found at " + runner.string());
}

// No install_game() before open(), so the first scan ends in game_missing.
TEST_F(FailuresAndRolesTest, NoGameFoundOffersChooseGameFolder) {
  open();
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::game_missing; }));
  QPushButton* choose = button("choose_game_folder_button");
  ASSERT_TRUE(choose->isVisible());
  EXPECT_EQ(spoken(choose), "CHOOSE GAME FOLDER\u2026");
  // The width given to the button must cover the width it asks for, or its long caption would be
  // cut.
  EXPECT_LE(choose->sizeHint().width(), choose->width());
  // focusPolicy() is a set of bits; testing the Tab bit accepts a policy that takes clicks as
  // well.
  EXPECT_TRUE(choose->focusPolicy() & Qt::TabFocus);
  // Found after all: the way out is no longer offered.
  install_game();
  click("record_button");  // SCAN AGAIN
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::ready; }));
  EXPECT_FALSE(button("choose_game_folder_button")->isVisible());
}

TEST_F(FailuresAndRolesTest, F5RefreshesAndCtrlQQuits) {
  open();
  // Keyboard shortcuts are delivered only to an active window.
  activate();
  // Opening may already have refreshed, so the count is taken just before the key and only growth
  // is asked for.
  const int before = window->refresh_count();
  QTest::keyClick(window.get(), Qt::Key_F5);
  EXPECT_TRUE(wait_until([&] { return window->refresh_count() > before; }));
  ASSERT_TRUE(window->isVisible());
  QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(wait_until([&] { return !window->isVisible(); }));
}

TEST_F(FailuresAndRolesTest, TheWindowItsCardsAndCaptionsHaveTheirRolesAndNames) {
  open();
  EXPECT_EQ(accessible(window.get())->role(), QAccessible::Window);
  EXPECT_EQ(spoken(window.get()), window->windowTitle().toStdString());
  for (const auto& [card, name] :
       std::vector<std::pair<const char*, const char*>>{{"status_card", "Recording"},
                                                        {"latest_card", "Latest Showdown"},
                                                        {"recorded_card", "What gets recorded"},
                                                        {"sync_card", "Private sync"}}) {
    SCOPED_TRACE(card);
    QAccessibleInterface* group = accessible(find<QWidget>(card));
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name).toStdString(), name);
  }
  for (const auto& [caption, words] :
       std::vector<std::pair<const char*, const char*>>{{"sync_caption", "PRIVATE SYNC"},
                                                        {"latest_caption", "LATEST SHOWDOWN"},
                                                        {"storage_caption", "LOCAL STORAGE"}}) {
    SCOPED_TRACE(caption);
    EXPECT_EQ(accessible(label(caption))->role(), QAccessible::Heading);
    EXPECT_EQ(spoken(label(caption)), words);
  }
  int titles = 0;
  // Several labels share the object name "title", so all of them are gathered; the count below
  // keeps the loop from passing on an empty list.
  for (QLabel* title : window->findChildren<QLabel*>("title")) {
    EXPECT_EQ(accessible(title)->role(), QAccessible::Heading);
    ++titles;
  }
  EXPECT_EQ(titles, 3);
  EXPECT_EQ(accessible(label("status_problem"))->role(), QAccessible::AlertMessage);
}

class PageRolesTest : public FailuresAndRolesTest {
 protected:
  // Built after the base fixture, so scratch already exists when the journal is placed in it.
  archive_test::ArchiveJournal played{scratch.path()};

  // Plays a won Showdown of 3 days, drops the summary of day 3 and opens its page from the list.
  // The journal is complete before open(). The page then starts on day 2, the latest day that
  // still has a summary.
  void open_page() {
    played.play(ShowdownScript{.days = 3, .outcome = BattleResult::Victory});
    played.summarize_all_days();
    played.sql("DELETE FROM battle_summaries WHERE day = 3");
    open();
    activate();
    window->show_view(VIEW_SHOWDOWNS);
    ASSERT_TRUE(
        wait_until([&] { return window->findChild<QPushButton*>("view_showdown_button"); }));
    click(window->findChild<QPushButton*>("view_showdown_button"));
    // Waits for the day chosen and for its button on screen, since the tests go on to click and
    // focus the day buttons.
    ASSERT_TRUE(wait_until([&] {
      const auto* day = window->findChild<QPushButton*>("page_day_2");
      return window->page_day() == 2 && day != nullptr && day->isVisible();
    }));
  }
};

TEST_F(PageRolesTest, DaysAreTabsOfOneListSlotsListItemsAndHitPointsProgressBars) {
  open_page();
  QAccessibleInterface* strip = accessible(find<QWidget>("page_day_strip"));
  EXPECT_EQ(strip->role(), QAccessible::PageTabList);
  EXPECT_EQ(strip->text(QAccessible::Name).toStdString(), "Days");
  int selected = 0;
  for (int day = 1; day <= 3; ++day) {
    QAccessibleInterface* tab = accessible(button(QString("page_day_%1").arg(day)));
    EXPECT_EQ(tab->role(), QAccessible::PageTab) << day;
    // A day is announced as selected or not; a checkable state as well would make it sound like a
    // toggle button.
    EXPECT_FALSE(tab->state().checkable) << day;
    selected += tab->state().selected ? 1 : 0;
  }
  // Exactly one tab is selected, and the next check says which.
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(accessible(button("page_day_2"))->state().selected);
  // Day 3 waits for its replay; the game's own result is on its button.
  EXPECT_NE(button("page_day_3")->text().toStdString().find("Game: won"), std::string::npos)
      << button("page_day_3")->text().toStdString();

  QAccessibleInterface* board = accessible(find<QWidget>("player_board"));
  EXPECT_EQ(board->role(), QAccessible::List);
  // The board is named by the caption drawn for it, so what is heard and what is seen stay the
  // same.
  EXPECT_EQ(board->text(QAccessible::Name).toStdString(), text("player_board_caption"));
  for (int slot = 0; slot < 6; ++slot) {
    auto* tile = find<SlotTile>(QString("player_slot_%1").arg(slot));
    EXPECT_EQ(accessible(tile)->role(), QAccessible::ListItem) << slot;
    // Holds for empty slots too: each must say something when reached.
    EXPECT_FALSE(spoken(tile).empty()) << slot;
    // The unit's full name leads the tooltip, however the tile draws it.
    if (!tile->view().empty) {
      // The newline belongs to the match, so the first line has to be the unit's name and nothing
      // more.
      EXPECT_EQ(tile->toolTip().toStdString().rfind(tile->view().unit + "\n", 0), 0u) << slot;
    }
  }
  for (const char* side : {"player_hit_points", "opponent_hit_points"}) {
    SCOPED_TRACE(side);
    QAccessibleInterface* bar = accessible(find<QWidget>(side));
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    EXPECT_NE(bar->text(QAccessible::Name).toStdString().find("HP "), std::string::npos);
    QAccessibleValueInterface* value = bar->valueInterface();
    // Not each accessible interface offers a value, so this stops the test before the pointer is
    // used.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    EXPECT_GE(value->currentValue().toInt(), 0);
    EXPECT_LE(value->currentValue().toInt(), 100);
  }
}

TEST_F(PageRolesTest, AClickedDayTakesTheKeysTabReadsInOrderAndEscapeReturnsToTheCard) {
  open_page();
  // A click, not Tab: the arrows work on from the day clicked.
  QTest::mouseClick(button("page_day_1"), Qt::LeftButton);
  // Checked without waiting: the day changes within the click itself.
  EXPECT_EQ(window->page_day(), 1);
  EXPECT_EQ(window->focusWidget(), button("page_day_1"));
  QTest::keyClick(window->focusWidget(), Qt::Key_Right);
  EXPECT_EQ(window->page_day(), 2);

  // Tab: the days, then the slots of each board, top row first, left to right.
  std::vector<QWidget*> order;
  button("page_day_1")->setFocus(Qt::TabFocusReason);
  // 3 days and 12 slots make 15 stops, and the 16th leaves room for one other. The focus is noted
  // before Tab is pressed, so page_day_1 has position 0.
  for (int i = 0; i < 16; ++i) {
    order.push_back(window->focusWidget());
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
  }
  // Position of a widget in the Tab order; one that was never reached gets 16, the size of the
  // list.
  const auto at = [&order](QWidget* widget) {
    return std::find(order.begin(), order.end(), widget) - order.begin();
  };
  std::vector<long> tiles;
  for (const char* side : {"player", "opponent"}) {
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 3; ++column) {
        for (int slot = 0; slot < 6; ++slot) {
          // Slots are looked up by where they are drawn, not by number, so tiles follows reading
          // order whatever numbering slot_place uses.
          const SlotPlace place = slot_place(side, slot);
          if (place.row != row || place.column != column) continue;
          tiles.push_back(at(find<QWidget>(QString("%1_slot_%2").arg(side).arg(slot))));
        }
      }
    }
  }
  // 2 boards of 2 rows and 3 columns; fewer would mean that a slot lies outside this grid.
  ASSERT_EQ(tiles.size(), 12u);
  EXPECT_GT(tiles[0], at(button("page_day_3")));
  // Each slot directly follows the one before, so no other stop lies within a board or between the
  // two.
  for (std::size_t i = 1; i < tiles.size(); ++i) EXPECT_EQ(tiles[i], tiles[i - 1] + 1) << i;

  // Escape from a slot of the page: back to the list, the keyboard on the card's VIEW.
  find<QWidget>("opponent_slot_0")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(wait_until([&] { return !window->open_page(); }));
  // The focus may arrive after the page has closed, and there may be none in between, hence the
  // wait and the null check.
  EXPECT_TRUE(wait_until([&] {
    QWidget* focused = window->focusWidget();
    return focused != nullptr && focused->objectName() == "view_showdown_button";
  }));
}

// Takes fit_name through its steps as the room shrinks: the whole name, the name without "Unit",
// then a smaller font with a cut.
TEST(UnitNameFit, ANameFitsOrIsCutAtItsEndAfterTheWordUnitGoes) {
  const QString whole = "Unit tidecrab";
  const int roomy = QFontMetrics(make_font(FontFamily::text, 13, true)).horizontalAdvance(whole);
  EXPECT_EQ(fit_name(whole, roomy + 2).text, whole);
  // Without room for the word "Unit", the name alone, whole.
  const int narrower =
      QFontMetrics(make_font(FontFamily::text, 13, true)).horizontalAdvance("tidecrab") + 2;
  // Makes sure the case is real: in this width the whole text cannot fit.
  ASSERT_LT(narrower, roomy);
  EXPECT_EQ(fit_name(whole, narrower).text, "tidecrab");
  // Narrower still: a smaller font, and the cut at the end keeps the name's start.
  for (const QString& name : {QString("Unit tidecrab_elder"), QString("Unit tidewyrm_young")}) {
    const NameFit fit = fit_name(name, 50);
    // Measured with the font that fit_name returned, since the text and its font only fit
    // together.
    EXPECT_LE(QFontMetrics(fit.font).horizontalAdvance(fit.text), 50) << fit.text.toStdString();
    // Starting with "tide" shows both that "Unit" went first and that the cut took the end.
    EXPECT_TRUE(fit.text.startsWith("tide")) << fit.text.toStdString();
    EXPECT_LT(fit.font.pixelSize(), make_font(FontFamily::text, 13, true).pixelSize());
  }
}

}  // namespace
}  // namespace dl::desktop::test
