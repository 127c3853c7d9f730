// The Stats page in the real window, on a varied history: opened with STATS
// as a screen reader presses it, read through QAccessible and compared with
// what the built `stats` command prints for the same filters,
// following the list's result filter, and left with Escape and with BACK.
#include <QAccessible>
#include <QComboBox>
#include <QScrollArea>
#include <QTest>

#include "common/json.h"
#include "journal/database.h"
#include "journal/history_index.h"
#include "tests/desktop_window/window_fixture.h"
#include "tools/history/recorded_history.h"

namespace dl::desktop::test {
namespace {

QAccessibleInterface* accessible(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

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

std::string number(const Json& value) { return grouped(value.as_int64()); }

class StatsPageTest : public WindowTest {
 protected:
  static constexpr int SHOWDOWNS = 40;

  void SetUp() override {
    WindowTest::SetUp();
    history::add_varied_history(data, SHOWDOWNS, 11, history::EvidenceCopies::none);
    // The index built whole first, so the window's figures are those of every Showdown.
    Database db = open_plain_connection(data / "recorder.sqlite3");
    ensure_history_index(db);
    catch_up_history_index(db);
    db.close();
  }

  // What the built `stats` command prints, with these options.
  Json printed(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"stats", "--data-dir", data.string()};
    args.insert(args.end(), options.begin(), options.end());
    const dl::test::ProgramResult result = dl::test::run_worker(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return parse_json(result.out);
  }

  // The spoken names of the page's elements of one object name, in order.
  std::vector<std::string> spoken_all(const QString& parent, const QString& name) const {
    std::vector<std::string> said;
    for (QWidget* widget : find<QWidget>(parent)->findChildren<QWidget*>(name)) {
      said.push_back(accessible(widget)->text(QAccessible::Name).toStdString());
    }
    return said;
  }

  void press_stats() {
    QAccessibleInterface* finder = accessible(find<QWidget>("showdown_finder"));
    QAccessibleInterface* stats = accessible_child(finder, QAccessible::Button, "STATS");
    ASSERT_NE(stats, nullptr);
    ASSERT_NE(stats->actionInterface(), nullptr);
    stats->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(wait_until([&] {
      return window->stats_open() && find<QWidget>("scroll_stats_page")->isVisible() &&
             find<QWidget>("stats_summary")->isVisible();
    }));
  }
};

TEST_F(StatsPageTest, StatsOpensThePageWhichSaysWhatTheCommandPrints) {
  const Json json = printed();
  const Json& totals = json.get("totals");
  ASSERT_EQ(totals.get("showdowns").as_int64(), SHOWDOWNS);

  open();
  activate();
  window->show_view(VIEW_SHOWDOWNS);
  ASSERT_TRUE(wait_until([&] { return !text("stats_summary_line").empty(); }));
  // The summary over the list: the Showdowns counted, the best wins, the average final day.
  const std::string line = text("stats_summary_line");
  EXPECT_EQ(line.rfind("40 Showdowns \u00b7 ", 0), 0u) << line;
  EXPECT_NE(line.find("best " + number(totals.get("bestWins")) + " wins"), std::string::npos)
      << line;
  EXPECT_NE(line.find("average final day "), std::string::npos) << line;

  press_stats();
  EXPECT_FALSE(find<QWidget>("scroll_showdowns")->isVisible());
  EXPECT_EQ(window->focusWidget(), find<QWidget>("stats_back_button"));
  EXPECT_EQ(text("stats_summary"), line);
  EXPECT_EQ(text("stats_scope"), "All time \u00b7 any trainer \u00b7 any result");
  std::string counted = "Counted: " + number(totals.get("finished")) + " finished Showdowns, " +
                        number(totals.get("inProgress")) + " in progress";
  if (totals.get("unknown").as_int64() > 0) {
    counted += "; " + number(totals.get("unknown")) +
               " ended with no known result, left out of the win rate";
  }
  EXPECT_EQ(text("stats_counted"), counted);

  // Each total as a screen reader says it, with the command's counts.
  const std::vector<std::string> said = spoken_all("stats_totals_card", "stats_total_value");
  auto says = [&](const std::string& words) {
    return std::find(said.begin(), said.end(), words) != said.end();
  };
  EXPECT_TRUE(says("Showdowns recorded: 40"));
  EXPECT_TRUE(says("Won: " + number(totals.get("won"))));
  EXPECT_TRUE(says("Lost: " + number(totals.get("lost"))));
  EXPECT_TRUE(says("In progress: " + number(totals.get("inProgress"))));
  EXPECT_TRUE(says("Result unknown: " + number(totals.get("unknown"))));
  const Json& rate = totals.get("winRate");
  bool rate_said = false;
  for (const std::string& words : said) {
    if (words.rfind("Win rate of finished Showdowns: ", 0) == 0) {
      rate_said = true;
      EXPECT_NE(words.find(", " + number(rate.get("count")) + " of " + number(rate.get("of"))),
                std::string::npos)
          << words;
    }
  }
  EXPECT_TRUE(rate_said);

  // One row per trainer the command lists, in its order, named as the window names them.
  const std::vector<std::string> trainers = spoken_all("stats_by_trainer_table", "stats_row");
  const JsonArray& listed = json.get("byTrainer").as_array();
  ASSERT_EQ(trainers.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(trainers[i].rfind(unit_name(listed[i].get("trainerId").as_string()) + ": " +
                                    number(listed[i].get("showdowns")) + " Showdown",
                                0),
              0u)
        << trainers[i];
  }
  // One row per day, the first as the command counts it.
  const std::vector<std::string> days = spoken_all("stats_by_day_table", "stats_row");
  const JsonArray& by_day = json.get("byDay").as_array();
  ASSERT_EQ(days.size(), by_day.size());
  EXPECT_EQ(
      days[0].rfind("Day 1: reached by " + number(by_day[0].get("reached")) + " Showdowns", 0), 0u)
      << days[0];
  // The units of the player's board, most battles first, as many as the page lists.
  const std::vector<std::string> units = spoken_all("stats_by_unit_table", "stats_row");
  const JsonArray& by_unit = json.get("byUnit").as_array();
  ASSERT_EQ(units.size(), std::min(by_unit.size(), STATS_UNITS_LISTED));
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].rfind(unit_name(by_unit[0].get("unitId").as_string()) + ": in ", 0), 0u)
      << units[0];

  // The charts: a name, and every value in words as their description.
  QAccessibleInterface* chart = accessible(find<QWidget>("stats_by_day_chart"));
  EXPECT_EQ(chart->text(QAccessible::Name).toStdString(),
            "Share alive after each day and battle win rate on it");
  EXPECT_EQ(chart->text(QAccessible::Description).toStdString().rfind("Day 1: alive after it ", 0),
            0u);
  const std::string weeks = accessible(find<QWidget>("stats_weekly_win_rate"))
                                ->text(QAccessible::Description)
                                .toStdString();
  EXPECT_NE(weeks.find("Week of "), std::string::npos) << weeks;

  // Escape goes back to the list, and the keyboard to STATS.
  QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return !window->stats_open(); }));
  EXPECT_TRUE(find<QWidget>("scroll_showdowns")->isVisible());
  EXPECT_FALSE(find<QWidget>("scroll_stats_page")->isVisible());
  EXPECT_EQ(window->focusWidget(), find<QWidget>("stats_button"));
}

TEST_F(StatsPageTest, TheFiguresFollowTheListsResultFilterAndBackReturns) {
  const Json json = printed({"--result", "won"});
  const Json& totals = json.get("totals");
  const std::int64_t won_count = totals.get("won").as_int64();
  ASSERT_GT(won_count, 0);

  open();
  window->show_view(VIEW_SHOWDOWNS);
  auto* result = find<QComboBox>("result_filter");
  ASSERT_TRUE(wait_until([&] { return !text("stats_summary_line").empty(); }));
  result->setCurrentIndex(result->findText("Won"));
  ASSERT_TRUE(wait_until(
      [&] { return text("stats_summary_line").rfind(grouped(won_count) + " Showdown", 0) == 0; }));
  EXPECT_NE(text("stats_summary_line").find("100% won"), std::string::npos);

  press_stats();
  EXPECT_EQ(text("stats_scope"), "All time \u00b7 any trainer \u00b7 Won");
  const std::vector<std::string> said = spoken_all("stats_totals_card", "stats_total_value");
  auto says = [&](const std::string& words) {
    return std::find(said.begin(), said.end(), words) != said.end();
  };
  EXPECT_TRUE(says("Showdowns recorded: " + grouped(won_count)));
  EXPECT_TRUE(says("Won: " + grouped(won_count)));
  EXPECT_TRUE(says("Lost: 0"));
  EXPECT_TRUE(says("In progress: 0"));

  click("stats_back_button");
  ASSERT_TRUE(wait_until([&] { return !window->stats_open(); }));
  EXPECT_TRUE(find<QWidget>("scroll_showdowns")->isVisible());
  // The list keeps its filter.
  EXPECT_EQ(find<QComboBox>("result_filter")->currentText().toStdString(), "Won");
}

}  // namespace
}  // namespace dl::desktop::test
