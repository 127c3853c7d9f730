/*
 * Works out which expected battle days lack a pre-battle board, a result or a summary by
 * subtracting the days found in the journal from the expected list. The refresh applies this to
 * the newest showdown_ended event: it rewrites the payload, deletes capture gaps whose day is no
 * longer missing anything, and adds an event when the account turns from partial to complete. It
 * issues no commit itself, so the caller ends the transaction.
 */
#include "journal/completeness.h"

#include <algorithm>
#include <optional>
#include <set>

#include "journal/journal.h"

namespace dl {

Json days_json(const Days& days) {
  JsonArray out;
  for (std::int64_t day : days) out.emplace_back(day);
  return Json(std::move(out));
}

namespace {

std::set<std::int64_t> days_with(Database& db, const char* sql, std::int64_t showdown_id) {
  std::set<std::int64_t> days;
  for (const Row& row : db.query(sql, {showdown_id})) {
    // A NULL day is passed over, and so is one stored as text or as a real number, because get_if
    // converts nothing.
    if (auto day = std::get_if<std::int64_t>(&row.at(0))) days.insert(*day);
  }
  return days;
}

Days missing_from(const Days& expected, const std::set<std::int64_t>& present) {
  Days missing;
  // Walking the expected list keeps its order and leaves out days that were not expected: expected
  // 1, 2, 3 with 1, 3, 5 present gives 2.
  for (std::int64_t day : expected) {
    if (!present.count(day)) missing.push_back(day);
  }
  return missing;
}

}  // namespace

Completeness account_for(Database& db, std::int64_t showdown_id, Days expected) {
  Completeness account;
  account.missing_pre_battle =
      missing_from(expected, days_with(db,
                                       "SELECT DISTINCT day FROM events WHERE showdown_id = ? "
                                       "AND event_type = 'pre_battle_board'",
                                       showdown_id));
  account.missing_result =
      missing_from(expected, days_with(db,
                                       "SELECT DISTINCT day FROM events WHERE showdown_id = ? "
                                       "AND event_type = 'round_result'",
                                       showdown_id));
  account.missing_summary = missing_from(
      expected, days_with(db, "SELECT DISTINCT day FROM battle_summaries WHERE showdown_id = ?",
                          showdown_id));
  // Moved only now, because the three lookups above still read it.
  account.expected = std::move(expected);
  return account;
}

Days expected_days(Database& db, std::int64_t showdown_id, std::int64_t final_day) {
  auto first =
      db.query_one("SELECT MIN(day) AS first_day FROM snapshots WHERE showdown_id = ? AND day > 0",
                   {showdown_id});
  // MIN over no rows still returns one row, holding NULL, so the null test is what detects a
  // Showdown without battle snapshots.
  if (!first || first->is_null("first_day")) return {final_day};
  Days days;
  // First day 3 and final day 5 give 3, 4, 5; a first day after the final day gives an empty list.
  for (std::int64_t day = first->integer("first_day"); day <= final_day; ++day) days.push_back(day);
  return days;
}

void refresh_terminal_completeness(Database& db, std::int64_t showdown_id) {
  auto ended = db.query_one(
      "SELECT id, payload_json FROM events WHERE showdown_id = ? AND event_type = 'showdown_ended' "
      "ORDER BY id DESC LIMIT 1",
      {showdown_id});
  if (!ended) return;
  Json payload = parse_json(ended->text("payload_json"));
  const Json& listed = payload.get("expectedCapturedDays");
  if (!listed.is_array()) return;
  Days expected;
  for (const Json& day : listed.as_array()) {
    // The range is tested before the conversion, so an integer too large for 64 bits is skipped
    // like zero, negatives and non-integers.
    if (day.is_integer() && day.as_integer().fits() && day.as_int64() > 0)
      expected.push_back(day.as_int64());
  }
  const Completeness account = account_for(db, showdown_id, expected);
  // Read before the label is overwritten, because the change from partial to complete decides
  // whether the event at the end is added.
  const bool was_complete = payload.get("captureCompleteness") == Json("complete");
  payload.set("captureCompleteness", account.label());
  payload.set("missingPreBattleDays", days_json(account.missing_pre_battle));
  payload.set("missingResultDays", days_json(account.missing_result));
  payload.set("missingSummaryDays", days_json(account.missing_summary));
  db.execute("UPDATE events SET payload_json = ? WHERE id = ?",
             {canonical_json(payload), ended->integer("id")});

  // A gap stays while its day lacks at least one of the three parts: with boards missing on day 2
  // and results on day 4, gaps for 2 and 4 stay and one for 3 goes.
  std::set<std::int64_t> still_missing(account.missing_pre_battle.begin(),
                                       account.missing_pre_battle.end());
  still_missing.insert(account.missing_result.begin(), account.missing_result.end());
  still_missing.insert(account.missing_summary.begin(), account.missing_summary.end());
  for (const Row& gap :
       db.query("SELECT id, day FROM events WHERE showdown_id = ? AND event_type = 'capture_gap'",
                {showdown_id})) {
    const auto day = gap.optional_integer("day");
    // A gap without a day matches no missing day and is deleted as well.
    if (!day || !still_missing.count(*day)) {
      db.execute("DELETE FROM events WHERE id = ?", {gap.integer("id")});
    }
  }

  if (!was_complete && account.complete()) {
    auto archive_id =
        db.query_one("SELECT archive_showdown_id FROM showdowns WHERE id = ?", {showdown_id});
    // An empty expected list counts as complete, so this point can be reached with no last day;
    // max_element would then return end(), which must not be dereferenced.
    const std::optional<std::int64_t> last_day =
        expected.empty()
            ? std::nullopt
            : std::optional<std::int64_t>(*std::max_element(expected.begin(), expected.end()));
    add_event(db, showdown_id,
              archive_id->text("archive_showdown_id") + ":capture-complete-after-terminal",
              "capture_completed_after_terminal", last_day, "derived", "high",
              Json::object({{"expectedCapturedDays", days_json(expected)}}));
  }
}

}  // namespace dl
