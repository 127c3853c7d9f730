// What a Showdown's page shows, from a small record: the header, the day
// strip with the days still waiting for their replay, both boards as the game
// draws them, each unit's figures scaled to the day's largest, the trainers,
// the chart, and the words a screen reader says for each of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/window/showdown_page_view.h"
#include "desktop_app/window/status_texts.h"

namespace dl::desktop {
namespace {

// Local time two hours ahead of UTC, as the window would give it.
std::string local_plus_two(const std::string& utc) {
  // Reads the hour at positions 11 and 12 and adds two, so 18:04 becomes 20:04. The date is not
  // carried over, so the UTC hour must stay below 22.
  const int hour = std::stoi(utc.substr(11, 2)) + 2;
  return utc.substr(0, 10) + " " + (hour < 10 ? "0" : "") + std::to_string(hour) +
         utc.substr(13, 3);
}

// Three days played: day 1 won, day 2 lost, day 3 still waiting for its replay.
const char* const RECORD = R"({
  "showdownId": "showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",
  "sourceSteamBuild": 24681357,
  "startedAt": "2026-03-01T18:04:05Z", "completedAt": null,
  "completionStatus": "in-progress", "latestObservedDay": 3,
  "mode": {"ranked": true, "endless": false, "curated": false},
  "captureCompleteness": "complete",
  "days": [
    {"day": 1, "result": "victory", "playerWinsBefore": 0, "playerWinsAfter": 1,
     "playerLivesBefore": 3, "playerLivesAfter": 3,
     "playerBeforeBattle": {"slots": [
       {"slotIndex": 0, "identity": {"clientId": 25, "form": "normal", "level": 1},
        "combat": {"damageDealt": 40, "castCount": 1, "isKnockedOutAtEnd": false}}]},
     "opponentBeforeBattle": {"slots": []},
     "playerBattleState": {"maxTrainerHp": 30, "startTrainerHp": 30, "endTrainerHp": 30},
     "opponentBattleState": {"maxTrainerHp": 30, "startTrainerHp": 30, "endTrainerHp": 0}},
    {"day": 2, "result": "defeat", "playerWinsBefore": 1, "playerWinsAfter": 1,
     "playerLivesBefore": 3, "playerLivesAfter": 2,
     "playerBeforeBattle": {"slots": [
       {"slotIndex": 0, "identity": {"clientId": 25, "form": "normal", "level": 3},
        "combat": {"damageDealt": 1240, "healingDone": 0, "shieldGranted": 0,
                   "burnInflicted": 0, "poisonInflicted": 0, "shockInflicted": 0,
                   "castCount": 4, "isKnockedOutAtEnd": true}},
       {"slotIndex": 1, "identity": null, "combat": null},
       {"slotIndex": 2, "identity": {"clientId": "fox", "form": "shiny", "level": 2},
        "combat": {"damageDealt": 310, "healingDone": 55, "castCount": 2,
                   "isKnockedOutAtEnd": false}},
       {"slotIndex": 3, "identity": null, "combat": null},
       {"slotIndex": 4, "identity": {"clientId": 7, "form": "normal", "level": 1},
        "combat": null},
       {"slotIndex": 5, "identity": null, "combat": null}]},
     "opponentBeforeBattle": {"slots": [
       {"slotIndex": 0, "identity": {"clientId": 9, "form": "normal", "level": 4},
        "combat": {"damageDealt": 2480, "healingDone": 0, "castCount": 8,
                   "isKnockedOutAtEnd": false}}]},
     "playerBattleState": {"maxTrainerHp": 30, "startTrainerHp": 30, "endTrainerHp": 0,
                           "shieldAtEnd": 0,
                           "statusesAtEnd": {"burn": 2, "poison": 0, "shock": 1}},
     "opponentBattleState": {"maxTrainerHp": 40, "startTrainerHp": 40, "endTrainerHp": 12,
                             "shieldAtEnd": 5,
                             "statusesAtEnd": {"burn": 0, "poison": 0, "shock": 0}}}
  ]})";

// Cells are stored in the order they are drawn, row 0 being the top, not in slot order. Row 1,
// column 2 is index 1 * 3 + 2 = 5, which on the player's board holds slot 0.
const SlotView& cell(const BoardView& board, int row, int column) {
  return board.cells[static_cast<std::size_t>(row * 3 + column)];
}

TEST(ShowdownPageView, HeaderStripAndChartFollowTheRecordAndTheLocalTime) {
  const Json record = parse_json(RECORD);
  const ShowdownPageView page = showdown_page_view(record, 2, local_plus_two);
  // The title keeps just the last group of the showdownId.
  EXPECT_EQ(page.title, "Showdown 0123456789ab");
  // completedAt is null, so the Showdown counts as still being played, and the capture is called
  // in progress although captureCompleteness already says complete. "2 of 3" sets the two entries
  // in days against latestObservedDay.
  EXPECT_EQ(page.header_lines,
            (std::vector<std::string>{"Started 2026-03-01 20:04 \u00b7 Still being played",
                                      "Steam build 24681357 \u00b7 Ranked mode",
                                      "2 of 3 days replayed \u00b7 capture in progress"}));

  // One row per day of the strip. Standing is the text with arrows and dots, while spoken says the
  // same in words for a screen reader. Day 3 has no entry in days, so it has no standing.
  struct Case {
    std::size_t index;
    std::string title, result, tone, standing, spoken;
  };
  for (const Case& c : std::vector<Case>{
           {0, "Day 1", "Won", "moss", "Wins 0 \u2192 1 \u00b7 Lives 3 \u2192 3",
            "Day 1: won, wins 0 to 1, lives 3 to 3"},
           {1, "Day 2", "Lost", "coral", "Wins 1 \u2192 1 \u00b7 Lives 3 \u2192 2",
            "Day 2: lost, wins 1 to 1, lives 3 to 2"},
           {2, "Day 3", "Waiting for its replay", "amber", "", "Day 3: waiting for its replay"},
       }) {
    SCOPED_TRACE(c.title);
    // Fatal, because the next line takes a reference that would be invalid past the end.
    ASSERT_LT(c.index, page.days.size());
    const DayStripItem& day = page.days[c.index];
    EXPECT_EQ(day.title, c.title);
    EXPECT_EQ(day.result, c.result);
    EXPECT_EQ(day.tone, c.tone);
    EXPECT_EQ(day.standing, c.standing);
    EXPECT_EQ(day.accessible_name, c.spoken);
  }
  // The strip runs up to latestObservedDay, so it has three items although only two days have a
  // record.
  EXPECT_EQ(page.days.size(), 3u);

  // The start, then after each replayed day; the waiting day has no point.
  ASSERT_EQ(page.chart.size(), 3u);
  // Day 0 is the standing before the first battle, 0 wins and 3 lives, taken from day 1's values
  // before the battle.
  EXPECT_EQ(page.chart[0].day, 0);
  EXPECT_EQ(page.chart[2].day, 2);
  // The value after day 2's defeat: playerLivesAfter is 2, down from 3.
  EXPECT_EQ(page.chart[2].lives, 2);
  EXPECT_EQ(page.chart_name,
            "Wins and lives; at the start: 0 wins, 3 lives; after day 1: 1 win, 3 lives; "
            "after day 2: 1 win, 2 lives");
}

TEST(ShowdownPageView, EndedShowdownsSayWhenAndHowCompletelyTheyWereSeen) {
  Json record = parse_json(RECORD);
  // A completion time is what turns "Still being played" into an end time and lets
  // captureCompleteness decide the third line.
  record.set("completedAt", "2026-03-01T19:40:00Z");
  record.set("mode", parse_json(R"({"ranked": false, "endless": true, "curated": true})"));
  // Changes only the completeness between passes, so the third line alone may differ.
  for (const auto& [completeness, line] :
       {std::pair{"complete", "2 of 3 days replayed \u00b7 capture complete"},
        std::pair{"partial",
                  "2 of 3 days replayed \u00b7 capture partial: some days were not seen"}}) {
    record.set("captureCompleteness", completeness);
    const ShowdownPageView page = showdown_page_view(record, 1, utc_time_text);
    EXPECT_EQ(page.header_lines[0],
              "Started 2026-03-01 18:04 UTC \u00b7 Ended 2026-03-01 19:40 UTC");
    // Only the modes set to true are named, joined by a comma. Ranked is false here and is left
    // out.
    EXPECT_EQ(page.header_lines[1], "Steam build 24681357 \u00b7 Endless, Curated mode");
    EXPECT_EQ(page.header_lines[2], line);
  }
}

TEST(ShowdownPageView, BoardsAreDrawnAsTheGameShowsThemWithTheOpponentMirrored) {
  const ShowdownPageView page = showdown_page_view(parse_json(RECORD), 2, utc_time_text);
  // Fatal, because the cases below dereference both boards, which are empty for a day without a
  // replay.
  ASSERT_TRUE(page.player && page.opponent);
  // Player: top 5 4 3, bottom 2 1 0. Opponent: top 3 4 5, bottom 0 1 2.
  struct Case {
    const BoardView* board;
    int row, column, slot;
  };
  // On the player's board the slot is 5 minus the cell's index, so row 0, column 2 gives 5 - 2 =
  // 3. The opponent's board keeps the columns in rising order and only puts slots 3 to 5 on top,
  // so row 1, column 2 gives slot 2.
  for (const Case& c : std::vector<Case>{{&*page.player, 0, 0, 5},
                                         {&*page.player, 0, 2, 3},
                                         {&*page.player, 1, 0, 2},
                                         {&*page.player, 1, 2, 0},
                                         {&*page.opponent, 0, 0, 3},
                                         {&*page.opponent, 1, 0, 0},
                                         {&*page.opponent, 1, 2, 2}}) {
    EXPECT_EQ(cell(*c.board, c.row, c.column).slot_index, c.slot)
        << c.board->caption << " " << c.row << "," << c.column;
  }
  EXPECT_EQ(page.player->caption, "YOUR BOARD");
  EXPECT_EQ(page.opponent->caption, "OPPONENT");
  // Six slots always: the opponent's record has one; the rest are drawn empty.
  int empty = 0;
  // The record lists just slot 0 for the opponent, so 6 - 1 = 5 cells must be empty.
  for (const SlotView& slot : page.opponent->cells) empty += slot.empty ? 1 : 0;
  EXPECT_EQ(empty, 5);
}

TEST(ShowdownPageView, EachSlotSaysSidePositionUnitLevelAndFigures) {
  const ShowdownPageView page = showdown_page_view(parse_json(RECORD), 2, utc_time_text);
  ASSERT_TRUE(page.player && page.opponent);
  struct Case {
    // Refers into the page built above, which must outlive the cases.
    const SlotView& slot;
    std::string spoken;
  };
  // Row 0 is spoken as back and row 1 as front, with left and right as seen on the screen. That is
  // why slot 0 is front right for the player but front left for the opponent. Figures of zero are
  // not spoken. A null identity and a slot absent from the record both read as empty, while a unit
  // whose combat is null is named with "no battle figures".
  for (const Case& c : std::vector<Case>{
           {cell(*page.player, 1, 2),
            "Your front right: unit 25, level 3, dealt 1,240 damage, 4 casts, knocked out"},
           {cell(*page.player, 1, 0),
            "Your front left: unit fox, level 2, shiny, dealt 310 damage, healed 55, 2 casts"},
           {cell(*page.player, 1, 1), "Your front middle: empty"},
           {cell(*page.player, 0, 1), "Your back middle: unit 7, level 1, no battle figures"},
           {cell(*page.opponent, 1, 0),
            "Opponent front left: unit 9, level 4, dealt 2,480 damage, 8 casts"},
           {cell(*page.opponent, 0, 2), "Opponent back right: empty"},
       }) {
    EXPECT_EQ(c.slot.accessible_name, c.spoken);
  }
  // The player's slot 2, the one unit whose form is "shiny". Its clientId is a string where the
  // others are numbers, and both kinds must appear in the name.
  const SlotView& shiny = cell(*page.player, 1, 0);
  EXPECT_EQ(shiny.unit, "Unit fox");
  EXPECT_EQ(shiny.detail, "Lv 2 \u00b7 Shiny");
  EXPECT_TRUE(shiny.shiny);
  EXPECT_TRUE(cell(*page.player, 1, 2).knocked_out);
}

TEST(ShowdownPageView, BarsAreScaledToTheDaysLargestOfEachFigureOnBothSides) {
  const ShowdownPageView page = showdown_page_view(parse_json(RECORD), 2, utc_time_text);
  ASSERT_TRUE(page.player && page.opponent);
  // Turns each bar into one string of label, value and share, so a mismatch shows all three. The
  // share is cut to two decimals, not rounded: 0.125000 becomes 0.12.
  auto bars_of = [](const SlotView& slot) {
    std::vector<std::string> shown;
    for (const FigureBar& bar : slot.bars) {
      shown.push_back(bar.label + " " + bar.value + " " + std::to_string(bar.share).substr(0, 4));
    }
    return shown;
  };
  // Damage: the opponent's 2,480 is the day's largest. Healing: 55 is.
  // Casts: 8. Figures no unit has (shield, burn, poison, shock) are left out.
  EXPECT_EQ(bars_of(cell(*page.player, 1, 2)),
            (std::vector<std::string>{"DMG 1,240 0.50", "HEAL 0 0.00", "CAST 4 0.50"}));
  // Shares are 310 / 2480 = 0.125, 55 / 55 = 1 and 2 / 8 = 0.25. Because this unit healed, the
  // other two units checked here get a healing bar too, at zero.
  EXPECT_EQ(bars_of(cell(*page.player, 1, 0)),
            (std::vector<std::string>{"DMG 310 0.12", "HEAL 55 1.00", "CAST 2 0.25"}));
  // This unit has the largest damage and cast count of both boards, so those bars are full, and
  // the player's bars are measured against them.
  EXPECT_EQ(bars_of(cell(*page.opponent, 1, 0)),
            (std::vector<std::string>{"DMG 2,480 1.00", "HEAL 0 0.00", "CAST 8 1.00"}));
}

TEST(ShowdownPageView, TrainersShowHitPointsFromStartToEndAndStatusesAtTheEnd) {
  const ShowdownPageView page = showdown_page_view(parse_json(RECORD), 2, utc_time_text);
  ASSERT_TRUE(page.player && page.opponent);
  EXPECT_EQ(page.player->trainer.hit_points, "HP 30 \u2192 0 of 30");
  // Statuses that stand at zero are left out, here poison. When all are zero the text is "No
  // statuses", as for the opponent below.
  EXPECT_EQ(page.player->trainer.statuses, "Burn 2 \u00b7 Shock 1");
  // Shares are measured against maxTrainerHp: 30 / 30 at the start and 0 / 30 at the end.
  EXPECT_DOUBLE_EQ(page.player->trainer.start_share, 1.0);
  EXPECT_DOUBLE_EQ(page.player->trainer.end_share, 0.0);
  // The shield is mentioned only when some is left: the opponent ends with 5, the player with 0.
  EXPECT_EQ(page.opponent->trainer.hit_points, "HP 40 \u2192 12 of 40 \u00b7 shield 5");
  EXPECT_EQ(page.opponent->trainer.statuses, "No statuses");
  // 12 of 40 hit points.
  EXPECT_DOUBLE_EQ(page.opponent->trainer.end_share, 0.3);
}

TEST(ShowdownPageView, AWaitingDayHasNoBoardsAndSaysWhy) {
  const Json record = parse_json(RECORD);
  // Day 3 lies within latestObservedDay but has no entry in days. It can be selected, yet there is
  // nothing to build boards from.
  const ShowdownPageView waiting = showdown_page_view(record, 3, utc_time_text);
  EXPECT_EQ(waiting.selected_day, 3);
  EXPECT_FALSE(waiting.player || waiting.opponent);
  EXPECT_EQ(waiting.waiting_text,
            "Day 3 is waiting for its replay. Its boards appear once the battle has been "
            "replayed.");
  // Outside the Showdown's days nothing is selected.
  EXPECT_FALSE(showdown_page_view(record, 4, utc_time_text).selected_day);
  // Days count from 1, so 0 falls outside just as 4 does with three days observed.
  EXPECT_FALSE(showdown_page_view(record, 0, utc_time_text).selected_day);
}

TEST(ShowdownPageView, APageOpensOnTheLatestReplayedDay) {
  Json record = parse_json(RECORD);
  // Day 3 is newer but still waiting, so the page opens on day 2, the newest with boards to show.
  EXPECT_EQ(first_page_day(record), 2);
  record.set("days", Json::array());
  // With nothing replayed it falls back to the first day, even though three days have been
  // observed.
  EXPECT_EQ(first_page_day(record), 1);
  record.set("latestObservedDay", 0);
  // No observed day leaves no day to open on, so the result is empty rather than 0 or 1.
  EXPECT_FALSE(first_page_day(record));
  // The empty result is passed straight on as the day, so the view has to accept having no
  // selection and explain it in waiting_text.
  const ShowdownPageView page = showdown_page_view(record, first_page_day(record), utc_time_text);
  EXPECT_TRUE(page.days.empty());
  EXPECT_EQ(page.waiting_text, "No day of this Showdown has been played yet.");
  EXPECT_EQ(page.chart_name, "Wins and lives: no battle replayed yet");
}

}  // namespace
}  // namespace dl::desktop
