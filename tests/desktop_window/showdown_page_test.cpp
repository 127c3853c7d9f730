// A Showdown's own page in the real window, on a journal and evidence that
// the capture engine wrote: opened from its card as a screen reader would
// press "VIEW", read slot by slot through QAccessible, moved through with the
// arrows, left with Escape; and the list's line and count.
#include <QAccessible>
#include <QFrame>
#include <QScrollArea>
#include <QTest>

#include "common/digest.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

using game_sim::BattleResult;
using game_sim::ShowdownScript;

QAccessibleInterface* accessible(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

std::string spoken(QWidget* widget) {
  return accessible(widget)->text(QAccessible::Name).toStdString();
}

// The accessible child of `parent` with this role and name, searched in depth.
QAccessibleInterface* accessible_child(QAccessibleInterface* parent, QAccessible::Role role,
                                       const QString& name) {
  for (int i = 0; i < parent->childCount(); ++i) {
    QAccessibleInterface* child = parent->child(i);
    if (child == nullptr) continue;
    if (child->role() == role && child->text(QAccessible::Name) == name) return child;
    if (QAccessibleInterface* found = accessible_child(child, role, name)) return found;
  }
  return nullptr;
}

std::string json_words(const Json& value) {
  return value.is_string() ? value.as_string() : canonical_json(value);
}

class ShowdownPageTest : public WindowTest {
 protected:
  archive_test::ArchiveJournal journal{scratch.path()};

  std::vector<QFrame*> cards() const {
    std::vector<QFrame*> result;
    for (QFrame* card : find<QFrame>("showdown_list")->findChildren<QFrame*>("showdown_card")) {
      result.push_back(card);
    }
    return result;
  }
  // The window's own focus widget: what has the keyboard once the window is
  // active (asked of the window, so it holds even while another is active).
  QWidget* focused() const { return window->focusWidget(); }
};

TEST_F(ShowdownPageTest, ACardOpensItsPageWhichAScreenReaderReadsSlotBySlot) {
  // Three days played; day 3 is still waiting for its replay.
  journal.play(ShowdownScript{.days = 3, .outcome = BattleResult::Victory});
  journal.summarize_all_days();
  journal.sql("DELETE FROM battle_summaries WHERE day = 3");
  const std::string id = journal.id();
  const std::string name = "Showdown " + id.substr(id.size() - 12);

  open();
  window->show_view(VIEW_SHOWDOWNS);
  ASSERT_TRUE(wait_until([&] { return cards().size() == 1; }));
  const std::string line = cards()[0]->findChild<QLabel*>("showdown_line")->text().toStdString();
  EXPECT_NE(line.find("3 days \u00b7 In progress"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("Started ", 0), 0u) << line;

  // The buttons' names are their texts; which Showdown they act on is their description.
  QAccessibleInterface* card = accessible(cards()[0]);
  QAccessibleInterface* exporter = accessible_child(card, QAccessible::Button, "EXPORT ARCHIVE");
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(exporter->text(QAccessible::Description).toStdString(),
            "Export the archive of " + name);
  QAccessibleInterface* view = accessible_child(card, QAccessible::Button, "VIEW");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->text(QAccessible::Description).toStdString(), "Open the page of " + name);
  ASSERT_NE(view->actionInterface(), nullptr);
  view->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

  ASSERT_TRUE(wait_until([&] {
    return window->open_page() && find<QWidget>("scroll_showdown_page")->isVisible() &&
           text("page_title") == name;
  }));
  EXPECT_FALSE(find<QWidget>("scroll_showdowns")->isVisible());
  EXPECT_NE(text("page_header").find("2 of 3 days replayed"), std::string::npos);
  // It opens on the latest replayed day; the last waits for its replay.
  EXPECT_EQ(window->page_day(), 2);
  EXPECT_TRUE(button("page_day_2")->isChecked());
  EXPECT_FALSE(button("page_day_1")->isChecked());
  EXPECT_EQ(accessible(button("page_day_3"))->text(QAccessible::Description).toStdString(),
            "Day 3: waiting for its replay");

  // Each slot says side, position, unit and level as the evidence has them.
  const Json team = journal.evidence(2).get("playerData").get("team");
  const char* const POSITIONS[] = {"front right", "front middle", "front left",
                                   "back right",  "back middle",  "back left"};
  for (int slot = 0; slot < 6; ++slot) {
    SCOPED_TRACE(slot);
    const std::string said = spoken(find<QWidget>(QString("player_slot_%1").arg(slot)));
    const std::string who = std::string("Your ") + POSITIONS[slot] + ": ";
    const auto index = static_cast<std::size_t>(slot);
    if (team.is_array() && index < team.as_array().size() && team.as_array()[index].is_object() &&
        team.as_array()[index].size() > 0) {
      const Json& unit = team.as_array()[index];
      EXPECT_EQ(said.rfind(who + "unit " + json_words(unit.get("species_id")) + ", level " +
                               json_words(unit.get("level")),
                           0),
                0u)
          << said;
      EXPECT_NE(said.find("dealt "), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, who + "empty");
    }
  }
  EXPECT_NE(spoken(find<QWidget>("page_chart")).find("after day 2"), std::string::npos);
}

TEST_F(ShowdownPageTest, ArrowsMoveBetweenDaysAndSlotsAndEscapeReturnsToTheList) {
  journal.play(ShowdownScript{.days = 3, .outcome = BattleResult::Victory});
  journal.summarize_all_days();
  journal.sql("DELETE FROM battle_summaries WHERE day = 3");
  open();
  activate();
  window->show_view(VIEW_SHOWDOWNS);
  ASSERT_TRUE(wait_until([&] { return cards().size() == 1; }));
  window->open_showdown(journal.id());
  ASSERT_TRUE(wait_until([&] {
    const auto* day = window->findChild<QPushButton*>("page_day_2");
    return window->page_day() == 2 && day != nullptr && day->isVisible();
  }));

  button("page_day_2")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focused(), Qt::Key_Left);
  EXPECT_EQ(window->page_day(), 1);
  EXPECT_EQ(focused(), button("page_day_1"));
  EXPECT_TRUE(button("page_day_1")->isChecked());
  QTest::keyClick(focused(), Qt::Key_Right);
  QTest::keyClick(focused(), Qt::Key_Right);
  EXPECT_EQ(window->page_day(), 3);
  EXPECT_EQ(focused(), button("page_day_3"));
  EXPECT_FALSE(find<QFrame>("page_boards_card")->isVisible());
  EXPECT_TRUE(label("page_waiting")->isVisible());
  EXPECT_EQ(text("page_waiting"),
            "Day 3 is waiting for its replay. Its boards appear once the battle has been "
            "replayed.");
  QTest::keyClick(focused(), Qt::Key_Left);
  EXPECT_TRUE(find<QFrame>("page_boards_card")->isVisible());

  // The slots of both boards make one grid: across to the opponent, then up and back.
  struct Step {
    Qt::Key key;
    const char* lands_on;
  };
  find<QWidget>("player_slot_0")->setFocus(Qt::TabFocusReason);  // front right
  for (const Step& step : std::vector<Step>{{Qt::Key_Right, "opponent_slot_0"},
                                            {Qt::Key_Up, "opponent_slot_3"},
                                            {Qt::Key_Left, "player_slot_3"},
                                            {Qt::Key_Down, "player_slot_0"},
                                            {Qt::Key_Left, "player_slot_1"}}) {
    QTest::keyClick(focused(), step.key);
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->objectName().toStdString(), step.lands_on);
  }

  QTest::keyClick(focused(), Qt::Key_Escape);
  EXPECT_TRUE(wait_until([&] { return !window->open_page(); }));
  EXPECT_TRUE(find<QWidget>("scroll_showdowns")->isVisible());
  EXPECT_FALSE(find<QWidget>("scroll_showdown_page")->isVisible());
  EXPECT_EQ(window->current_view().toStdString(), VIEW_SHOWDOWNS);
}

TEST_F(ShowdownPageTest, TheListSaysWhenItShowsOnlyTheNewestAndTheLatestCardHasItsLine) {
  const auto add = [&](int count) {
    Database db = connect_database(data / "recorder.sqlite3", journal_meta(options().config));
    for (int n = 0; n < count; ++n) {
      ensure_showdown(db, sha256_bytes("run-" + std::to_string(n)), 1, 20251201,
                      std::string(64, 'a'), std::string(64, 'b'), [n] {
                        return "showdown-6f1c2d3e-4a5b-4c6d-8e7f-" +
                               std::string(11 - std::to_string(n).size(), '0') + "1" +
                               std::to_string(n);
                      });
    }
    db.commit();
  };
  add(20);
  open();
  window->show_view(VIEW_SHOWDOWNS);
  ASSERT_TRUE(wait_until([&] { return cards().size() == 20; }));
  EXPECT_EQ(window->findChild<QLabel*>("showdown_list_count"), nullptr);

  add(23);  // three more; the first twenty are there already
  click("refresh_button");
  ASSERT_TRUE(wait_until([&] { return window->findChild<QLabel*>("showdown_list_count"); }));
  EXPECT_EQ(text("showdown_list_count"), "20 newest of 23");
  EXPECT_EQ(cards().size(), 20u);

  window->refresh_runtime();
  ASSERT_TRUE(wait_until([&] { return !text("latest_line").empty(); }));
  EXPECT_NE(text("latest_line").find("1 day \u00b7 In progress"), std::string::npos)
      << text("latest_line");
}

}  // namespace
}  // namespace dl::desktop::test
