/*
 * Turns one Showdown record into the plain values a page widget draws, with no drawing of its own.
 * Small readers at the top absorb missing or mistyped members, so the builders below them work
 * from defaults, empty optionals or "?". showdown_page_view first indexes the replayed days and
 * the game's own results by day number, and builds the header, day strip and chart from them. It
 * adds boards only when the selected day has a replay. Both boards of a day are scaled by the same
 * largest figures, and slot_place decides where each slot lands.
 */
#include "desktop_app/window/showdown_page_view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "capture/snapshot.h"

namespace dl::desktop {
namespace {

const char* const ARROW = " \u2192 ";

// The battle figures a slot shows, in this order.
struct Figure {
  const char* member;
  const char* label;
};
// Order matters beyond display: day_largest and slot_view share the index into this table, and
// slot_view treats index 0, the damage, as the figure that always gets a bar.
constexpr Figure FIGURES[] = {
    {"damageDealt", "DMG"},    {"healingDone", "HEAL"},    {"shieldGranted", "SHLD"},
    {"burnInflicted", "BURN"}, {"poisonInflicted", "PSN"}, {"shockInflicted", "SHK"},
    {"castCount", "CAST"},
};

// A missing member, a non-number and a non-object all read as 0, so use this only where absent and
// zero may look the same. integer_of keeps them apart.
double number_of(const Json& object, std::string_view member) {
  if (!object.is_object()) return 0;
  const Json* value = object.find(member);
  return value != nullptr && value->is_number() ? value->as_number() : 0;
}

// Nothing stands for "not known", which is different from 0: optional_number later shows it as
// "?". Fractions round to the nearest whole number, halves away from zero, so 2.5 gives 3.
std::optional<std::int64_t> integer_of(const Json& object, std::string_view member) {
  if (!object.is_object()) return std::nullopt;
  const Json* value = object.find(member);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(value->as_number()));
}

// Only a real boolean true counts; the number 1 or the text "true" gives false.
bool true_member(const Json& object, std::string_view member) {
  if (!object.is_object()) return false;
  const Json* value = object.find(member);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::string figure_text(double value) { return grouped(std::llround(value)); }

// Text passes through unchanged and numbers are rounded and grouped. Everything else, null and
// booleans included, becomes "?".
std::string json_words(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_number()) return figure_text(value.as_number());
  return "?";
}

std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? grouped(*value) : std::string("?");
}

// Returns a reference into `object`, which must therefore outlive its use. The static empty array
// gives the fallback the same lasting address, so callers can loop over the result without
// checking.
const JsonArray& array_member(const Json& object, std::string_view member) {
  static const JsonArray NONE;
  if (!object.is_object()) return NONE;
  const Json* value = object.find(member);
  return value != nullptr && value->is_array() ? value->as_array() : NONE;
}

// The record's days by number.
std::map<std::int64_t, const Json*> recorded_days(const Json& record) {
  // The values point into `record`, so the map must not outlive it. A day without a numeric "day"
  // is skipped, and of two entries with the same number the later one wins.
  std::map<std::int64_t, const Json*> days;
  for (const Json& day : array_member(record, "days")) {
    if (const auto number = integer_of(day, "day")) days[*number] = &day;
  }
  return days;
}

// The game's own results by day (GAME_DAYS_MEMBER), where the reader added them.
std::map<std::int64_t, const Json*> game_days(const Json& record) {
  // Same rules as recorded_days: pointers into `record`, unnumbered entries skipped, the last
  // duplicate kept. Without the member the map is simply empty.
  std::map<std::int64_t, const Json*> days;
  for (const Json& day : array_member(record, GAME_DAYS_MEMBER)) {
    if (const auto number = integer_of(day, "day")) days[*number] = &day;
  }
  return days;
}

// A missing or negative day becomes 0, which the callers read as "no day played yet".
std::int64_t latest_day_of(const Json& record) {
  return std::max<std::int64_t>(0, integer_of(record, "latestObservedDay").value_or(0));
}

// ---- header --------------------------------------------------------------------

std::vector<std::string> header_lines(const Json& record, std::size_t recorded,
                                      const LocalTimeText& local_time) {
  std::vector<std::string> lines;
  const Json& started = record.get("startedAt");
  const Json& completed = record.get("completedAt");
  std::string when = "Started " + (started.is_string() ? local_time(started.as_string()) : "?");
  when += DOT_SEPARATOR;
  when += completed.is_string() ? "Ended " + local_time(completed.as_string())
                                : std::string("Still being played");
  lines.push_back(when);

  std::string mode;
  for (const auto& [member, word] : {std::pair{"ranked", "Ranked"}, std::pair{"endless", "Endless"},
                                     std::pair{"curated", "Curated"}}) {
    // Several flags may be set at once and are joined in this order: ranked and endless together
    // give "Ranked, Endless mode". With none set the line says "Standard mode".
    if (!true_member(record.get("mode"), member)) continue;
    mode += mode.empty() ? word : std::string(", ") + word;
  }
  // A build number is a name, not an amount: no thousands separators.
  const Json& build = record.get("sourceSteamBuild");
  lines.push_back("Steam build " +
                  (build.is_integer() ? build.as_integer().text() : json_words(build)) +
                  DOT_SEPARATOR + (mode.empty() ? std::string("Standard mode") : mode + " mode"));

  const std::int64_t latest = latest_day_of(record);
  // Counts the replayed days against the latest observed day, for instance "3 of 5 days replayed".
  std::string capture = grouped(static_cast<std::int64_t>(recorded)) + " of " +
                        counted(latest, "day", "days") + " replayed" + DOT_SEPARATOR;
  const Json& completeness = record.get("captureCompleteness");
  // Tested before the completeness, because a Showdown without an end is still being captured
  // whatever that member says. Once it has ended, only the exact text "partial" selects the
  // partial wording.
  if (!completed.is_string()) {
    capture += "capture in progress";
  } else if (completeness.is_string() && completeness.as_string() == "partial") {
    capture += "capture partial: some days were not seen";
  } else {
    capture += "capture complete";
  }
  lines.push_back(capture);
  return lines;
}

// ---- day strip and chart ----------------------------------------------------------

struct ResultLook {
  const char* text;
  const char* tone;
};

// Maps the record's result to its wording and tone. A missing result, or one with any other text,
// falls through to "Unknown" and "muted".
ResultLook result_look(const Json& day) {
  const Json& result = day.get("result");
  const std::string text = result.is_string() ? result.as_string() : "";
  if (text == "victory") return {"Won", "moss"};
  if (text == "defeat") return {"Lost", "coral"};
  return {"Unknown", "muted"};
}

// Builds one entry of the strip in one of two shapes. With `day` null it is a waiting entry, which
// keeps `recorded` false and uses `game_day` if there is one. Otherwise the replay alone supplies
// the figures and `game_day` is ignored.
DayStripItem strip_item(std::int64_t number, const Json* day, const Json* game_day) {
  DayStripItem item;
  item.day = number;
  item.title = "Day " + std::to_string(number);
  if (day == nullptr) {
    item.result = "Waiting for its replay";
    item.tone = "amber";
    item.accessible_name = item.title + ": waiting for its replay";
    // Without its replay the game's own save still says how the day went.
    if (game_day != nullptr) {
      const Json& result = game_day->get("result");
      const std::string word = result == Json("victory")  ? "won"
                               : result == Json("defeat") ? "lost"
                                                          : "result unknown";
      item.standing = "Game: " + word + DOT_SEPARATOR + "Wins " +
                      optional_number(integer_of(*game_day, "wins")) + DOT_SEPARATOR + "Lives " +
                      optional_number(integer_of(*game_day, "lives"));
    }
    return item;
  }
  item.recorded = true;
  const ResultLook look = result_look(*day);
  item.result = look.text;
  item.tone = look.tone;
  const std::string wins = optional_number(integer_of(*day, "playerWinsBefore")) + ARROW +
                           optional_number(integer_of(*day, "playerWinsAfter"));
  const std::string lives = optional_number(integer_of(*day, "playerLivesBefore")) + ARROW +
                            optional_number(integer_of(*day, "playerLivesAfter"));
  item.standing = "Wins " + wins + DOT_SEPARATOR + "Lives " + lives;
  std::string result_word = item.result;
  // Lower case suits the middle of the spoken sentence ("Day 2: won, wins 3 to 4"). The lambda
  // takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(result_word.begin(), result_word.end(), result_word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  item.accessible_name = item.title + ": " + result_word + ", wins " +
                         optional_number(integer_of(*day, "playerWinsBefore")) + " to " +
                         optional_number(integer_of(*day, "playerWinsAfter")) + ", lives " +
                         optional_number(integer_of(*day, "playerLivesBefore")) + " to " +
                         optional_number(integer_of(*day, "playerLivesAfter"));
  return item;
}

// Merges two sources into one series in ascending day order. With game results for days 1 and 2
// but a replay of day 1 only, the points are day 0 and day 1 from the replay and day 2 from the
// game.
std::vector<ChartPoint> chart_points(const std::map<std::int64_t, const Json*>& days,
                                     const std::map<std::int64_t, const Json*>& from_game) {
  std::vector<ChartPoint> points;
  // The starting point needs the "before" figures, which only the replay of day 1 has. Without
  // that replay the series starts at a later point.
  if (const auto first = days.find(1); first != days.end()) {
    points.push_back({0, integer_of(*first->second, "playerWinsBefore"),
                      integer_of(*first->second, "playerLivesBefore")});
  }
  // A replayed day's figures, else the game's own for a day still without its replay.
  std::map<std::int64_t, ChartPoint> after;
  for (const auto& [number, day] : from_game) {
    after[number] = {number, integer_of(*day, "wins"), integer_of(*day, "lives")};
  }
  // Must run after the loop over the game's results, since it overwrites their points. The whole
  // point is replaced, so a figure the replay lacks stays unknown and is not filled in from the
  // game.
  for (const auto& [number, day] : days) {
    after[number] = {number, integer_of(*day, "playerWinsAfter"),
                     integer_of(*day, "playerLivesAfter")};
  }
  for (const auto& [number, point] : after) points.push_back(point);
  return points;
}

// Spells out the points for a listener, one clause each: "Wins and lives; at the start: 0 wins, 5
// lives; after day 1: ...". Unknown figures are named as such, not read as 0.
std::string chart_name(const std::vector<ChartPoint>& points) {
  if (points.empty()) return "Wins and lives: no battle replayed yet";
  std::string name = "Wins and lives";
  for (const ChartPoint& point : points) {
    name += point.day == 0 ? "; at the start: " : "; after day " + std::to_string(point.day) + ": ";
    name += point.wins ? counted(*point.wins, "win", "wins") : std::string("wins unknown");
    name += ", ";
    name += point.lives ? counted(*point.lives, "life", "lives") : std::string("lives unknown");
  }
  return name;
}

// ---- boards ------------------------------------------------------------------------

// The largest value of each figure over every unit of both boards of the day.
std::array<double, std::size(FIGURES)> day_largest(const Json& day) {
  // Starts at zero, so a slot without battle figures changes nothing and no entry ends up
  // negative. A result of 0 means that no unit on either side has that figure, which slot_view
  // uses to leave its bar out.
  std::array<double, std::size(FIGURES)> largest{};
  for (const char* side : {"playerBeforeBattle", "opponentBeforeBattle"}) {
    for (const Json& slot : array_member(day.get(side), "slots")) {
      for (std::size_t i = 0; i < std::size(FIGURES); ++i) {
        largest[i] = std::max(largest[i], number_of(slot.get("combat"), FIGURES[i].member));
      }
    }
  }
  return largest;
}

// `place.column` indexes the table directly and must be 0 to 2, as slot_place gives for slots 0 to
// 5.
std::string position_words(const SlotPlace& place) {
  static const char* const COLUMNS[] = {"left", "middle", "right"};
  // Slots 0 to 2 are the front row, drawn at the bottom on both sides.
  return std::string(place.row == 1 ? "front " : "back ") + COLUMNS[place.column];
}

// Damage is always named, even at 0, while the other figures appear only when they are not zero.
// 1240 damage and 30 burn give "dealt 1,240 damage, inflicted burn 30".
std::string figure_phrases(const Json& combat) {
  std::string words = "dealt " + figure_text(number_of(combat, "damageDealt")) + " damage";
  const std::pair<const char*, const char*> OTHERS[] = {
      {"healingDone", "healed "},
      {"shieldGranted", "shielded "},
      {"burnInflicted", "inflicted burn "},
      {"poisonInflicted", "inflicted poison "},
      {"shockInflicted", "inflicted shock "},
  };
  for (const auto& [member, phrase] : OTHERS) {
    const double value = number_of(combat, member);
    if (value != 0) words += std::string(", ") + phrase + figure_text(value);
  }
  const double casts = number_of(combat, "castCount");
  if (casts != 0) words += ", " + counted(std::llround(casts), "cast", "casts");
  if (true_member(combat, "isKnockedOutAtEnd")) words += ", knocked out";
  return words;
}

// Fills the view in stages and leaves early with what it has: position only for an empty slot,
// then the unit without bars if there are no battle figures, then everything. Each exit sets its
// own accessible_name, so a new exit must do so too.
SlotView slot_view(const Json& slot, const std::string& side, int index,
                   const std::array<double, std::size(FIGURES)>& largest) {
  SlotView view;
  view.slot_index = index;
  const SlotPlace place = slot_place(side, index);
  view.row = place.row;
  view.column = place.column;
  const std::string who = (side == "player" ? "Your " : "Opponent ") + position_words(place);
  const Json& identity = slot.get("identity");
  if (!identity.is_object()) {
    view.accessible_name = who + ": empty";
    return view;
  }
  view.empty = false;
  view.unit = "Unit " + json_words(identity.get("clientId"));
  view.shiny = identity.get("form").is_string() && identity.get("form").as_string() == "shiny";
  view.detail =
      "Lv " + json_words(identity.get("level")) + DOT_SEPARATOR + (view.shiny ? "Shiny" : "Normal");
  std::string name = who + ": unit " + json_words(identity.get("clientId")) + ", level " +
                     json_words(identity.get("level")) + (view.shiny ? ", shiny" : "");
  const Json& combat = slot.get("combat");
  if (!combat.is_object()) {
    view.accessible_name = name + ", no battle figures";
    return view;
  }
  view.knocked_out = true_member(combat, "isKnockedOutAtEnd");
  for (std::size_t i = 0; i < std::size(FIGURES); ++i) {
    // A figure that no unit of the day has is left out for every slot.
    if (largest[i] <= 0 && i != 0) continue;
    const double value = number_of(combat, FIGURES[i].member);
    // The share is relative to the day's best: 300 against a largest value of 1200 gives 0.25. The
    // test for a positive largest value prevents a division by zero for damage, and the clamp
    // keeps a negative value at 0.
    view.bars.push_back({FIGURES[i].label, figure_text(value),
                         largest[i] > 0 ? std::clamp(value / largest[i], 0.0, 1.0) : 0.0});
  }
  view.accessible_name = name + ", " + figure_phrases(combat);
  return view;
}

TrainerView trainer_view(const Json& state) {
  TrainerView view;
  const auto maximum = integer_of(state, "maxTrainerHp");
  const auto start = integer_of(state, "startTrainerHp");
  const auto end = integer_of(state, "endTrainerHp");
  view.hit_points = "HP " + optional_number(start) + ARROW + optional_number(end) + " of " +
                    optional_number(maximum);
  // The shield is mentioned only when it is above zero; a missing one is treated the same way.
  if (const auto shield = integer_of(state, "shieldAtEnd"); shield && *shield > 0) {
    view.hit_points += std::string(DOT_SEPARATOR) + "shield " + grouped(*shield);
  }
  // Without a positive maximum both shares keep their default of 0, which also avoids dividing by
  // zero. Ending on 12 of 30 gives 0.4, and hit points above the maximum are held at 1.
  if (maximum && *maximum > 0) {
    view.start_share = std::clamp(
        static_cast<double>(start.value_or(0)) / static_cast<double>(*maximum), 0.0, 1.0);
    view.end_share =
        std::clamp(static_cast<double>(end.value_or(0)) / static_cast<double>(*maximum), 0.0, 1.0);
  }
  const Json& statuses = state.get("statusesAtEnd");
  for (const auto& [member, word] :
       {std::pair{"burn", "Burn"}, std::pair{"poison", "Poison"}, std::pair{"shock", "Shock"}}) {
    const auto value = integer_of(statuses, member);
    // A status of 0 is left out like a missing one. If none remains, the text becomes "No
    // statuses" below.
    if (!value || *value == 0) continue;
    if (!view.statuses.empty()) view.statuses += DOT_SEPARATOR;
    view.statuses += std::string(word) + " " + grouped(*value);
  }
  if (view.statuses.empty()) view.statuses = "No statuses";
  return view;
}

BoardView board_view(const Json& day, const std::string& side,
                     const std::array<double, std::size(FIGURES)>& largest) {
  const bool player = side == "player";
  BoardView view;
  view.caption = player ? "YOUR BOARD" : "OPPONENT";
  const JsonArray& slots =
      array_member(day.get(player ? "playerBeforeBattle" : "opponentBeforeBattle"), "slots");
  // Always goes through six slots, so each cell is filled even if the record lists fewer. With
  // four entries, indexes 4 and 5 get the empty object, which has no identity and is drawn as
  // empty.
  for (int index = 0; index < 6; ++index) {
    static const Json NO_SLOT = Json::object();
    const Json& slot = static_cast<std::size_t>(index) < slots.size()
                           ? slots[static_cast<std::size_t>(index)]
                           : NO_SLOT;
    SlotView slot_drawn = slot_view(slot, side, index, largest);
    // The cell follows the drawn position, not the slot number: in the orientation
    // "top-5-4-3-bottom-2-1-0" slot 5 lands in cell 0 and slot 0 in cell 5. std::move is only a
    // cast, so row and column are still intact when the index is computed.
    view.cells[cell_index(slot_drawn.row, slot_drawn.column)] = std::move(slot_drawn);
  }
  view.trainer = trainer_view(day.get(player ? "playerBattleState" : "opponentBattleState"));
  return view;
}

}  // namespace

// Walks the orientation text word by word until it meets the slot number. For slot 4, "screen" is
// skipped, "top" opens row 0, "5" takes column 0, and "4" matches at column 1, giving {0, 1}.
SlotPlace slot_place(const std::string& side, int slot_index) {
  // "screen-top-5-4-3-bottom-2-1-0": the slot numbers shown row by row.
  const Json& orientation = BOARD_ORIENTATIONS.get(side);
  const std::string text = orientation.is_string() ? orientation.as_string() : std::string();
  std::istringstream words(text);
  std::string word;
  int row = -1;
  int column = 0;
  while (std::getline(words, word, '-')) {
    if (word == "top" || word == "bottom") {
      ++row;
      // Columns count afresh in each row. Digits before the first row word are ignored because
      // `row` is still -1.
      column = 0;
    } else if (row >= 0 && word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
      if (word[0] - '0' == slot_index) return {row, column};
      ++column;
    }
  }
  // Used when the side has no orientation text or the text does not list the slot: plain counting
  // with three to a row, so slot 4 gives {1, 1}.
  return {slot_index / 3, slot_index % 3};
}

std::optional<std::int64_t> first_page_day(const Json& record) {
  const auto days = recorded_days(record);
  // The map is sorted by day number, so its last key is the latest replayed day, whatever the
  // order in the record.
  if (!days.empty()) return days.rbegin()->first;
  if (latest_day_of(record) > 0) return 1;
  return std::nullopt;
}

ShowdownPageView showdown_page_view(const Json& record, std::optional<std::int64_t> day,
                                    const LocalTimeText& local_time) {
  // An empty callback is replaced by utc_time_text. The conditional yields a temporary, which the
  // const reference keeps alive until the function returns.
  const LocalTimeText& local = local_time ? local_time : LocalTimeText(utc_time_text);
  ShowdownPageView view;
  const Json& id = record.get("showdownId");
  view.archive_showdown_id = id.is_string() ? id.as_string() : std::string();
  view.title = "Showdown " + last_characters(view.archive_showdown_id, 12);
  // These maps hold pointers into `record` and serve only during this call; the view receives
  // finished texts and numbers.
  const auto days = recorded_days(record);
  view.header_lines = header_lines(record, days.size(), local);

  const std::int64_t latest = latest_day_of(record);
  const auto from_game = game_days(record);
  // The strip has no gaps: a day with neither a replay nor a game result still gets its waiting
  // entry.
  for (std::int64_t number = 1; number <= latest; ++number) {
    const auto found = days.find(number);
    const auto game = from_game.find(number);
    view.days.push_back(strip_item(number, found == days.end() ? nullptr : found->second,
                                   game == from_game.end() ? nullptr : game->second));
  }
  view.chart = chart_points(days, from_game);
  view.chart_name = chart_name(view.chart);

  // By now the header, strip and chart are in place, so a page without a valid selection still
  // shows them. Only the boards are missing, and the waiting text stays empty if the Showdown does
  // have days.
  if (!day || *day < 1 || *day > latest) {
    view.waiting_text = latest == 0 ? "No day of this Showdown has been played yet." : "";
    return view;
  }
  // Set before the replay is looked up, so a day that is still waiting remains selected beside its
  // waiting text.
  view.selected_day = day;
  const auto found = days.find(*day);
  if (found == days.end()) {
    view.waiting_text = "Day " + std::to_string(*day) +
                        " is waiting for its replay. Its boards appear once the battle has been "
                        "replayed.";
    return view;
  }
  // Computed once over both sides, so a bar on one board can be compared in length with the same
  // bar on the other.
  const auto largest = day_largest(*found->second);
  view.player = board_view(*found->second, "player", largest);
  view.opponent = board_view(*found->second, "opponent", largest);
  return view;
}

}  // namespace dl::desktop
