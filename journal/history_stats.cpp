/*
 * Turns the history index's rows into win rates, averages, streaks and calendar figures, and
 * prints them as JSON. history_stats runs the query's filter once over the Showdown rows and keeps
 * the matches in memory. The totals, day, trainer and period figures are all summed from that one
 * list. Unit figures come from two further grouped queries, one for each board, under the same
 * filter. Nothing is kept between calls, and the JSON step reads the finished result without
 * touching the database.
 */
#include "journal/history_stats.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "journal/history_filter.h"

namespace dl {
namespace {

constexpr std::size_t OPPONENTS_LISTED = 20;
constexpr int WEEKS_LISTED = 52;

// The third argument is a number of Showdowns, never of battles, because the few flag compares it
// with FEW_SHOWDOWNS: 4 sets the flag, 5 clears it. Where each counted item is one Showdown,
// callers pass the denominator twice.
Rate rate_of(std::int64_t count, std::int64_t of, std::int64_t showdowns_behind) {
  return Rate{count, of, showdowns_behind < FEW_SHOWDOWNS};
}

// Nothing to average gives no value rather than 0, so an absent figure can be told from a real
// average of zero.
std::optional<double> average(double sum, std::int64_t count) {
  if (count <= 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// SQL's SUM over nothing but NULLs is itself NULL, which is read here as a count of 0.
std::int64_t integer_or_zero(const Row& row, std::string_view column) {
  return row.optional_integer(column).value_or(0);
}

// ---- days as numbers (UTC) ------------------------------------------------------------

using Days = std::chrono::sys_days;

// Reads only the first ten characters, so a time of day after the date is ignored. Gives nothing
// for a key that is short, has its dashes elsewhere or names no real date; callers then leave the
// Showdown out of dated periods.
std::optional<Days> day_of_key(const std::string& key) {
  // "YYYY-MM-DD..." as written by the index's time keys.
  if (key.size() < 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  // std::stoi throws on text without leading digits and on numbers too large; both end as no day
  // instead of failing the whole statistics call.
  try {
    const int year = std::stoi(key.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(key.substr(5, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(key.substr(8, 2)));
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // Must come before the conversion: sys_days would roll 30 February 2023 over to 2 March
    // instead of refusing it.
    if (!date.ok()) return std::nullopt;
    return Days(date);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The day a stored time falls on, read with the calendar's offset.
std::optional<Days> local_day(const std::string& key, std::chrono::minutes utc_offset) {
  // Without an offset the date already written in the key is the answer, so the full time need not
  // be parsed.
  if (utc_offset == std::chrono::minutes{0}) return day_of_key(key);
  try {
    // The offset is added before cutting to whole days, so 23:30 UTC with an offset of 60 minutes
    // falls on the next day. The result is a local date held in a UTC day type; compare it only
    // with days shifted by the same offset.
    return std::chrono::floor<std::chrono::days>(parse_utc(key) + utc_offset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Subtracting weekdays wraps around and always gives 0 to 6 days, so the result is never after the
// day. With weeks from Monday, a Sunday goes back 6 days; with weeks from Sunday it stays where it
// is.
Days week_start(Days day, std::chrono::weekday first) {
  const std::chrono::weekday weekday{day};
  return day - (weekday - first);
}

std::string date_text(Days day) {
  const std::chrono::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// ---- the figures ------------------------------------------------------------------------------

struct Picked {
  std::int64_t id = 0;
  std::string result;
  std::int64_t days = 0;
  std::optional<std::int64_t> wins;
  std::string started_key;
  // Stays empty when no end time is stored; such a Showdown sorts before all dated ones in the
  // streaks.
  std::string ended_key;
  std::string day_results;  // a letter a day (see the index)
};

// An unknown result counts as ended: it enters the finished count and the average final day, but
// no win rate.
bool has_ended(const Picked& showdown) { return showdown.result != "in-progress"; }

// Running sums for one span of time; the caller decides which Showdowns belong to it. With 2 won,
// 1 lost and 1 unknown, figures gives 4 finished and a win rate of 2 of 3.
struct PeriodSums {
  std::int64_t showdowns = 0;
  std::int64_t won = 0;
  std::int64_t lost = 0;
  std::int64_t finished = 0;
  std::int64_t final_days = 0;
  void add(const Picked& showdown) {
    ++showdowns;
    if (showdown.result == "won") ++won;
    if (showdown.result == "lost") ++lost;
    if (has_ended(showdown)) {
      ++finished;
      final_days += showdown.days;
    }
  }
  PeriodFigures figures(std::string start) const {
    return PeriodFigures{std::move(start), showdowns, finished,
                         rate_of(won, won + lost, won + lost),
                         average(static_cast<double>(final_days), finished)};
  }
};

// Takes the list by value because the streak step erases from it and sorts it, while the caller
// still needs its own list whole for the other figures.
HistoryTotals totals_of(std::vector<Picked> picked) {
  HistoryTotals totals;
  std::int64_t day_sum = 0;
  std::int64_t wins_sum = 0;
  std::int64_t wins_known = 0;
  for (const Picked& showdown : picked) {
    ++totals.showdowns;
    if (showdown.result == "won") ++totals.won;
    if (showdown.result == "lost") ++totals.lost;
    if (showdown.result == "in-progress") ++totals.in_progress;
    if (showdown.result == "unknown") ++totals.unknown;
    // Everything below is about final values, so a run still being played must not pull down the
    // averages or set a best.
    if (!has_ended(showdown)) continue;
    ++totals.finished;
    day_sum += showdown.days;
    totals.best_final_day = std::max(totals.best_final_day.value_or(showdown.days), showdown.days);
    // Wins can be missing even for an ended Showdown, so they have their own divisor: wins of 10,
    // none and 6 average 8 over 2, not over 3.
    if (showdown.wins) {
      wins_sum += *showdown.wins;
      ++wins_known;
      totals.best_wins = std::max(totals.best_wins.value_or(*showdown.wins), *showdown.wins);
    }
  }
  totals.win_rate = rate_of(totals.won, totals.won + totals.lost, totals.won + totals.lost);
  totals.average_final_day = average(static_cast<double>(day_sum), totals.finished);
  totals.average_wins = average(static_cast<double>(wins_sum), wins_known);
  totals.wins_counted = wins_known;
  // Streaks by when the Showdowns ended.
  std::erase_if(picked, [](const Picked& s) { return s.result != "won" && s.result != "lost"; });
  // The id breaks ties between equal end times, so the streaks do not depend on the order in which
  // the database returned the rows.
  std::sort(picked.begin(), picked.end(), [](const Picked& a, const Picked& b) {
    return a.ended_key != b.ended_key ? a.ended_key < b.ended_key : a.id < b.id;
  });
  std::int64_t run = 0;
  for (const Picked& showdown : picked) {
    // Won, won, lost, won gives runs of 1, 2, 0, 1: the longest streak is 2, and the run left
    // after the last Showdown, 1, is the current one.
    run = showdown.result == "won" ? run + 1 : 0;
    totals.longest_streak = std::max(totals.longest_streak, run);
  }
  totals.current_streak = run;
  return totals;
}

// Builds one entry for each day from 1 to the last day seen, with day d at index d - 1, by adding
// every Showdown to each day it reached.
std::vector<DayFigures> days_of(const std::vector<Picked>& picked) {
  std::int64_t last_day = 0;
  for (const Picked& showdown : picked) {
    // The letters of day_results may run past the stored final day, so both lengths count; the
    // loop over the letters below indexes by them without a further check.
    last_day =
        std::max({last_day, showdown.days, static_cast<std::int64_t>(showdown.day_results.size())});
  }
  std::vector<DayFigures> days(static_cast<std::size_t>(last_day));
  for (std::size_t i = 0; i < days.size(); ++i) days[i].day = static_cast<std::int64_t>(i) + 1;
  std::vector<std::int64_t> alive(days.size(), 0);
  std::vector<std::int64_t> judged(days.size(), 0);
  std::vector<std::int64_t> won(days.size(), 0);
  std::vector<std::int64_t> lost(days.size(), 0);
  for (const Picked& showdown : picked) {
    // Take three Showdowns that end on day 3: one won, one lost, one unknown. Days 1 and 2 give 3
    // alive of 3. Day 3 gives 3 reached, 1 ended unknown and 1 alive of 2 judged.
    for (std::int64_t day = 1; day <= showdown.days; ++day) {
      const auto i = static_cast<std::size_t>(day - 1);
      ++days[i].reached;
      const bool last = day == showdown.days;
      if (last && showdown.result == "unknown") {
        ++days[i].ended_unknown;
        // Skips both counters, so an unknown end lowers neither side of the day's rate. On its
        // earlier days the same Showdown was plainly alive and is judged as usual.
        continue;
      }
      ++judged[i];
      if (!last || showdown.result == "won" || showdown.result == "in-progress") ++alive[i];
    }
    // Battle results are counted apart from survival: a battle lost on day 2 is a loss for that
    // day even when the Showdown went on. Letters other than these three add to no count.
    for (std::size_t i = 0; i < showdown.day_results.size(); ++i) {
      switch (showdown.day_results[i]) {
        case 'v': ++won[i]; break;
        case 'd': ++lost[i]; break;
        case 'u': ++days[i].battles_unknown; break;
        default: break;
      }
    }
  }
  for (std::size_t i = 0; i < days.size(); ++i) {
    days[i].alive_after = rate_of(alive[i], judged[i], judged[i]);
    days[i].battle_win_rate = rate_of(won[i], won[i] + lost[i], won[i] + lost[i]);
  }
  return days;
}

std::vector<TrainerFigures> trainers_of(const std::vector<Picked>& picked,
                                        const std::map<std::int64_t, std::string>& trainer_of) {
  struct Sums {
    std::int64_t showdowns = 0;
    std::int64_t won = 0;
    std::int64_t lost = 0;
    std::int64_t finished = 0;
    std::int64_t final_days = 0;
  };
  // An ordered map, so trainers leave it sorted by id; the stable sort below keeps that order
  // among trainers with equally many Showdowns.
  std::map<std::string, Sums> sums;
  for (const Picked& showdown : picked) {
    const auto trainer = trainer_of.find(showdown.id);
    // Showdowns without a known trainer appear in no trainer's row, so these rows can add up to
    // fewer than the total.
    if (trainer == trainer_of.end()) continue;
    Sums& of = sums[trainer->second];
    ++of.showdowns;
    if (showdown.result == "won") ++of.won;
    if (showdown.result == "lost") ++of.lost;
    if (has_ended(showdown)) {
      ++of.finished;
      of.final_days += showdown.days;
    }
  }
  std::vector<TrainerFigures> trainers;
  for (const auto& [id, of] : sums) {
    trainers.push_back({id, of.showdowns, of.finished, of.won,
                        rate_of(of.won, of.won + of.lost, of.won + of.lost),
                        average(static_cast<double>(of.final_days), of.finished)});
  }
  std::stable_sort(trainers.begin(), trainers.end(),
                   [](const auto& a, const auto& b) { return a.showdowns > b.showdowns; });
  return trainers;
}

// Walks the table's key (side, unit) in order: grouped without a sort. The
// opponents' units need their battles alone, the player's their damage too.
std::vector<Row> unit_rows(Database& db, const HistoryFilter& where, int side) {
  std::vector<SqlValue> params = where.params;
  // The side is the first placeholder in the SQL text, ahead of the filter's own, so its value
  // must be bound first.
  params.insert(params.begin(), std::int64_t{side});
  // Without a filter every Showdown counts: no lookup of each row's Showdown.
  const std::string picked =
      where.params.empty()
          ? std::string()
          : " AND showdown_id IN (SELECT showdown_id FROM history_showdowns WHERE " + where.sql +
                ")";
  // These columns exist only for side 0; reading them from a row of side 1 would ask for a column
  // that the query did not select.
  const std::string damage =
      side == 0 ? ", SUM(damage_total) AS damage, SUM(damage_battles) AS damage_battles, "
                  "SUM(levelled_damage) AS levelled_damage, SUM(level_total) AS levels"
                : "";
  return db.query(
      "SELECT unit_id, COUNT(*) AS showdowns, SUM(battles) AS battles, SUM(won) AS won, "
      "SUM(lost) AS lost" +
          damage + " FROM history_units WHERE side = ?" + picked + " GROUP BY unit_id",
      params);
}

// The rate counts battles, but the few flag looks at Showdowns: 40 battles from 3 Showdowns are
// still marked as few.
Rate battle_rate(const Row& row) {
  const std::int64_t won = integer_or_zero(row, "won");
  const std::int64_t known = won + integer_or_zero(row, "lost");
  return rate_of(won, known, integer_or_zero(row, "showdowns"));
}

// A missing sum counts as 0, while a missing or zero divisor gives no value, so a unit with no
// damage recorded shows no average rather than 0.
std::optional<double> ratio(const Row& row, std::string_view sum, std::string_view count) {
  const double total = row.is_null(sum) ? 0.0 : row.real(sum);
  const double by = row.is_null(count) ? 0.0 : row.real(count);
  if (by <= 0) return std::nullopt;
  return total / by;
}

Json rate_json(const Rate& rate) {
  const auto value = rate.rate();
  return Json::object({{"count", static_cast<long long>(rate.count)},
                       {"of", static_cast<long long>(rate.of)},
                       {"rate", value ? Json(*value) : Json()},
                       {"fewerThan5", rate.few}});
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(); }
Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(static_cast<long long>(*value)) : Json();
}

Json period_json(const PeriodFigures& period) {
  return Json::object({{"start", period.start},
                       {"showdowns", static_cast<long long>(period.showdowns)},
                       {"finished", static_cast<long long>(period.finished)},
                       {"winRate", rate_json(period.win_rate)},
                       {"averageFinalDay", optional_json(period.average_final_day)}});
}

}  // namespace

std::optional<double> Rate::rate() const {
  if (of <= 0) return std::nullopt;
  return static_cast<double>(count) / static_cast<double>(of);
}

HistoryStats history_stats(Database& db, const HistoryQuery& query, SystemTime now,
                           const StatsCalendar& calendar) {
  HistoryStats stats;
  // Without an index the result is all defaults: the lists are empty, weeks included, and the
  // periods have no start date.
  if (!history_index_made(db)) return stats;
  const HistoryFilter where = history_filter(query);
  std::vector<Picked> picked;
  std::map<std::int64_t, std::string> trainer_of;
  // The filter's text follows WHERE directly, so it has to be a complete condition even when the
  // query asks for nothing.
  for (const Row& row :
       db.query("SELECT showdown_id, result, days, wins, trainer_id, started_key, ended_at, "
                "day_results FROM "
                "history_showdowns WHERE " +
                    where.sql,
                where.params)) {
    Picked showdown;
    showdown.id = row.integer("showdown_id");
    showdown.result = row.text("result");
    showdown.days = row.integer("days");
    showdown.wins = row.optional_integer("wins");
    showdown.started_key = row.text("started_key");
    if (const auto ended = row.optional_text("ended_at")) {
      // Streaks compare these as plain strings, so the stored time is first turned into the
      // index's key form.
      showdown.ended_key = history_time_key(*ended);
    }
    showdown.day_results = row.text("day_results");
    if (const auto trainer = row.optional_text("trainer_id")) trainer_of[showdown.id] = *trainer;
    picked.push_back(std::move(showdown));
  }
  stats.totals = totals_of(picked);
  stats.by_day = days_of(picked);
  stats.by_trainer = trainers_of(picked, trainer_of);
  for (const Row& row : unit_rows(db, where, 0)) {
    stats.by_unit.push_back({row.text("unit_id"), integer_or_zero(row, "showdowns"),
                             integer_or_zero(row, "battles"), battle_rate(row),
                             ratio(row, "damage", "damage_battles"),
                             ratio(row, "levelled_damage", "levels")});
  }
  for (const Row& row : unit_rows(db, where, 1)) {
    stats.opponents_met.push_back(
        {row.text("unit_id"), integer_or_zero(row, "battles"), battle_rate(row)});
  }
  // Each unit id occurs once per list, so the id settles every tie and the cut to OPPONENTS_LISTED
  // drops the same units each time.
  const auto most_battles = [](const auto& a, const auto& b) {
    return a.battles != b.battles ? a.battles > b.battles : a.unit_id < b.unit_id;
  };
  std::sort(stats.by_unit.begin(), stats.by_unit.end(), most_battles);
  std::sort(stats.opponents_met.begin(), stats.opponents_met.end(), most_battles);
  if (stats.opponents_met.size() > OPPONENTS_LISTED) stats.opponents_met.resize(OPPONENTS_LISTED);

  // Over time, by the day each Showdown started, in the calendar's time.
  const Days today = std::chrono::floor<std::chrono::days>(now + calendar.utc_offset);
  const Days this_week = week_start(today, calendar.first_weekday);
  const std::chrono::year_month_day date{today};
  const Days this_month = Days(date.year() / date.month() / std::chrono::day{1});
  // One less than WEEKS_LISTED, because the current week is itself the last of those listed.
  const Days first_week = this_week - std::chrono::weeks{WEEKS_LISTED - 1};
  std::vector<PeriodSums> weeks(WEEKS_LISTED);
  PeriodSums week_sums;
  PeriodSums month_sums;
  PeriodSums all_sums;
  std::optional<Days> first_day;
  for (const Picked& showdown : picked) {
    // Added before the day is read, so a Showdown with an unreadable start time still counts in
    // the all-time figures though in no week or month.
    all_sums.add(showdown);
    const auto day = local_day(showdown.started_key, calendar.utc_offset);
    if (!day) continue;
    first_day = std::min(first_day.value_or(*day), *day);
    if (*day >= this_week) week_sums.add(showdown);
    if (*day >= this_month) month_sums.add(showdown);
    // Both bounds keep the index below within 0 to 51; a start date later than this week would
    // otherwise write past the vector.
    if (*day >= first_week && *day < this_week + std::chrono::weeks{1}) {
      // Both dates are week starts, so their distance is an exact multiple of 7 days: this week is
      // 357 days after first_week, index 51.
      const auto week = (week_start(*day, calendar.first_weekday) - first_week).count() / 7;
      weeks[static_cast<std::size_t>(week)].add(showdown);
    }
  }
  // Weeks without a Showdown are listed too, with zero counts, so the series has no gaps.
  for (int week = 0; week < WEEKS_LISTED; ++week) {
    stats.weeks.push_back(weeks[static_cast<std::size_t>(week)].figures(
        date_text(first_week + std::chrono::weeks{week})));
  }
  stats.this_week = week_sums.figures(date_text(this_week));
  stats.this_month = month_sums.figures(date_text(this_month));
  // The start is the earliest readable start day, or empty when there is none.
  stats.all_time = all_sums.figures(first_day ? date_text(*first_day) : std::string());
  return stats;
}

// Lists keep the order they were given in history_stats. Missing averages and bests become null,
// so a reader can rely on every member being present.
Json history_stats_json(const HistoryStats& stats) {
  const HistoryTotals& t = stats.totals;
  JsonArray days;
  for (const DayFigures& day : stats.by_day) {
    days.push_back(Json::object({{"day", static_cast<long long>(day.day)},
                                 {"reached", static_cast<long long>(day.reached)},
                                 {"aliveAfter", rate_json(day.alive_after)},
                                 {"endedUnknown", static_cast<long long>(day.ended_unknown)},
                                 {"battleWinRate", rate_json(day.battle_win_rate)},
                                 {"battlesUnknown", static_cast<long long>(day.battles_unknown)}}));
  }
  JsonArray trainers;
  for (const TrainerFigures& trainer : stats.by_trainer) {
    trainers.push_back(
        Json::object({{"trainerId", trainer.trainer_id},
                      {"showdowns", static_cast<long long>(trainer.showdowns)},
                      {"won", static_cast<long long>(trainer.won)},
                      {"winRate", rate_json(trainer.win_rate)},
                      {"averageFinalDay", optional_json(trainer.average_final_day)}}));
  }
  JsonArray units;
  for (const UnitFigures& unit : stats.by_unit) {
    units.push_back(
        Json::object({{"unitId", unit.unit_id},
                      {"showdowns", static_cast<long long>(unit.showdowns)},
                      {"battles", static_cast<long long>(unit.battles)},
                      {"battleWinRate", rate_json(unit.battle_win_rate)},
                      {"averageDamagePerBattle", optional_json(unit.average_damage_per_battle)},
                      {"averageDamagePerLevel", optional_json(unit.average_damage_per_level)}}));
  }
  JsonArray opponents;
  for (const OpponentUnitFigures& unit : stats.opponents_met) {
    opponents.push_back(Json::object({{"unitId", unit.unit_id},
                                      {"battles", static_cast<long long>(unit.battles)},
                                      {"battleWinRate", rate_json(unit.battle_win_rate)}}));
  }
  JsonArray weeks;
  for (const PeriodFigures& week : stats.weeks) weeks.push_back(period_json(week));
  return Json::object(
      {{"totals", Json::object({{"showdowns", static_cast<long long>(t.showdowns)},
                                {"finished", static_cast<long long>(t.finished)},
                                {"won", static_cast<long long>(t.won)},
                                {"lost", static_cast<long long>(t.lost)},
                                {"inProgress", static_cast<long long>(t.in_progress)},
                                {"unknown", static_cast<long long>(t.unknown)},
                                {"winRate", rate_json(t.win_rate)},
                                {"averageFinalDay", optional_json(t.average_final_day)},
                                {"bestFinalDay", optional_json(t.best_final_day)},
                                {"averageWins", optional_json(t.average_wins)},
                                {"winsCounted", static_cast<long long>(t.wins_counted)},
                                {"bestWins", optional_json(t.best_wins)},
                                {"currentStreak", static_cast<long long>(t.current_streak)},
                                {"longestStreak", static_cast<long long>(t.longest_streak)}})},
       {"byDay", Json(std::move(days))},
       {"byTrainer", Json(std::move(trainers))},
       {"byUnit", Json(std::move(units))},
       {"opponentsMet", Json(std::move(opponents))},
       {"weeks", Json(std::move(weeks))},
       {"thisWeek", period_json(stats.this_week)},
       {"thisMonth", period_json(stats.this_month)},
       {"allTime", period_json(stats.all_time)}});
}

}  // namespace dl
