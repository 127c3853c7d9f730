/*
 * Rebuilds the record of one Showdown by joining journal rows with the pre-battle evidence files.
 * read_journal first gathers the journal's part into a JournalSources, and the later steps work
 * from that copy and the evidence alone. day_of joins one day's evidence, recap and round result,
 * and assemble puts the days under the Showdown's own data. build_showdown demands a gapless set
 * of days, while build_showdown_so_far leaves out days whose evidence cannot be used. The failure
 * kind steers this: ValueError and OSError mean not ready, TypeError means data of an unexpected
 * shape.
 */
#include "archive/showdown_record.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/archive_journal.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "journal/journal.h"

namespace dl {
namespace {

// ---------------------------------------------------------------- values

bool number_equals(const Json* value, int expected) {
  // A missing or non-numeric member simply does not match, so a unit without a teamId is passed
  // over instead of failing the build.
  if (value == nullptr || !value->is_number()) return false;
  return value->as_number() == static_cast<double>(expected);
}

// Returns a reference into the recap, so the recap must outlive the result. The whole array is
// checked before it is returned, so one bad element fails the build even when the wanted entry
// stands before it.
const JsonArray& array_of_objects(const Json& recap, std::string_view member) {
  const Json* value = recap.find(member);
  if (value == nullptr || !value->is_array()) {
    throw Failure(kind::TypeError,
                  "Battle recap member " + std::string(member) + " is not an array");
  }
  for (const Json& element : value->as_array()) {
    if (!element.is_object()) {
      throw Failure(kind::TypeError,
                    "Battle recap member " + std::string(member) + " holds a non-object element");
    }
  }
  return value->as_array();
}

// Decimal text plus one, for integers wider than 64 bits.
std::string increment_decimal(std::string digits) {
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) {
    // -N + 1 = -(N - 1)
    std::string magnitude = digits.substr(1);
    // Borrowing runs from the last digit: each 0 becomes 9 until a nonzero digit can be lowered,
    // so 1000 becomes 0999.
    for (std::size_t i = magnitude.size(); i-- > 0;) {
      if (magnitude[i] == '0') {
        magnitude[i] = '9';
      } else {
        --magnitude[i];
        break;
      }
    }
    // Drops the zeros that borrowing leaves in front, giving -999 for -1000; -1 leaves no nonzero
    // digit and becomes plain 0 without a sign.
    const auto first = magnitude.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    return "-" + magnitude.substr(first);
  }
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      return digits;
    }
  }
  // Reached only when the carry ran past the first digit, as when 999 has become 000 and needs a
  // leading 1.
  return "1" + digits;
}

// Keeps the number's kind: 3 gives 4 and 3.0 gives 4.0. Wins that are null or not a number are a
// TypeError, so build_showdown_so_far does not swallow them as a day still waiting for evidence.
Json plus_one(const Json& value, std::int64_t day) {
  if (value.is_integer()) {
    const JsonInteger& integer = value.as_integer();
    // The largest 64-bit value is excluded because adding one to it would overflow; it takes the
    // text path and becomes 9223372036854775808.
    if (integer.fits() && integer.value < std::numeric_limits<std::int64_t>::max()) {
      return Json(static_cast<long long>(integer.value + 1));
    }
    return Json::integer_from_text(increment_decimal(integer.text()));
  }
  if (value.is_float()) return Json(value.as_float() + 1.0);
  throw Failure(kind::TypeError,
                "Day " + std::to_string(day) +
                    " was a victory but its wins before the battle are not a number");
}

// Seconds to milliseconds keeping the number's kind: 2 gives 2000, 1.5 gives 1500.0.
Json milliseconds_of(const Json* seconds) {
  if (seconds == nullptr || seconds->is_null()) return nullptr;
  if (seconds->is_integer()) {
    const JsonInteger& integer = seconds->as_integer();
    // The bounds are divided before comparing so that the product cannot overflow:
    // 9223372036854775 seconds still fits after multiplying, one more goes to the text path.
    if (integer.fits() && integer.value <= std::numeric_limits<std::int64_t>::max() / 1000 &&
        integer.value >= std::numeric_limits<std::int64_t>::min() / 1000) {
      return Json(static_cast<long long>(integer.value * 1000));
    }
    // Appending three zeros to the decimal text multiplies by 1000 at any width and leaves a minus
    // sign in place.
    const std::string text = integer.text();
    return Json::integer_from_text(text == "0" ? text : text + "000");
  }
  if (seconds->is_float()) return Json(seconds->as_float() * 1000.0);
  throw Failure(kind::TypeError,
                "Battle recap member effectiveCooldownSecondsAtEnd is not a number");
}

// A missing member reads as null, the same as a stored null, so callers that need an object or a
// number must check the result themselves.
Json copied(const Json& object, std::string_view member) {
  const Json* value = object.find(member);
  return value ? *value : Json();
}

// Explains the null knockoutCount and reviveCount that combat_for writes; the two have to change
// together.
Json unresolved_fields() {
  return Json(JsonArray{Json::object(
      {{"field", "slots[].combat.knockoutCount/reviveCount"},
       {"reason",
        "The deterministic client recap does not expose per-unit knockout or revive totals."}})});
}

// ---------------------------------------------------------------- journal reads

struct JournalSources {
  ShowdownRow showdown;
  // Ordered by day, which both the contiguity check and the order of the record's days depend on.
  std::map<std::int64_t, Json> recaps;         // day -> battle recap
  std::map<std::int64_t, Json> round_results;  // day -> newest round_result payload
  std::vector<std::string> observation_times;  // summary creation times, terminal time
  // Empty while no showdown_ended event exists; assemble takes its presence to mean that the
  // Showdown has ended.
  std::optional<std::string> terminal_observed_at;
  Json terminal_payload;
};

// An unknown Showdown fails here, before any evidence file is touched. Both public builders call
// this outside any try block, so journal failures reach their callers.
JournalSources read_journal(const std::filesystem::path& database,
                            const std::string& archive_showdown_id) {
  Database db = open_archive_connection(database);
  JournalSources sources;
  sources.showdown = read_showdown_row(db, archive_showdown_id);
  const std::int64_t id = sources.showdown.id;

  const auto summaries = db.query(
      "SELECT day, payload_json, created_at FROM battle_summaries WHERE showdown_id = ? "
      "ORDER BY day",
      {id});
  for (const Row& row : summaries) {
    sources.recaps[row.integer("day")] = parse_json(row.text("payload_json"));
  }
  for (const Row& row : db.query("SELECT day, payload_json FROM events WHERE showdown_id = ? AND "
                                 "event_type = 'round_result' ORDER BY id",
                                 {id})) {
    // Parsed before the day is looked at, so broken JSON fails the read even for an event without
    // a day.
    Json payload = parse_json(row.text("payload_json"));
    // Rows come in id order and later ones overwrite earlier ones, so two results for day 4 leave
    // the one with the higher id.
    if (auto day = row.optional_integer("day")) sources.round_results[*day] = std::move(payload);
  }
  for (const Row& row : summaries) sources.observation_times.push_back(row.text("created_at"));

  // If several terminal events were recorded, the one with the highest id supplies both the time
  // and the payload.
  if (auto terminal =
          db.query_one("SELECT observed_at, payload_json FROM events WHERE showdown_id = ? AND "
                       "event_type = 'showdown_ended' ORDER BY id DESC LIMIT 1",
                       {id})) {
    sources.terminal_observed_at = terminal->text("observed_at");
    sources.terminal_payload = parse_json(terminal->text("payload_json"));
    sources.observation_times.push_back(*sources.terminal_observed_at);
  }
  return sources;
}

void require_contiguous_summaries(const JournalSources& sources) {
  // The summary days must be exactly 1 .. latest_day: no gap, no missing first
  // day, nothing beyond the latest day.
  std::int64_t expected = 1;
  bool contiguous = true;
  // Relies on the map's ascending order: with days 1, 2 and 4 the loop stops at 4 because 3 was
  // expected.
  for (const auto& [day, recap] : sources.recaps) {
    if (day != expected) {
      contiguous = false;
      break;
    }
    ++expected;
  }
  // After days 1 to 3 expected is 4, so latest_day must be 3. With no summaries expected stays 1,
  // which fits a latest_day of 0; the clamp treats a negative latest_day the same way.
  if (!contiguous || expected - 1 != std::max<std::int64_t>(0, sources.showdown.latest_day)) {
    throw Failure(kind::ValueError,
                  "Showdown does not have a complete contiguous battle-summary set");
  }
}

// ---------------------------------------------------------------- evidence

struct DayEvidence {
  Json player_data;
  Json opponent_data;
};

// A missing playerData or opponentData is copied as null and so fails the object check. The
// ValueError is what lets build_showdown_so_far skip the day.
DayEvidence load_day_evidence(const std::filesystem::path& data_dir,
                              const std::string& archive_showdown_id, std::int64_t day) {
  Json evidence = load_json(prebattle_evidence_path(data_dir, archive_showdown_id, day));
  DayEvidence result{copied(evidence, "playerData"), copied(evidence, "opponentData")};
  if (!result.player_data.is_object() || !result.opponent_data.is_object()) {
    throw Failure(kind::ValueError, "Day " + std::to_string(day) + " evidence is incomplete");
  }
  return result;
}

// The evidence supplies the state before the battle, the recap what happened in it and the round
// result the outcome. The recap's and the round result's shapes are checked up front because the
// member lookups below assume objects.
Json day_record(std::int64_t day, const DayEvidence& evidence, const Json& recap,
                const Json& round_result) {
  if (!recap.is_object()) {
    throw Failure(kind::TypeError,
                  "Battle recap of day " + std::to_string(day) + " is not an object");
  }
  if (!round_result.is_object()) {
    throw Failure(kind::TypeError,
                  "Round result payload of day " + std::to_string(day) + " is not an object");
  }
  // Without a stored result the day is still written, with the result "unknown".
  const Json* stored_result = round_result.find("result");
  const Json result = stored_result ? *stored_result : Json("unknown");

  Json player_board = board(evidence.player_data, recap, 0);
  Json opponent_board = board(evidence.opponent_data, recap, 1);
  Json player_state = battle_state(recap, 0);
  Json opponent_state = battle_state(recap, 1);

  const Json wins_before = copied(evidence.player_data, "wins");
  const Json lives_before = copied(evidence.player_data, "lives");
  Json wins_after;
  // An integer count in the round result takes precedence. Otherwise a victory adds one to the
  // wins before the battle, so 3 becomes 4, and every other result, "unknown" included, carries
  // the old count over.
  if (const Json* wins = round_result.find("wins"); wins && wins->is_integer()) {
    wins_after = *wins;
  } else if (result.is_string() && result.as_string() == "victory") {
    wins_after = plus_one(wins_before, day);
  } else {
    wins_after = wins_before;
  }
  const Json* lives = round_result.find("lives");
  // A missing or non-integer count falls back to the lives from before the battle.
  const Json lives_after = lives && lives->is_integer() ? *lives : lives_before;

  return Json::object({{"day", Json(static_cast<long long>(day))},
                       {"result", result},
                       {"playerBeforeBattle", std::move(player_board)},
                       {"opponentBeforeBattle", std::move(opponent_board)},
                       {"playerBattleState", std::move(player_state)},
                       {"opponentBattleState", std::move(opponent_state)},
                       {"playerWinsBefore", wins_before},
                       {"playerWinsAfter", wins_after},
                       {"playerLivesBefore", lives_before},
                       {"playerLivesAfter", lives_after},
                       {"durationMs", copied(recap, "durationMs")},
                       {"unresolvedFields", unresolved_fields()}});
}

// A flag is true only for a stored boolean true; missing or differently typed members read as
// false, so an empty object yields all three flags false.
Json mode_flags(const Json& player_data) {
  auto flag = [&](std::string_view member) {
    const Json* value = player_data.find(member);
    return Json(value != nullptr && value->is_bool() && value->as_bool());
  };
  return Json::object({{"ranked", flag("is_ranked")},
                       {"endless", flag("is_endless_mode")},
                       {"curated", flag("is_curated_run")}});
}

// The terminal event's own value wins if it is present and not null; in all other cases, including
// a Showdown that has not ended, the value is "complete".
Json capture_completeness(const JournalSources& sources) {
  if (sources.terminal_observed_at && sources.terminal_payload.is_object()) {
    const Json* value = sources.terminal_payload.find("captureCompleteness");
    if (value != nullptr && !value->is_null()) return *value;
  }
  return Json("complete");
}

}  // namespace

// ---------------------------------------------------------------- public

Json load_json(const std::filesystem::path& path) {
  Json value = load_json_file(path);
  if (!value.is_object()) {
    // The message carries the file name alone, without the directories leading to it.
    throw Failure(kind::ValueError, "Expected an object in " + path.filename().string());
  }
  return value;
}

// Joins the team from the evidence with the combat numbers from the recap. The position in the
// team array is the slot index, and combat_for uses it to find the matching unit.
Json board(const Json& data, const Json& recap, int side) {
  JsonArray trinkets;
  if (const Json* ids = data.find("trinket_ids"); ids && ids->is_array()) {
    for (const Json& id : ids->as_array()) {
      // Identifiers that are not strings are dropped and the rest keep their order.
      if (id.is_string()) trinkets.push_back(id);
    }
  }
  const Json* team = data.find("team");
  const JsonArray* units = team && team->is_array() ? &team->as_array() : nullptr;
  JsonArray slots;
  // Six slots are written whatever the team's length: a team of two leaves slots 2 to 5 with null
  // identity and combat, and entries past the sixth are ignored.
  for (int slot = 0; slot < 6; ++slot) {
    const Json* unit = units && static_cast<std::size_t>(slot) < units->size()
                           ? &(*units)[static_cast<std::size_t>(slot)]
                           : nullptr;
    Json identity;
    Json combat;
    // An empty object counts as an empty slot, just like null or a missing entry.
    if (unit != nullptr && unit->is_object() && unit->size() > 0) {
      const Json* shiny = unit->find("is_shiny");
      identity = Json::object(
          {{"clientId", copied(*unit, "species_id")},
           {"form", shiny && shiny->is_bool() && shiny->as_bool() ? "shiny" : "normal"},
           {"level", copied(*unit, "level")},
           {"equipmentRefs", Json::array()}});
      combat = combat_for(recap, side, slot);
    }
    slots.push_back(Json::object(
        {{"slotIndex", slot}, {"identity", std::move(identity)}, {"combat", std::move(combat)}}));
  }
  return Json::object({{"trainerId", copied(data, "trainer_id")},
                       {"trinketRefs", Json(std::move(trinkets))},
                       {"itemRefs", Json::array()},
                       {"slots", Json(std::move(slots))}});
}

// The first unit matching both team and slot wins. The result is null when the recap lists none,
// so a slot can have an identity but no combat.
Json combat_for(const Json& recap, int side, int slot) {
  for (const Json& unit : array_of_objects(recap, "units")) {
    if (!number_equals(unit.find("teamId"), side) || !number_equals(unit.find("slotIndex"), slot)) {
      continue;
    }
    return Json::object(
        {{"damageDealt", copied(unit, "damageDealt")},
         {"healingDone", copied(unit, "healingDone")},
         {"shieldGranted", copied(unit, "shieldGranted")},
         {"burnInflicted", copied(unit, "burnInflicted")},
         {"poisonInflicted", copied(unit, "poisonInflicted")},
         {"shockInflicted", copied(unit, "shockInflicted")},
         {"castCount", copied(unit, "castCount")},
         {"effectiveCooldownMs", milliseconds_of(unit.find("effectiveCooldownSecondsAtEnd"))},
         {"knockoutCount", nullptr},
         {"reviveCount", nullptr},
         {"isKnockedOutAtEnd", copied(unit, "isKnockedOutAtEnd")}});
  }
  return nullptr;
}

// Unlike a missing unit, a missing team is an error, because both sides are expected in each
// recap. baseTrainerHp is written as null and not filled from maxTrainerHp.
Json battle_state(const Json& recap, int side) {
  for (const Json& team : array_of_objects(recap, "teams")) {
    if (!number_equals(team.find("teamId"), side)) continue;
    return Json::object({{"baseTrainerHp", nullptr},
                         {"maxTrainerHp", copied(team, "maxTrainerHp")},
                         {"startTrainerHp", copied(team, "startTrainerHp")},
                         {"endTrainerHp", copied(team, "endTrainerHp")},
                         {"shieldAtEnd", copied(team, "endShield")},
                         {"directDamageDealt", copied(team, "directDamageDealt")},
                         {"statusDamageDealt", copied(team, "statusDamageDealt")},
                         {"statusesAtEnd", Json::object({{"burn", copied(team, "endBurn")},
                                                         {"poison", copied(team, "endPoison")},
                                                         {"shock", copied(team, "endShock")}})}});
  }
  throw Failure(kind::TypeError, "Battle recap has no team " + std::to_string(side));
}

namespace {

// A static object, so day_of can pass a reference to it just as it passes one to a stored payload.
// With it day_record gives the result "unknown" and leaves wins and lives unchanged.
const Json& no_round_result() {
  static const Json EMPTY = Json::object();
  return EMPTY;
}

Json day_of(const JournalSources& sources, const std::filesystem::path& data_dir, std::int64_t day,
            const Json& recap) {
  const DayEvidence evidence =
      load_day_evidence(data_dir, sources.showdown.archive_showdown_id, day);
  const auto result = sources.round_results.find(day);
  return day_record(day, evidence, recap,
                    result == sources.round_results.end() ? no_round_result() : result->second);
}

// Day 1's playerData, which holds the mode flags; ValueError when it is not an object.
Json day_one_player(const std::filesystem::path& data_dir, const std::string& archive_showdown_id) {
  const Json day_one = load_json(prebattle_evidence_path(data_dir, archive_showdown_id, 1));
  const Json* player = day_one.find("playerData");
  if (player == nullptr || !player->is_object()) {
    throw Failure(kind::ValueError, "Day 1 evidence is incomplete");
  }
  return *player;
}

// Expects the days already in order and the mode and observation time already worked out, because
// the two builders differ in how they treat missing ones.
Json assemble(const JournalSources& sources, JsonArray days, const Json& mode,
              const Json& observed_at) {
  const ShowdownRow& showdown = sources.showdown;
  // completedAt depends on the terminal event alone, whereas completionStatus becomes "completed"
  // only if the row's status is "complete" as well.
  const bool ended = sources.terminal_observed_at.has_value();
  return Json::object(
      {{"schemaVersion", SHOWDOWN_RECORD_SCHEMA_VERSION},
       {"showdownId", showdown.archive_showdown_id},
       {"sourceRunFingerprint", Json::object({{"scheme", showdown.source_fingerprint_scheme},
                                              {"digest", showdown.source_fingerprint_digest}})},
       {"sourceType", "local-client-observed"},
       {"sourceStatus", "client-observed"},
       {"sourceSteamBuild", Json(static_cast<long long>(showdown.source_steam_build))},
       {"sourceExecutableSha256", showdown.source_exe_sha256},
       {"sourcePackSha256", showdown.source_pack_sha256},
       {"observedAt", observed_at},
       {"startedAt", iso_utc(showdown.first_seen_at)},
       {"completedAt", ended ? Json(iso_utc(*sources.terminal_observed_at)) : Json()},
       {"completionStatus", ended && showdown.status == "complete" ? "completed" : "in-progress"},
       {"latestObservedDay", Json(static_cast<long long>(showdown.latest_day))},
       {"mode", mode},
       {"captureCompleteness", capture_completeness(sources)},
       {"days", Json(std::move(days))}});
}

// The times are compared as stored text, which orders them by time only while they share one
// format; the conversion to the published form comes after the choice.
Json latest_observation(const JournalSources& sources) {
  if (sources.observation_times.empty()) return Json();
  return Json(iso_utc(
      *std::max_element(sources.observation_times.begin(), sources.observation_times.end())));
}

}  // namespace

Json build_showdown(const std::filesystem::path& database, const std::filesystem::path& data_dir,
                    const std::string& archive_showdown_id) {
  const JournalSources sources = read_journal(database, archive_showdown_id);
  // Runs before any evidence is read, so a Showdown that is not ready fails without touching the
  // files.
  require_contiguous_summaries(sources);

  JsonArray days;
  for (const auto& [day, recap] : sources.recaps) {
    days.push_back(day_of(sources, data_dir, day, recap));
  }
  // The mode flags come from day 1, which is required even before any battle.
  const Json player = day_one_player(data_dir, archive_showdown_id);
  // A terminal event also supplies a time, so this fails only when there is neither a summary nor
  // an end. Past this point observedAt cannot be null.
  if (sources.observation_times.empty()) {
    throw Failure(kind::ValueError, "Showdown has no observation time yet");
  }
  return assemble(sources, std::move(days), mode_flags(player), latest_observation(sources));
}

// Skips the contiguity check and handles each day separately, so one unusable day does not hide
// the others.
Json build_showdown_so_far(const std::filesystem::path& database,
                           const std::filesystem::path& data_dir,
                           const std::string& archive_showdown_id) {
  const JournalSources sources = read_journal(database, archive_showdown_id);
  JsonArray days;
  for (const auto& [day, recap] : sources.recaps) {
    // Summaries outside 1 to latest_day are left out here, where build_showdown would reject the
    // whole Showdown.
    if (day < 1 || day > sources.showdown.latest_day) continue;
    try {
      days.push_back(day_of(sources, data_dir, day, recap));
    } catch (const Failure& failure) {
      // A day whose evidence is missing or incomplete is left out, like a day
      // still waiting for its replay; a malformed recap is still an error.
      if (!failure.is(kind::ValueError) && !failure.is(kind::OSError)) throw;
    }
  }
  // Starts with all flags false, which remains the answer if reading day 1 fails below.
  Json mode = mode_flags(Json::object());
  try {
    mode = mode_flags(day_one_player(data_dir, archive_showdown_id));
  } catch (const Failure& failure) {
    // Before day 1's board was written: no mode is known yet.
    if (!failure.is(kind::ValueError) && !failure.is(kind::OSError)) throw;
  }
  return assemble(sources, std::move(days), mode, latest_observation(sources));
}

}  // namespace dl
