// Reading JSON text into dl::Json through RapidJSON's SAX reader: numbers come
// as their raw text (so integers keep every digit and stay apart from floats),
// NaN and the infinities are accepted, and the encoding is recognised by BOM or
// by the pattern of zero bytes (UTF-8, UTF-16, UTF-32).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <rapidjson/encodedstream.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/json.h"
#include "failure/failure.h"

namespace dl {
namespace {

// Deeper nesting than any save or archive holds; stops a hostile file from
// exhausting the stack of the writers that walk the value recursively.
constexpr std::size_t MAX_DEPTH = 512;

double parse_float_text(std::string_view text) {
  if (text == "NaN" || text == "-NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small a zero, as strtod would give.
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    throw Failure(kind::JSONDecodeError, "invalid number: " + std::string(text));
  }
  return value;
}

// RapidJSON refuses an integer literal whose value passes the largest double
// ("Number too big to be stored in double"), even when numbers are handed over
// as text. Such a document is read a second time with every over-long integer
// literal swapped for "0"; the builder puts the original digits back by the
// literal's place among the document's numbers.
struct WideIntegers {
  std::string text;                                           // the document with the swaps
  std::vector<std::pair<std::size_t, std::string>> literals;  // number index, digits
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integer literals of more digits than this may pass the largest double.
constexpr std::size_t SAFE_INTEGER_DIGITS = 300;

// Walks UTF-8 JSON text as the reader does: strings are skipped (with their
// escapes), every other token that begins with '-', a digit, 'N' or 'I' is a
// number. Nothing else is checked here; the reader checks the result.
WideIntegers swap_wide_integers(std::string_view text) {
  WideIntegers out;
  out.text.reserve(text.size());
  std::size_t number_index = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"')
        i += text[i] == '\\' ? std::size_t{2} : std::size_t{1};
      i = std::min(i + 1, text.size());
      out.text.append(text.substr(start, i - start));
    } else if (c == '-' || is_digit(c) || c == 'N' || c == 'I') {
      std::size_t end = i + 1;
      while (end < text.size() &&
             (is_digit(text[end]) ||
              std::string_view(".eE+-").find(text[end]) != std::string_view::npos ||
              std::isalpha(static_cast<unsigned char>(text[end])))) {
        ++end;
      }
      const std::string_view token = text.substr(i, end - i);
      const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
      const bool integer = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
      if (integer && digits.size() > SAFE_INTEGER_DIGITS) {
        out.literals.emplace_back(number_index, std::string(token));
        out.text.push_back('0');
      } else {
        out.text.append(token);
      }
      ++number_index;
      i = end;
    } else {
      out.text.push_back(c);
      ++i;
    }
  }
  return out;
}

class Builder {
 public:
  using Ch = char;

  explicit Builder(const WideIntegers* wide = nullptr) : wide_(wide) {}

  bool Null() { return add(Json()); }
  bool Bool(bool b) { return add(Json(b)); }
  // Only RawNumber is called: numbers are parsed as strings.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    std::string_view text(str, length);
    const std::size_t index = numbers_++;
    if (wide_ != nullptr && next_wide_ < wide_->literals.size() &&
        wide_->literals[next_wide_].first == index) {
      return add(Json::integer_from_text(wide_->literals[next_wide_++].second));
    }
    if (text.find_first_of(".eENI") == std::string_view::npos) {
      return add(Json::integer_from_text(text));
    }
    return add(Json(parse_float_text(text)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return add(Json(std::string(str, length)));
  }
  bool StartObject() { return open(Json::object()); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    Frame& frame = stack_.back();
    frame.key.assign(str, length);
    frame.replace = -1;
    const JsonObject& members = frame.container.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == frame.key) {
        frame.replace = static_cast<long>(i);  // first position, last value
        break;
      }
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Json take() { return std::move(result_); }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    Json container;
    std::string key;
    long replace = -1;
  };

  bool open(Json container) {
    if (stack_.size() >= MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, -1});
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Json value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.container.is_array()) {
      frame.container.as_array().push_back(std::move(value));
    } else if (frame.replace >= 0) {
      frame.container.as_object()[static_cast<std::size_t>(frame.replace)].second =
          std::move(value);
    } else {
      frame.container.as_object().emplace_back(std::move(frame.key), std::move(value));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Json result_;
  bool too_deep_ = false;
  const WideIntegers* wide_ = nullptr;
  std::size_t numbers_ = 0;
  std::size_t next_wide_ = 0;
};

constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
    rapidjson::kParseFullPrecisionFlag;

bool is_plain_utf8(std::string_view text) {
  // The reader's own test: a BOM other than UTF-8's, or zero bytes among the
  // first four, mean UTF-16 or UTF-32.
  if (text.size() >= 2 && (static_cast<unsigned char>(text[0]) == 0xFE ||
                           static_cast<unsigned char>(text[0]) == 0xFF)) {
    return false;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(4, text.size()); ++i) {
    if (text[i] == '\0') return false;
  }
  return true;
}

Json parse_with(std::string_view text, const WideIntegers* wide);

}  // namespace

Json parse_json(std::string_view text) {
  try {
    return parse_with(text, nullptr);
  } catch (const Failure& failure) {
    // Only a document that the reader refused for an over-long number, and
    // that holds an over-long integer, is read again.
    if (failure.message().find(rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig)) ==
            std::string::npos ||
        !is_plain_utf8(text)) {
      throw;
    }
    const WideIntegers wide = swap_wide_integers(text);
    if (wide.literals.empty()) throw;
    return parse_with(wide.text, &wide);
  }
}

namespace {

Json parse_with(std::string_view text, const WideIntegers* wide) {
  Builder builder(wide);
  rapidjson::MemoryStream memory(text.data(), text.size());
  rapidjson::ParseResult result;
  // AutoUTFInputStream needs at least four bytes to look at; shorter texts are UTF-8.
  if (text.size() >= 4) {
    rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> input(memory);
    rapidjson::GenericReader<rapidjson::AutoUTF<unsigned>, rapidjson::UTF8<>> reader;
    result = reader.Parse<PARSE_FLAGS>(input, builder);
  } else {
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    rapidjson::Reader reader;
    result = reader.Parse<PARSE_FLAGS>(input, builder);
  }
  if (builder.too_deep()) throw Failure(kind::JSONDecodeError, "JSON nesting is too deep");
  if (!result) {
    throw Failure(kind::JSONDecodeError, std::string(rapidjson::GetParseError_En(result.Code())) +
                                             " (char " + std::to_string(result.Offset()) + ")");
  }
  return builder.take();
}

}  // namespace

}  // namespace dl
