// My Showdowns over a whole history in the real window: the search field
// and the filters under the REFRESH row, each a Tab stop with its name for
// the screen reader; Return applies, Escape clears, Ctrl+F finds the search;
// the count line, SHOW MORE through every page, the cards' history facts and
// their descriptions, and the indexing line while the index is behind.
#include <QAccessible>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QLineEdit>
#include <QLocale>
#include <QTest>

#include <iomanip>
#include <sstream>

#include "common/digest.h"
#include "common/time.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

QAccessibleInterface* accessible(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

std::string id_ending(int n) {
  std::ostringstream id;
  id << "showdown-6f1c2d3e-4a5b-4c6d-8e7f-" << std::setw(12) << std::setfill('0') << n;
  return id.str();
}

std::string minute_of(int n) {
  std::ostringstream at;
  at << "2026-03-0" << (1 + n / 60) << "T10:" << std::setw(2) << std::setfill('0') << n % 60
     << ":00Z";
  return at.str();
}

class HistoryFinderTest : public WindowTest {
 protected:
  // Showdowns 1..count, seen one minute apart (the highest newest). Every
  // third is still in progress; the others ended, won when even, with
  // trainer_wren on every fifth (else trainer_odile) and an Emberfox on
  // every seventh.
  void add_history(int count) {
    Database db = connect_database(data / "recorder.sqlite3", journal_meta(options().config));
    for (int n = 1; n <= count; ++n) {
      const std::string id = id_ending(n);
      const ShowdownRow row =
          ensure_showdown(db, sha256_bytes(id), 3, 20251201, std::string(64, 'a'),
                          std::string(64, 'b'), [&] { return id; });
      db.execute(
          "UPDATE showdowns SET status = ?, latest_day = 3, first_seen_at = ?, last_seen_at = ? "
          "WHERE id = ?",
          {std::string(n % 3 == 0 ? "capturing" : "complete"), minute_of(n), minute_of(n), row.id});
      if (n % 3 == 0) continue;
      const Json payload = Json::object({
          {"outcome", n % 2 == 0 ? "won" : "lost"},
          {"wins", n % 10},
          {"lives", n % 2 == 0 ? 2 : 0},
          {"trainerId", n % 5 == 0 ? "trainer_wren" : "trainer_odile"},
          {"captureCompleteness", "complete"},
          {"finalTeam", Json(JsonArray{Json::object(
                            {{"clientId", n % 7 == 0 ? "emberfox" : "tidecrab"}, {"level", 3}})})},
      });
      db.execute(
          "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, confidence, "
          "observed_at, payload_json) VALUES (?, ?, 'showdown_ended', 3, 'terminal', 'exact', ?, "
          "?)",
          {row.id, "ended-" + id, std::string("2026-03-09T12:00:00Z"), canonical_json(payload)});
    }
    db.commit();
  }

  std::vector<QFrame*> cards() const {
    std::vector<QFrame*> result;
    for (QFrame* card : find<QFrame>("showdown_list")->findChildren<QFrame*>("showdown_card")) {
      result.push_back(card);
    }
    return result;
  }
  std::string card_text(QFrame* card, const char* name) const {
    return card->findChild<QLabel*>(name)->text().toStdString();
  }
  std::string name_of(int n) const { return "Showdown " + id_ending(n).substr(33); }
  QLineEdit* search() const { return find<QLineEdit>("showdown_search"); }
  QComboBox* choice(const char* name) const { return find<QComboBox>(name); }
  QWidget* focused() const { return window->focusWidget(); }

  // The list view shown and the background indexing done.
  void show_list() {
    window->show_view(VIEW_SHOWDOWNS);
    settle();
    ASSERT_TRUE(wait_until([&] { return text("showdown_indexing").empty() && window->settled(); }));
  }
  void type_and_return(const QString& what) {
    search()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(search(), what);
    QTest::keyClick(search(), Qt::Key_Return);
    settle();
  }
};

TEST_F(HistoryFinderTest, TheSearchAndFiltersSitUnderTheActionRowAndAreTabStopsWithNames) {
  add_history(3);
  {
    // Showdown 2 was started just now: the only one of today.
    Database db = open_plain_connection(data / "recorder.sqlite3");
    db.execute("UPDATE showdowns SET first_seen_at = ? WHERE archive_showdown_id = ?",
               {utc_now(), id_ending(2)});
    db.commit();
  }
  open();
  activate();
  show_list();
  // Under the Parts' row, over the list.
  const QWidget* actions = find<QWidget>("showdowns_actions");
  const QWidget* finder = find<QWidget>("showdown_finder");
  const QWidget* list = find<QWidget>("showdown_list");
  EXPECT_GE(finder->geometry().top(), actions->geometry().bottom());
  EXPECT_LE(finder->geometry().bottom(), list->geometry().top());

  QAccessibleInterface* field = accessible(search());
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->role(), QAccessible::EditableText);
  EXPECT_EQ(field->text(QAccessible::Name).toStdString(), "Search Showdowns");

  // Tab from OPEN MY SHOWDOWNS: STATS (drawn beside the search, reached
  // before it), the search, then each filter and the sort.
  button("showdowns_open_library_button")->setFocus(Qt::TabFocusReason);
  struct Stop {
    const char* object;
    const char* name;
  };
  for (const Stop& stop : std::vector<Stop>{{"stats_button", "STATS"},
                                            {"showdown_search", "Search Showdowns"},
                                            {"result_filter", "Result"},
                                            {"period_filter", "Period"},
                                            {"trainer_filter", "Trainer"},
                                            {"showdown_sort", "Sort"}}) {
    QTest::keyClick(focused(), Qt::Key_Tab);
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->objectName().toStdString(), stop.object);
    // The field by its own name; each choice by the label it is the buddy
    // of (on Linux a box's own name is the value chosen).
    QAccessibleInterface* here = accessible(focused());
    std::string name = here->text(QAccessible::Name).toStdString();
    for (const auto& [label, relation] : here->relations(QAccessible::Label)) {
      name = label->text(QAccessible::Name).toStdString();
    }
    EXPECT_EQ(name, stop.name);
  }
  // The choices, in order.
  QStringList results;
  for (int i = 0; i < choice("result_filter")->count(); ++i) {
    results << choice("result_filter")->itemText(i);
  }
  EXPECT_EQ(results, (QStringList{"Any result", "Won", "Lost", "In progress", "Unknown"}));
  QStringList periods;
  for (int i = 0; i < choice("period_filter")->count(); ++i) {
    periods << choice("period_filter")->itemText(i);
  }
  EXPECT_EQ(periods, (QStringList{"All time", "Today", "This week", "This month", "This year"}));
  // The trainers are those of the index, by name.
  EXPECT_EQ(choice("trainer_filter")->count(), 2);
  EXPECT_EQ(choice("trainer_filter")->itemText(1).toStdString(), "Trainer Odile");
  EXPECT_EQ(text("showdown_count_line"), "3 of 3 Showdowns");
  // At the minimum size every choice still fits beside the others.
  window->resize(920, 620);
  pump(0.2);
  for (const char* name : {"result_filter", "period_filter", "trainer_filter", "showdown_sort"}) {
    QWidget* box = choice(name);
    const QRect inside(box->mapTo(const_cast<QWidget*>(finder), QPoint(0, 0)), box->size());
    EXPECT_TRUE(finder->rect().contains(inside)) << name;
  }
  window->resize(1080, 720);

  // The period by keyboard: today, in the player's calendar.
  choice("period_filter")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focused(), Qt::Key_Down);
  settle();
  EXPECT_EQ(choice("period_filter")->currentText().toStdString(), "Today");
  EXPECT_EQ(text("showdown_count_line"), "1 matching of 3");
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(card_text(cards()[0], "showdown_name"), name_of(2));
  // The sort alone narrows nothing: most wins first (2 has 2, 1 has 1, 3 none known).
  QTest::keyClick(focused(), Qt::Key_Up);
  choice("showdown_sort")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focused(), Qt::Key_Down);
  QTest::keyClick(focused(), Qt::Key_Down);
  settle();
  EXPECT_EQ(choice("showdown_sort")->currentText().toStdString(), "Most wins");
  EXPECT_EQ(text("showdown_count_line"), "3 of 3 Showdowns");
  ASSERT_EQ(cards().size(), 3u);
  EXPECT_EQ(card_text(cards()[0], "showdown_name"), name_of(2));
  EXPECT_EQ(card_text(cards()[1], "showdown_name"), name_of(1));
}

TEST(DesktopPeriods, EachPeriodStartsAtALocalMidnightAndHoldsNow) {
  EXPECT_FALSE(desktop_period_bounds(HistoryPeriod::all).since);
  const QDateTime now = QDateTime::currentDateTime();
  struct Case {
    HistoryPeriod period;
    std::function<bool(const QDate& first)> starts;
  };
  const int week_start = static_cast<int>(QLocale::system().firstDayOfWeek());
  for (const Case& c : std::vector<Case>{
           {HistoryPeriod::today, [&](const QDate& d) { return d == now.date(); }},
           {HistoryPeriod::this_week,
            [&](const QDate& d) {
              return d.dayOfWeek() == week_start && d.daysTo(now.date()) < 7;
            }},
           {HistoryPeriod::this_month,
            [&](const QDate& d) { return d.day() == 1 && d.month() == now.date().month(); }},
           {HistoryPeriod::this_year,
            [&](const QDate& d) { return d.dayOfYear() == 1 && d.year() == now.date().year(); }},
       }) {
    SCOPED_TRACE(period_choice_text(c.period));
    const PeriodRange range = desktop_period_bounds(c.period);
    ASSERT_TRUE(range.since && range.until);
    const QDateTime since =
        QDateTime::fromString(QString::fromStdString(*range.since), Qt::ISODate).toLocalTime();
    const QDateTime until =
        QDateTime::fromString(QString::fromStdString(*range.until), Qt::ISODate).toLocalTime();
    ASSERT_TRUE(since.isValid() && until.isValid());
    EXPECT_EQ(since.time(), QTime(0, 0));
    EXPECT_EQ(until.time(), QTime(0, 0));
    EXPECT_TRUE(c.starts(since.date())) << range.since->c_str();
    EXPECT_LE(since, now);
    EXPECT_GT(until, now);
    // Stored times compare as text: the bounds are written as they are.
    EXPECT_EQ(range.since->back(), 'Z');
  }
}

TEST_F(HistoryFinderTest, ReturnSearchesEscapeClearsAndShowMorePagesThroughEveryShowdown) {
  add_history(45);
  open();
  activate();
  show_list();
  ASSERT_EQ(cards().size(), 20u);
  EXPECT_EQ(text("showdown_count_line"), "20 of 45 Showdowns");
  // The Parts' card texts stay; the history's facts come under them.
  QFrame* newest = cards()[0];
  EXPECT_EQ(card_text(newest, "showdown_caption"), "DAY 3 \u00b7 CAPTURING");  // 45: in progress
  EXPECT_EQ(card_text(newest, "showdown_name"), name_of(45));
  QFrame* second = cards()[1];  // 44: won, trainer_odile, a Tidecrab
  EXPECT_EQ(card_text(second, "showdown_caption"), "DAY 3 \u00b7 COMPLETE");
  EXPECT_NE(card_text(second, "showdown_line").find("3 days \u00b7 Won \u00b7 4 wins"),
            std::string::npos)
      << card_text(second, "showdown_line");
  const std::string facts = card_text(second, "showdown_facts");
  EXPECT_EQ(facts.rfind("Trainer Odile \u00b7 Ended ", 0), 0u) << facts;
  EXPECT_NE(facts.find("\u00b7 Result: won \u00b7 Team: Tidecrab"), std::string::npos) << facts;
  const std::string description = accessible(second)->text(QAccessible::Description).toStdString();
  EXPECT_EQ(description.rfind("Started 2026-03-0", 0), 0u) << description;
  EXPECT_NE(description.find("Result: won"), std::string::npos) << description;
  EXPECT_EQ(accessible(second)->text(QAccessible::Name).toStdString(), name_of(44));
  EXPECT_NE(accessible(cards()[0])
                ->text(QAccessible::Description)
                .toStdString()
                .find("Result: in progress"),
            std::string::npos);

  // SHOW MORE, pressed through the screen reader, until every Showdown is there.
  QPushButton* more = button("show_more_button");
  ASSERT_TRUE(more->isVisible());
  accessible(more)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(wait_until([&] { return cards().size() == 40u; }));
  EXPECT_EQ(text("showdown_count_line"), "40 of 45 Showdowns");
  EXPECT_EQ(card_text(cards()[20], "showdown_name"), name_of(25));
  click(more);
  ASSERT_TRUE(wait_until([&] { return cards().size() == 45u; }));
  EXPECT_EQ(card_text(cards()[44], "showdown_name"), name_of(1));
  EXPECT_FALSE(more->isVisible());

  // A trainer: Showdowns 5, 10, ..., 40 that ended (not 15, 30, 45, still in progress).
  type_and_return("trainer_wren");
  auto shown = cards();
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(card_text(shown[0], "showdown_name"), name_of(40));
  EXPECT_EQ(text("showdown_count_line"), "6 matching of 45");
  EXPECT_FALSE(more->isVisible());
  EXPECT_EQ(window->findChild<QLabel*>("showdown_list_count"), nullptr);

  // Escape clears the search: the plain list again.
  QTest::keyClick(search(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(search()->text().isEmpty());
  EXPECT_EQ(cards().size(), 20u);
  EXPECT_EQ(text("showdown_count_line"), "20 of 45 Showdowns");
  EXPECT_EQ(text("showdown_list_count"), "20 newest of 45");

  // A unit, by its name as shown, whole id or the last 12 characters.
  type_and_return("Emberfox");
  EXPECT_EQ(text("showdown_count_line"), "4 matching of 45");  // 7, 14, 28 and 35 ended
  QTest::keyClick(search(), Qt::Key_Escape);
  settle();
  type_and_return(QString::fromStdString(id_ending(44).substr(33)));
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(card_text(cards()[0], "showdown_name"), name_of(44));
  QTest::keyClick(search(), Qt::Key_Escape);
  settle();

  // The result filter by keyboard: Lost, then In progress.
  choice("result_filter")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focused(), Qt::Key_Down);  // Won
  QTest::keyClick(focused(), Qt::Key_Down);  // Lost
  settle();
  EXPECT_EQ(choice("result_filter")->currentText().toStdString(), "Lost");
  // Odd and not a multiple of 3: 1, 5, 7, 11, ... 43: 15 of them.
  EXPECT_EQ(text("showdown_count_line"), "15 matching of 45");
  for (QFrame* card : cards()) {
    EXPECT_NE(card_text(card, "showdown_facts").find("Result: lost"), std::string::npos);
  }
  QTest::keyClick(focused(), Qt::Key_Down);  // In progress
  settle();
  EXPECT_EQ(text("showdown_count_line"), "15 matching of 45");
  EXPECT_EQ(card_text(cards()[0], "showdown_name"), name_of(45));

  // Nothing matches: the list says so.
  type_and_return("nobody-at-all");
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(text("showdown_list_empty"),
            "No Showdown matches. Clear the search or the filters to see them all.");
  EXPECT_EQ(text("showdown_count_line"), "0 matching of 45");
}

TEST_F(HistoryFinderTest, CtrlFTakesThePlayerToTheSearchFromAnyView) {
  add_history(2);
  open();
  activate();
  EXPECT_EQ(window->current_view().toStdString(), VIEW_OVERVIEW);
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  settle();
  EXPECT_EQ(window->current_view().toStdString(), VIEW_SHOWDOWNS);
  EXPECT_EQ(focused(), search());
  ASSERT_TRUE(wait_until([&] { return cards().size() == 2u; }));
  // From the Settings view too, and the text typed before is selected to be replaced.
  type_and_return("odile");
  window->show_view(VIEW_SETTINGS);
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(focused(), search());
  EXPECT_EQ(search()->selectedText().toStdString(), "odile");
}

TEST_F(HistoryFinderTest, WhileTheIndexIsBuiltTheListSaysHowFarAndShowsWhatItHas) {
  add_history(45);
  gate->hold("index");
  open();
  window->show_view(VIEW_SHOWDOWNS);
  settle();
  // The list's own read built a few; the rest wait for the background steps.
  ASSERT_TRUE(wait_until([&] { return gate->waiting("index"); }));
  EXPECT_EQ(text("showdown_indexing"), "Indexing your history\u2026 8 of 45");
  EXPECT_EQ(tone("showdown_indexing"), "amber");
  EXPECT_EQ(cards().size(), 20u);  // the plain list is the journal's own
  EXPECT_EQ(text("showdown_count_line"), "20 of 45 Showdowns");
  gate->release("index");
  ASSERT_TRUE(wait_until([&] { return text("showdown_indexing").empty(); }));
  EXPECT_FALSE(label("showdown_indexing")->isVisible());
  EXPECT_EQ(gate->started("index"), 1);
}

}  // namespace
}  // namespace dl::desktop::test
