/*
 * Reads loosely written configuration members as the integer or text a caller needs.
 * required_member finds the member, and the two converters then turn it into its type or throw a
 * Failure.
 */
#include "common/config_values.h"

#include <charconv>
#include <cmath>

#include "failure/failure.h"

namespace dl {

// A member that is present but null passes; an `object` that is not an object ends in the same
// KeyError.
const Json& required_member(const Json& object, const char* name) {
  const Json* value = object.find(name);
  if (!value) throw Failure(kind::KeyError, std::string("'") + name + "'");
  return *value;
}

std::int64_t config_integer(const Json& value, const char* name) {
  if (value.is_integer() && value.as_integer().fits()) return value.as_int64();
  // Only floats whose whole part fits: a cast of any other is undefined and
  // gave the most negative integer for 1e30.
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double while the largest int64 is not, hence "<" above and ">=" below.
  if (value.is_float() && std::isfinite(value.as_float()) && std::trunc(value.as_float()) < LIMIT &&
      std::trunc(value.as_float()) >= -LIMIT) {
    return static_cast<std::int64_t>(value.as_float());
  }
  if (value.is_string()) {
    const std::string& text = value.as_string();
    std::int64_t result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // The whole text must be the number: "12" passes, while "12a", " 12", "+12" and "" do not.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return result;
  }
  throw Failure(kind::ValueError, std::string("invalid integer value for ") + name);
}

std::string config_text(const Json& value) {
  if (value.is_string()) return value.as_string();
  return canonical_json(value);
}

}  // namespace dl
