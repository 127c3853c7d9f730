/*
 * Reduces parsed saves and terminal records to smaller objects with fixed member names.
 * normalized_snapshot drives the main path: stage_of classifies the save pair, the stage picks
 * which save supplies the opponent, and the compact functions and board_summary build the parts.
 * Plain members are copied without a type check and become null when absent, whereas a malformed
 * team or a non-numeric operand in a comparison throws a Failure. Nothing here keeps state between
 * calls or changes its input.
 */
#include "capture/snapshot.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include "failure/failure.h"

namespace dl {

// Each text lists slot indexes in the order that displayOrder in board_summary gives them, top row
// first, so the two must change together.
const Json BOARD_ORIENTATIONS = Json::object({
    {"player", "screen-top-5-4-3-bottom-2-1-0"},
    {"opponent", "screen-top-3-4-5-bottom-0-1-2"},
});

namespace {

// Copied member: the value unchanged, null when absent.
Json copied(const Json& object, std::string_view key) { return object.get(key); }

// Copied member that defaults to an empty array when absent (but keeps an
// explicit null or any other value unchanged).
Json copied_or_empty_array(const Json& object, std::string_view key) {
  // find tells an absent member from an explicit null, which get would merge into one null.
  const Json* value = object.find(key);
  return value ? *value : Json::array();
}

// Elements of other types are dropped, not replaced by null, so positions in the result need not
// match the input; a value that is no array gives an empty one.
Json string_elements(const Json& value) {
  Json result = Json::array();
  if (!value.is_array()) return result;
  for (const Json& element : value.as_array()) {
    if (element.is_string()) result.push_back(element);
  }
  return result;
}

std::string type_name(const Json& value) { return json_type_name(value.type()); }

// Magnitude comparison of two integers given as decimal text without sign.
int compare_magnitude(std::string_view a, std::string_view b) {
  // JSON integers carry no leading zeros, so more digits means a larger number: "100" beats "99"
  // on length alone. Only equal lengths need the digit by digit comparison.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Integers beyond the native range are compared as text, so no precision is lost. Differing signs
// decide at once; otherwise magnitudes are compared and the answer is flipped for negatives. For
// -100000000000000000000 against -5 the first magnitude is larger, m goes from 1 to -1, and the
// result is less.
std::partial_ordering compare_integers(const JsonInteger& a, const JsonInteger& b) {
  if (a.fits() && b.fits()) return a.value <=> b.value;
  std::string ta = a.text();
  std::string tb = b.text();
  bool na = !ta.empty() && ta[0] == '-';
  bool nb = !tb.empty() && tb[0] == '-';
  if (na != nb) return na ? std::partial_ordering::less : std::partial_ordering::greater;
  int m = compare_magnitude(std::string_view(ta).substr(na ? 1 : 0),
                            std::string_view(tb).substr(nb ? 1 : 0));
  if (na) m = -m;
  return m < 0 ? std::partial_ordering::less
               : (m > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

// compare_numbers comes here only when at least one side is a float; two integers are compared
// exactly before that.
long double number_value(const Json& value) {
  if (value.is_float()) return value.as_float();
  const JsonInteger& integer = value.as_integer();
  if (integer.fits()) return static_cast<long double>(integer.value);
  return std::stold(integer.wide);
}

// Not only null marks an empty slot: an empty object, an empty string, 0 and false do too.
bool is_slot_empty(const Json& slot) { return !json_truthy(slot); }

}  // namespace

// A null pointer stands for an absent member, so the result of find can be passed straight in.
bool json_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::Type::Null: return false;
    case Json::Type::Bool: return value->as_bool();
    case Json::Type::Integer: {
      const JsonInteger& integer = value->as_integer();
      // An integer too wide for the native type cannot be zero, so it counts as true without
      // looking at its text.
      return !(integer.fits() && integer.value == 0);
    }
    case Json::Type::Float: return value->as_float() != 0.0;  // NaN is truthy
    case Json::Type::String: return !value->as_string().empty();
    case Json::Type::Array: return !value->as_array().empty();
    case Json::Type::Object: return !value->as_object().empty();
  }
  return false;
}

bool is_nonempty_object(const Json& value) {
  return value.is_object() && !value.as_object().empty();
}

// Both operands must be numbers, otherwise a TypeError failure is thrown, so callers with optional
// values need a guard or a default. With NaN the result is unordered, and testing it with == 0 or
// > 0 gives false.
std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  if (!a.is_number() || !b.is_number()) {
    throw Failure(kind::TypeError, "'>' not supported between instances of '" + type_name(a) +
                                       "' and '" + type_name(b) + "'");
  }
  if (a.is_integer() && b.is_integer()) return compare_integers(a.as_integer(), b.as_integer());
  return number_value(a) <=> number_value(b);
}

// Anything but a non-empty object becomes null. Only a literal true makes the form "shiny"; a 1 or
// a "true" string still gives "normal".
Json compact_unit(const Json& value) {
  if (!is_nonempty_object(value)) return nullptr;
  const Json* shiny = value.find("is_shiny");
  bool is_shiny = shiny && shiny->is_bool() && shiny->as_bool();
  return Json::object({
      {"clientId", copied(value, "species_id")},
      {"level", copied(value, "level")},
      {"form", is_shiny ? "shiny" : "normal"},
  });
}

// Empty or invalid elements stay in place as null, so an index in the result is still the index in
// the source list.
Json compact_units(const Json& value) {
  Json result = Json::array();
  if (!value.is_array()) return result;
  for (const Json& element : value.as_array()) result.push_back(compact_unit(element));
  return result;
}

// String entries pass through as they are; the rest go through compact_unit, so an unusable entry
// becomes null and keeps its position.
Json compact_shop_content(const Json& value) {
  Json result = Json::array();
  if (!value.is_array()) return result;
  for (const Json& element : value.as_array()) {
    result.push_back(element.is_string() ? element : compact_unit(element));
  }
  return result;
}

// Entries without a string event_id are left out, so the result can be shorter than the history.
// The remaining ones keep their order.
Json compact_event_history(const Json& value) {
  Json result = Json::array();
  if (!value.is_array()) return result;
  for (const Json& element : value.as_array()) {
    if (!element.is_object()) continue;
    const Json* event_id = element.find("event_id");
    if (!event_id || !event_id->is_string()) continue;
    result.push_back(Json::object({
        {"eventId", *event_id},
        {"choiceIndex", copied(element, "choice_index")},
        {"day", copied(element, "round")},
    }));
  }
  return result;
}

Json compact_reward(const Json& value) {
  if (!is_nonempty_object(value)) return nullptr;
  const Json* take_all = value.find("take_all");
  return Json::object({
      {"rewardType", copied(value, "reward_type")},
      {"sourceClientId", copied(value, "monster_id")},
      {"options", string_elements(value.get("options"))},
      {"takeAll", take_all && take_all->is_bool() ? *take_all : Json()},
  });
}

// Without a blackboard object its three members are null, but the object keeps the same shape.
// trinketRefs takes an array whole, including elements that are not strings, and turns anything
// else into an empty array.
Json compact_shop_state(const Json& save) {
  const Json& blackboard = save.get("blackboard");
  bool has_blackboard = blackboard.is_object();
  auto from_blackboard = [&](std::string_view key) {
    return has_blackboard ? copied(blackboard, key) : Json();
  };
  const Json& trinkets = save.get("trinket_ids");
  return Json::object({
      {"gold", copied(save, "gold")},
      {"shopRank", copied(save, "shop_rank")},
      {"shopRollSeq", from_blackboard("shop_roll_seq")},
      {"roundActionSeq", from_blackboard("round_action_seq")},
      {"itemsBoughtThisRound", from_blackboard("items_bought_this_round")},
      {"shopContent", compact_shop_content(save.get("shop_content"))},
      {"teamSlots", compact_units(save.get("team"))},
      {"benchSlots", compact_units(save.get("bench"))},
      {"trinketRefs", trinkets.is_array() ? trinkets : Json::array()},
  });
}

Json compact_opponent_identity(const Json& value) {
  if (!is_nonempty_object(value)) return nullptr;
  // Sorting makes the result independent of the order in which the save lists them. The comparator
  // may call as_string because string_elements has already dropped all other types.
  Json trinkets = string_elements(value.get("trinket_ids"));
  // Byte order of UTF-8 text is code point order.
  std::sort(trinkets.as_array().begin(), trinkets.as_array().end(),
            [](const Json& a, const Json& b) { return a.as_string() < b.as_string(); });
  return Json::object({
      {"round", copied(value, "round")},
      {"trainerId", copied(value, "trainer_id")},
      {"trinketRefs", std::move(trinkets)},
      {"teamSlots", compact_units(value.get("team"))},
  });
}

Json compact_terminal_record(const Json& record) {
  // Stands in for a missing or mistyped object, so the lookups below need no separate branch and
  // simply find nothing. It is static because source, match and analytics may refer to it.
  static const Json EMPTY = Json::object();
  const Json& source = record.is_object() ? record : EMPTY;
  const Json& match_entry_value = source.get("match_entry");
  const Json& match = match_entry_value.is_object() ? match_entry_value : EMPTY;
  const Json& analytics_value = source.get("analytics");
  const Json& analytics = analytics_value.is_object() ? analytics_value : EMPTY;
  const Json& picks = analytics.get("event_picks");

  // Falls back to the match entry when the record's own value is falsy.
  auto unless_falsy = [&](std::string_view own, std::string_view fallback) {
    // An own value of 0 or "" also yields to the match entry: round 0 beside a match round of 9
    // gives day 9.
    const Json* value = source.find(own);
    return json_truthy(value) ? *value : copied(match, fallback);
  };
  // Falls back only when the record's own value is absent or null.
  auto unless_null = [&](std::string_view own, std::string_view fallback) {
    const Json* value = source.find(own);
    // Here a zero must survive, since it is a real count: total_wins 0 stays 0 even when the match
    // entry holds another number.
    return value && !value->is_null() ? *value : copied(match, fallback);
  };

  Json choices = Json::array();
  if (picks.is_array()) {
    for (const Json& pick : picks.as_array()) {
      if (!pick.is_object()) continue;
      const Json* event_id = pick.find("event_id");
      if (!event_id || !event_id->is_string()) continue;
      choices.push_back(Json::object({
          {"eventId", *event_id},
          {"choiceIndex", copied(pick, "choice_index")},
      }));
    }
  }
  const Json* ranked = source.find("is_ranked");
  return Json::object({
      {"endedAt", copied(source, "ended_at")},
      {"outcome", unless_falsy("outcome", "outcome")},
      {"day", unless_falsy("round", "round")},
      {"wins", unless_null("total_wins", "wins")},
      {"lives", unless_null("lives", "lives")},
      {"ranked", ranked && ranked->is_bool() ? *ranked : copied(match, "is_ranked")},
      {"trainerId", unless_falsy("trainer_id", "trainer_id")},
      {"finalTeam", compact_units(match.get("team"))},
      {"eventChoices", std::move(choices)},
      {"trinketRefs", string_elements(analytics.get("trinket_ids"))},
      {"speciesRefs", string_elements(analytics.get("monster_species_ids"))},
  });
}

// Turns six slots into display positions for one side. The size check comes first because the loop
// indexes all six without further tests; a short, long or missing list is a ValueError.
Json board_summary(const Json& slots, std::string_view side) {
  if (!slots.is_array() || slots.as_array().size() != 6) {
    throw Failure(kind::ValueError, "Expected exactly six team slots");
  }
  bool player = side == "player";
  if (!player && side != "opponent") {
    throw Failure(kind::ValueError, "Unknown board side: " + std::string(side));
  }
  Json result = Json::array();
  for (int slot = 0; slot < 6; ++slot) {
    const Json& unit = slots.as_array()[static_cast<std::size_t>(slot)];
    Json identity;
    if (!is_slot_empty(unit)) {
      // A slot that holds something, such as 7 or "x", but no object is refused here; compact_unit
      // alone would turn it into null and make it look empty.
      if (!unit.is_object()) {
        throw Failure(kind::ValueError, "Invalid unit at slot " + std::to_string(slot));
      }
      identity = compact_unit(unit);
    }
    // Slots 3 to 5 form the top row on both sides, but the player's columns run backwards. Player
    // slot 5 gets column 3 - 2 = 1 and order 0, slot 0 gets column 3 and order 5. Opponent slot 3
    // gets column 1 and order 0, slot 0 gets column 1 and order 3.
    bool top = slot >= 3;
    int column = player ? 3 - slot % 3 : slot % 3 + 1;
    int order = player ? 5 - slot : (top ? slot - 3 : slot + 3);
    result.push_back(Json::object({
        {"slotIndex", slot},
        {"displayRow", top ? "top" : "bottom"},
        {"displayColumn", column},
        {"displayOrder", order},
        {"identity", std::move(identity)},
    }));
  }
  return result;
}

// The first matching test wins, so day 0 outranks a pending opponent, and an opponent in the
// current save outranks one in the backup.
std::string stage_of(const Json& current, const Json& backup) {
  const Json& day = current.get("round");
  if (day.is_number() && compare_numbers(day, Json(0)) == 0) return "showdown-initializing";
  if (json_truthy(current.find("pending_battle_opponent"))) return "pre-battle-ready";
  if (json_truthy(backup.find("pending_battle_opponent"))) {
    const Json* current_seq = current.find("save_seq");
    const Json* backup_seq = backup.find("save_seq");
    Json zero(0);
    // The backup's opponent counts only if the current save is strictly later: 12 against 11 is
    // "post-battle", 11 against 11 is not. An absent save_seq counts as 0, while an explicit null
    // makes compare_numbers throw.
    if (compare_numbers(current_seq ? *current_seq : zero, backup_seq ? *backup_seq : zero) > 0) {
      return "post-battle";
    }
  }
  return "showdown-active";
}

Json normalized_snapshot(const Json& current, const Json& backup) {
  std::string stage = stage_of(current, backup);
  Json opponent_source;
  const Json* opponent_save = nullptr;
  if (stage == "pre-battle-ready") {
    opponent_source = "current";
    opponent_save = &current;
  } else if (stage == "post-battle") {
    opponent_source = "backup";
    opponent_save = &backup;
  }
  Json opponent;
  if (opponent_save != nullptr) {
    const Json& pending = opponent_save->get("pending_battle_opponent");
    // A pending opponent that is truthy but no object leaves opponent null, although
    // opponentSource still names the save.
    if (pending.is_object()) {
      opponent = Json::object({
          {"trainerId", copied(pending, "trainer_id")},
          {"trinketRefs", copied_or_empty_array(pending, "trinket_ids")},
          {"slots", board_summary(pending.get("team"), "opponent")},
      });
    }
  }
  bool pending_event =
      json_truthy(current.find("pending_event_id")) || json_truthy(current.find("queued_event_id"));
  return Json::object({
      {"schemaVersion", SNAPSHOT_SCHEMA_VERSION},
      {"boardOrientations", BOARD_ORIENTATIONS},
      {"stage", stage},
      {"saveSeq", copied(current, "save_seq")},
      {"day", copied(current, "round")},
      {"wins", copied(current, "wins")},
      {"lives", copied(current, "lives")},
      {"gold", copied(current, "gold")},
      {"shopRank", copied(current, "shop_rank")},
      {"trainerId", copied(current, "trainer_id")},
      {"trinketRefs", copied_or_empty_array(current, "trinket_ids")},
      {"usedTrinketRefs", copied_or_empty_array(current, "used_trinket_ids")},
      {"playerSlots", board_summary(current.get("team"), "player")},
      {"benchSlots", compact_units(current.get("bench"))},
      {"shopState", compact_shop_state(current)},
      {"eventHistory", compact_event_history(current.get("event_history"))},
      {"pendingRewardDetails", compact_reward(current.get("pending_reward"))},
      {"opponentSource", std::move(opponent_source)},
      {"opponent", std::move(opponent)},
      {"pendingEvent", pending_event},
      {"pendingReward", json_truthy(current.find("pending_reward"))},
  });
}

}  // namespace dl
