// Normalized snapshots of a save pair and the compact forms of units, boards,
// shop state, rewards, opponents and terminal records. Everything here is a
// pure function of JSON values: no time, no randomness, no file access.
//
// The compact forms never fail: values of unexpected types become null or an
// empty array. `board_summary` is strict, and through it so are
// `normalized_snapshot` (a team that is not six slots) and `stage_of` (a
// save_seq that cannot be compared).
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "common/json.h"

namespace dl {

inline constexpr int SNAPSHOT_SCHEMA_VERSION = 4;

// How each side's slots are laid out on screen, row by row from the top, left to right.
// {"player": "screen-top-5-4-3-bottom-2-1-0", "opponent": "screen-top-3-4-5-bottom-0-1-2"}
extern const Json BOARD_ORIENTATIONS;

// Truthiness of a save member as the game's data model uses it: absent, null,
// false, 0, 0.0, "", [] and {} are falsy; everything else is truthy.
bool json_truthy(const Json* value);
inline bool json_truthy(const Json& value) { return json_truthy(&value); }
// A non-empty JSON object.
bool is_nonempty_object(const Json& value);
// Comparison of two JSON numbers (integers of any width or floats; NaN is
// unordered). Fails with TypeError when either value is not a number.
std::partial_ordering compare_numbers(const Json& a, const Json& b);

Json compact_unit(const Json& value);
Json compact_units(const Json& value);
Json compact_shop_content(const Json& value);
Json compact_event_history(const Json& value);
Json compact_reward(const Json& value);
Json compact_shop_state(const Json& save);
Json compact_opponent_identity(const Json& value);
Json compact_terminal_record(const Json& record);

// Six slot entries for side "player" or "opponent". Fails with ValueError
// "Expected exactly six team slots", "Unknown board side: <side>" or
// "Invalid unit at slot <n>".
Json board_summary(const Json& slots, std::string_view side);

// "showdown-initializing", "pre-battle-ready", "post-battle" or "showdown-active".
std::string stage_of(const Json& current, const Json& backup);

Json normalized_snapshot(const Json& current, const Json& backup);

}  // namespace dl
