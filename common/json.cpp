/*
 * Holds the working parts of the JSON value: checked access, editing, equality, three text forms
 * and the file helpers built on them. An integer is kept either as a 64-bit value or, when wider,
 * as normalised decimal text, and accessors, equality and writers all branch on which one it is.
 * Canonical and compact text share one recursive writer and indented text has its own; both pass
 * strings and numbers to the same scalar writer, so a number reads the same in each form. Equality
 * ignores member order and compares numbers by value across integer and float.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/utf8.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {

const char* json_type_name(Json::Type type) {
  switch (type) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return "bool";
    case Json::Type::Integer: return "int";
    case Json::Type::Float: return "float";
    case Json::Type::String: return "str";
    case Json::Type::Array: return "list";
    case Json::Type::Object: return "dict";
  }
  return "value";
}

namespace {

// Never returns, which is why as_number can end in a call to it without a return statement.
[[noreturn]] void wrong_type(Json::Type actual, const char* wanted) {
  throw Failure(kind::TypeError,
                std::string("expected ") + wanted + ", got " + json_type_name(actual));
}

// One shared null that lives as long as the program, so that get can hand out a reference even
// when there is no member to refer to.
const Json& null_value() {
  static const Json null;
  return null;
}

}  // namespace

// Takes the integer as given, without normalising. Wide text must already have the form
// integer_from_text produces, because equality compares that text character by character.
Json::Json(JsonInteger i) : data_(std::move(i)) {}

Json Json::integer_from_text(std::string_view digits) {
  std::int64_t value = 0;
  // from_chars stops at the first character it cannot use, so the end is checked as well: "12x"
  // would otherwise pass as 12. It also refuses a leading "+", so "+7" fails here and is settled
  // further down, once the sign is off.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc() && end == digits.data() + digits.size()) {
    return Json(JsonInteger{value, {}});
  }
  // Wider than 64 bits: keep the text itself, normalised (no "+", no leading zeros).
  std::string_view rest = digits;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A lone sign leaves nothing behind it and is refused here, like text with any character that is
  // not a digit.
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    throw Failure(kind::ValueError, "invalid integer text: '" + std::string(digits) + "'");
  }
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  std::string text = negative ? "-" + std::string(rest) : std::string(rest);
  // Normalised text that happens to fit after all (leading zeros) is held as int64.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
    return Json(JsonInteger{value, {}});
  }
  // The 0 only fills the field; the number is in the text. Example: "+09223372036854775808" is one
  // past the 64-bit maximum and is kept as "9223372036854775808".
  return Json(JsonInteger{0, std::move(text)});
}

bool Json::as_bool() const {
  if (!is_bool()) wrong_type(type(), "bool");
  return std::get<bool>(data_);
}

const JsonInteger& Json::as_integer() const {
  if (!is_integer()) wrong_type(type(), "int");
  return std::get<JsonInteger>(data_);
}

std::int64_t Json::as_int64() const {
  const JsonInteger& integer = as_integer();
  if (!integer.fits()) {
    throw Failure(kind::OverflowError, "integer does not fit in 64 bits: " + integer.wide);
  }
  return integer.value;
}

double Json::as_float() const {
  if (!is_float()) wrong_type(type(), "float");
  return std::get<double>(data_);
}

// The lenient numeric read: integers are accepted as well as floats. The result can be rounded,
// since a double holds integers exactly only up to 2^53, and a wide integer beyond the range of a
// double becomes infinity. Use as_int64 where the exact value matters.
double Json::as_number() const {
  if (is_float()) return std::get<double>(data_);
  if (is_integer()) {
    const JsonInteger& integer = std::get<JsonInteger>(data_);
    return integer.fits() ? static_cast<double>(integer.value)
                          : std::strtod(integer.wide.c_str(), nullptr);
  }
  wrong_type(type(), "number");
}

const std::string& Json::as_string() const {
  if (!is_string()) wrong_type(type(), "str");
  return std::get<std::string>(data_);
}

const JsonArray& Json::as_array() const {
  if (!is_array()) wrong_type(type(), "list");
  return std::get<JsonArray>(data_);
}

JsonArray& Json::as_array() {
  if (!is_array()) wrong_type(type(), "list");
  return std::get<JsonArray>(data_);
}

const JsonObject& Json::as_object() const {
  if (!is_object()) wrong_type(type(), "dict");
  return std::get<JsonObject>(data_);
}

JsonObject& Json::as_object() {
  if (!is_object()) wrong_type(type(), "dict");
  return std::get<JsonObject>(data_);
}

// A linear search in which the first member of that name wins. A value that is not an object has
// no members, so it gives null instead of a TypeError. The pointer leads into this value and must
// not be used after the member is removed.
const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& member : std::get<JsonObject>(data_)) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  // The const search does the work. Casting const away is allowed because this overload is only
  // called on a Json that is not const.
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

// An absent member, a member that holds null and a value that is not an object look the same to
// the caller; use find to tell an absent member apart.
const Json& Json::get(std::string_view key) const {
  const Json* found = find(key);
  return found ? *found : null_value();
}

// A null value turns into an object first, so a tree can be built from a default Json. An existing
// member is replaced where it stands and keeps its position, while a new one goes to the end. Any
// other type fails with TypeError in as_object.
Json& Json::set(std::string key, Json value) {
  if (is_null()) data_ = JsonObject{};
  if (Json* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  JsonObject& members = as_object();
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// Removes the first member of that name and keeps the order of the rest. Returns false when
// nothing was removed, also for a value that is not an object.
bool Json::erase(std::string_view key) {
  if (!is_object()) return false;
  JsonObject& members = std::get<JsonObject>(data_);
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

// As in set, null becomes the container first; any other type that is not an array fails with
// TypeError.
void Json::push_back(Json value) {
  if (is_null()) data_ = JsonArray{};
  as_array().push_back(std::move(value));
}

// Strings and other scalars count as 0, so a size of 0 does not prove an empty array or object.
std::size_t Json::size() const {
  if (is_array()) return std::get<JsonArray>(data_).size();
  if (is_object()) return std::get<JsonObject>(data_).size();
  return 0;
}

namespace {

// Exact comparison of an integer with a double, as arithmetic would have it.
bool integer_equals_double(const JsonInteger& integer, double d) {
  // NaN, the infinities and numbers with a fraction equal no integer.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (!integer.fits()) {
    // A double this large is an integer; compare its exact decimal digits.
    if (std::fabs(d) < 9.3e18) return false;
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr) == integer.wide;
  }
  // Must come before the cast, which is undefined for a double out of range. The bounds differ on
  // purpose: -2^63 is a valid 64-bit value, 2^63 is not.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Compared as integers, since the other direction would round: 9007199254740993 as a double is
  // 9007199254740992.0, and the two would wrongly be equal.
  return static_cast<std::int64_t>(d) == integer.value;
}

// Objects up to this size are compared by looking each member up: cheaper
// than sorting, and bounded.
constexpr std::size_t SMALL_OBJECT_MEMBERS = 16;

// The members in name order; members of one name keep their order.
std::vector<const JsonMember*> members_by_name(const JsonObject& members) {
  // Pointers only, so no member is copied; the object must outlive the list and stay unchanged
  // meanwhile.
  std::vector<const JsonMember*> sorted;
  sorted.reserve(members.size());
  for (const JsonMember& member : members) sorted.push_back(&member);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JsonMember* x, const JsonMember* y) { return x->first < y->first; });
  return sorted;
}

}  // namespace

bool operator==(const Json& a, const Json& b) {
  using Type = Json::Type;
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) {
      const JsonInteger& x = a.as_integer();
      const JsonInteger& y = b.as_integer();
      // One that fits never equals one that does not. Wide numbers can be compared as text because
      // normalised digits have a single spelling.
      return x.fits() == y.fits() && (x.fits() ? x.value == y.value : x.wide == y.wide);
    }
    // NaN differs from itself here, so a value that contains one is not equal to its own copy.
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    if (a.is_integer()) return integer_equals_double(a.as_integer(), b.as_float());
    return integer_equals_double(b.as_integer(), a.as_float());
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: return a.as_array() == b.as_array();
    case Type::Object: {
      // Member order does not count. Both sides sorted by name once, then
      // compared in step: N log N however many members (a look-up per member
      // would be N squared on an object read from a large file).
      if (a.size() != b.size()) return false;
      if (a.size() <= SMALL_OBJECT_MEMBERS) {
        for (const auto& [key, value] : a.as_object()) {
          const Json* other = b.find(key);
          if (!other || !(value == *other)) return false;
        }
        return true;
      }
      const std::vector<const JsonMember*> x = members_by_name(a.as_object());
      const std::vector<const JsonMember*> y = members_by_name(b.as_object());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i]->first != y[i]->first || !(x[i]->second == y[i]->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Writers

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // rest only rearranges them: the digits without the point, and the power of ten of the first
  // digit.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // e.g. "-2.5e-01"
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading "+".
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const auto count = [](int amount) { return static_cast<std::size_t>(amount); };
  // Plain notation from 0.0001 up to, but not including, 1e16; outside that range an exponent is
  // written.
  if (exponent >= -4 && exponent <= 15) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        // 1500 arrives as "1.5e+03": digits "15", exponent 3, so two zeros are added and the
        // result is "1500.0". The ".0" keeps a whole float distinct from an integer in the text.
        out += digits + std::string(count(exponent + 1 - n), '0') + ".0";
      } else {
        // 123.45 has digits "12345" and exponent 2, so the point goes after three digits.
        out += digits.substr(0, count(exponent + 1)) + "." + digits.substr(count(exponent + 1));
      }
    } else {
      // 0.0025 has digits "25" and exponent -3: two zeros after the point, then the digits.
      out += "0." + std::string(count(-exponent - 1), '0') + digits;
    }
    return out;
  }
  // The exponent has a sign and at least two digits: "1e+16", "1.5e-07".
  out.push_back(digits[0]);
  if (n > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
  if (magnitude.size() < 2) magnitude.insert(0, "0");
  return out + magnitude;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  // Checked before the first character is added. Valid text beyond ASCII is then copied as it is,
  // not escaped.
  if (!is_valid_utf8(s)) {
    throw Failure(kind::UnicodeEncodeError,
                  "'utf-8' codec can't encode a string: invalid UTF-8 or surrogates");
  }
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would be taken for control
    // characters below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Json::Type::Integer: {
      const JsonInteger& integer = value.as_integer();
      if (integer.fits()) {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, integer.value);
        out.append(buffer, result.ptr);
      } else {
        out += integer.wide;
      }
      break;
    }
    case Json::Type::Float: out += format_float(value.as_float()); break;
    case Json::Type::String: write_string(out, value.as_string()); break;
    // Arrays and objects write nothing here; the callers deal with them before they come to this
    // function.
    default: break;
  }
}

// One line without blanks; canonical text takes the members of every object
// in byte order of their names (which for UTF-8 is code point order), compact
// text keeps them in their order.
enum class MemberOrder { sorted, kept };

// Calls itself for nested values, so depth of nesting costs stack. For {"b":1,"a":[true]}, sorted
// order writes {"a":[true],"b":1} and kept order writes the text unchanged.
void write_one_line(std::string& out, const Json& value, MemberOrder order) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_one_line(out, element, order);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    const JsonObject& members = value.as_object();
    std::vector<const JsonMember*> listed;
    listed.reserve(members.size());
    for (const JsonMember& member : members) listed.push_back(&member);
    if (order == MemberOrder::sorted) {
      // Sorts pointers, so the value itself keeps its order. std::string compares bytes as
      // unsigned, which puts names beyond ASCII after the ASCII ones.
      std::sort(listed.begin(), listed.end(),
                [](const JsonMember* x, const JsonMember* y) { return x->first < y->first; });
    }
    out.push_back('{');
    bool first = true;
    for (const JsonMember* member : listed) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, member->first);
      out.push_back(':');
      write_one_line(out, member->second, order);
    }
    out.push_back('}');
  } else {
    write_scalar(out, value);
  }
}

// `depth` is the level of the line the value starts on. The caller has already written that line's
// indentation, so only elements (one level deeper) and the closing bracket (back at `depth`) start
// new lines here.
void write_indented(std::string& out, const Json& value, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (value.is_array()) {
    // Without this case an empty array would be split over two lines.
    if (value.size() == 0) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_indented(out, element, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (value.is_object()) {
    if (value.size() == 0) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(out, key);
      out += ": ";
      write_indented(out, member, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else {
    write_scalar(out, value);
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  write_one_line(out, value, MemberOrder::sorted);
  return out;
}

std::string compact_json(const Json& value) {
  std::string out;
  write_one_line(out, value, MemberOrder::kept);
  return out;
}

std::string indented_json(const Json& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

// Builds a copy and leaves the input as it was. Members named "observedAt" are dropped at every
// depth, together with whatever they hold, and the other members keep their order. An object with
// no other member stays as {}. Two records that differ only in those members become equal, in
// digest as well.
Json without_observation_time(const Json& value) {
  if (value.is_array()) {
    JsonArray elements;
    elements.reserve(value.size());
    for (const Json& element : value.as_array())
      elements.push_back(without_observation_time(element));
    return Json(std::move(elements));
  }
  if (value.is_object()) {
    JsonObject members;
    for (const auto& [key, member] : value.as_object()) {
      if (key != "observedAt") members.emplace_back(key, without_observation_time(member));
    }
    return Json(std::move(members));
  }
  return value;
}

// ---------------------------------------------------------------------------
// Files

std::string read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return platform::read_outside_file(path, max_bytes);
}

Json load_json_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // The top level may be something other than an object; a caller that needs one has to check.
  return parse_json(read_file_bytes(path, max_bytes));
}

// The whole text is built before the write is called, so a string that is not valid UTF-8 fails
// while the file is still untouched. Members are written in their own order, not sorted.
void atomic_write_json(const std::filesystem::path& path, const Json& value) {
  // Text mode: the platform's own line break ends every line.
  platform::write_file_durably(path, indented_json(value) + "\n", {.text = true});
}

}  // namespace dl
