// The JSON value every module works on: objects keep their member order,
// integers are kept apart from floating-point numbers and keep all their
// digits (also beyond 64 bits), NaN and the infinities are numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dl {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

// An integer of any width: held as int64 when it fits, else as its decimal text.
struct JsonInteger {
  std::int64_t value = 0;
  std::string wide;  // non-empty only when the integer does not fit in int64
  bool fits() const { return wide.empty(); }
  std::string text() const { return fits() ? std::to_string(value) : wide; }
};

class Json {
 public:
  enum class Type { Null, Bool, Integer, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : data_(b) {}
  Json(int i) : data_(JsonInteger{i, {}}) {}
  Json(long i) : data_(JsonInteger{static_cast<std::int64_t>(i), {}}) {}
  Json(long long i) : data_(JsonInteger{static_cast<std::int64_t>(i), {}}) {}
  Json(unsigned i) : data_(JsonInteger{static_cast<std::int64_t>(i), {}}) {}
  Json(double d) : data_(d) {}
  Json(const char* s) : data_(std::string(s)) {}
  Json(std::string s) : data_(std::move(s)) {}
  Json(std::string_view s) : data_(std::string(s)) {}
  Json(JsonArray a) : data_(std::move(a)) {}
  Json(JsonObject o) : data_(std::move(o)) {}
  Json(JsonInteger i);

  // An integer from decimal text of any length ("-123", "18446744073709551616").
  static Json integer_from_text(std::string_view digits);
  static Json object() { return Json(JsonObject{}); }
  static Json array() { return Json(JsonArray{}); }
  // Builds an object from members in the given order: Json::object({{"a", 1}, {"b", "x"}}).
  static Json object(std::initializer_list<JsonMember> members) {
    return Json(JsonObject(members));
  }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::Integer; }
  bool is_float() const { return type() == Type::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors fail with TypeError when the value is of another type.
  bool as_bool() const;
  const JsonInteger& as_integer() const;
  // The integer as int64; fails with OverflowError when it is wider.
  std::int64_t as_int64() const;
  double as_float() const;   // Float only
  double as_number() const;  // Integer or Float, as double
  const std::string& as_string() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Object look-up: the member's value, or nullptr when absent or not an object.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // The member's value, or a null value when absent or not an object.
  const Json& get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets a member: replaces the value in place when present, appends otherwise.
  // Turns a null value into an object first.
  Json& set(std::string key, Json value);
  // Removes a member; returns whether it was there.
  bool erase(std::string_view key);
  // Appends to an array (a null value becomes an array first).
  void push_back(Json value);
  // Number of elements or members; 0 for scalars.
  std::size_t size() const;

  // Equality by value: 1 equals 1.0, object members compare in any order,
  // NaN equals nothing (as in most JSON libraries and in IEEE arithmetic).
  friend bool operator==(const Json& a, const Json& b);

 private:
  std::variant<std::monostate, bool, JsonInteger, double, std::string, JsonArray, JsonObject> data_;
};

// The type's name as error messages give it ("int", "float", "str", "list", "dict", ...).
const char* json_type_name(Json::Type type);

// Reads JSON text (bytes): UTF-8 with or without BOM, UTF-16 and UTF-32 recognised
// by BOM or zero bytes; NaN, Infinity and -Infinity accepted; a repeated member
// keeps the first position and the last value. Fails with JSONDecodeError
// (a ValueError) naming the position.
Json parse_json(std::string_view text);
// The most read_file_bytes reads unless told otherwise: far more than any
// JSON file of the system or of the game, far less than the memory of a player's machine.
inline constexpr std::uint64_t READ_FILE_LIMIT = 256ull << 20;  // 256 MiB
// The bound of a small settings or manifest file of the program's own kind
// (recorder-version.json, update-manifest.json on disk, window-settings.json):
// they hold a few kilobytes; a link to a device or a huge file is not one.
inline constexpr std::uint64_t SETTINGS_FILE_LIMIT = 4ull << 20;  // 4 MiB
// Reads a whole file and parses it; file errors are OSError kinds, and
// refusals as read_file_bytes.
Json load_json_file(const std::filesystem::path& path, std::uint64_t max_bytes = READ_FILE_LIMIT);
// Reads a whole file as bytes. The file is opened without waiting and must be
// a regular file of at most `max_bytes` (platform::read_outside_file): a FIFO,
// a device or a huge file under the name fails with ValueError naming it.
std::string read_file_bytes(const std::filesystem::path& path,
                            std::uint64_t max_bytes = READ_FILE_LIMIT);

// Compact text with members ordered by name: the text behind every digest and
// every stored payload. Fails with UnicodeEncodeError on a string that is not
// valid UTF-8 (an unpaired surrogate cannot be encoded).
std::string canonical_json(const Json& value);
// Compact text (no whitespace between tokens) with members in their own order
// and non-ASCII characters as they are: request bodies sent to the web service.
std::string compact_json(const Json& value);
// Two-space indented text with members in their order (files and command output).
// No trailing line break.
std::string indented_json(const Json& value);
// The shortest text that reads back to the same double, in the system's form
// (0.25, 75.0, 1e-05, 1e+16, NaN, Infinity).
std::string format_float(double value);

// SHA-256 of the canonical JSON of a value, as 64 lowercase hex characters.
std::string canonical_digest(const Json& value);

// Copy without every member named "observedAt", at any depth.
Json without_observation_time(const Json& value);

// Writes indented JSON and one line break to `path` durably, through `path` +
// ".tmp" (platform::write_file_durably); creates missing folders.
void atomic_write_json(const std::filesystem::path& path, const Json& value);

}  // namespace dl
