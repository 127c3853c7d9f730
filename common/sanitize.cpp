/*
 * Filters a JSON value into a copy by recursion: sanitize walks arrays and objects, and
 * is_sensitive_key decides on each member name after lower_key has folded its case.
 */
#include "common/sanitize.h"

#include <algorithm>
#include <string>

namespace dl {
namespace {
constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";
}  // namespace

std::string lower_key(std::string_view name) {
  std::string lowered;
  lowered.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The Kelvin sign is the one character outside ASCII that lower-cases to
    // an ASCII letter ("k"); every sensitive name is plain ASCII.
    if (name.substr(i, 3) == KELVIN_SIGN) {
      lowered.push_back('k');
      // The sign takes three bytes: two are skipped here and the third by the loop's own step, so
      // "TOKEN" spelled with it folds to "token".
      i += 2;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(name[i]);
    lowered.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
  }
  return lowered;
}

bool is_sensitive_key(std::string_view name) {
  const std::string lowered = lower_key(name);
  // Whole names are compared: "Token" matches, "tokens" does not.
  return std::find(SENSITIVE_KEYS.begin(), SENSITIVE_KEYS.end(), lowered) != SENSITIVE_KEYS.end();
}

Json sanitize(const Json& value) {
  if (value.is_array()) {
    JsonArray elements;
    elements.reserve(value.size());
    for (const Json& element : value.as_array()) elements.push_back(sanitize(element));
    return Json(std::move(elements));
  }
  if (value.is_object()) {
    JsonObject members;
    for (const auto& [key, member] : value.as_object()) {
      // A matching member is dropped with everything below it; its value is not visited.
      if (!is_sensitive_key(key)) members.emplace_back(key, sanitize(member));
    }
    return Json(std::move(members));
  }
  return value;
}

}  // namespace dl
