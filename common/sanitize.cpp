#include "common/sanitize.h"

#include <algorithm>
#include <string>

namespace dl {

bool is_sensitive_key(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
      if (!is_sensitive_key(key)) members.emplace_back(key, sanitize(member));
    }
    return Json(std::move(members));
  }
  return value;
}

}  // namespace dl
