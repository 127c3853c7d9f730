/*
 * Converts between timestamp text and UTC instants counted in microseconds. iso_utc takes the
 * tolerant path: it rewrites Z as an offset, parse_iso reads the text through an IsoReader into a
 * ParsedTime, instant_of turns those fields into an instant, and format_utc prints it. parse_utc
 * is the narrower reader, for text in the form format_utc writes. Text that is refused raises a
 * ValueError quoting what the caller passed. A text without an offset gives a result that depends
 * on the machine's time zone.
 */
#include "common/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "failure/failure.h"

namespace dl {
namespace {

// A small ISO 8601 reader for the forms timestamps take in practice:
// YYYY-MM-DD, optionally followed by T (or a blank) and HH[:MM[:SS[.fraction]]],
// optionally followed by an offset +HH:MM[:SS[.ffffff]], +HHMM or +HH.
class IsoReader {
 public:
  // Both texts are borrowed, so they must outlive the reader. Parsing runs over the first; the
  // second serves error messages only, so a caller sees its own spelling and not the rewritten
  // one.
  explicit IsoReader(std::string_view text, const std::string& original)
      : text_(text), original_(original) {}

  bool done() const { return pos_ == text_.size(); }
  // Gives a zero character at the end, so callers can test for a separator without asking done()
  // first.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  // Does not check for the end; call it only after peek() or done() has shown that a character is
  // left.
  void skip() { ++pos_; }

  // Reads exactly `count` digits, with no sign or blank allowed. The length is checked before the
  // loop, so the indexing stays inside the text.
  int digits(std::size_t count) {
    if (pos_ + count > text_.size()) fail();
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') fail();
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  void expect(char c) {
    if (peek() != c) fail();
    skip();
  }
  // Up to nine fraction digits after the point; the microseconds, truncated.
  long long fraction() {
    std::size_t count = 0;
    long long micros = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      // Digits past the sixth are counted but add nothing: "1234567" gives 123456.
      if (count < 6) micros = micros * 10 + (peek() - '0');
      ++count;
      skip();
    }
    if (count == 0 || count > 9) fail();
    // Scales short fractions up to microseconds: "5" becomes 500000.
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    return micros;
  }
  [[noreturn]] void fail() const {
    throw Failure(kind::ValueError, "Invalid isoformat string: '" + original_ + "'");
  }

 private:
  std::string_view text_;
  const std::string& original_;
  std::size_t pos_ = 0;
};

struct ParsedTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long micros = 0;
  // Kept apart from an offset of zero, which means UTC.
  std::optional<long long> offset_micros;  // absent: local time
};

// Checks the grammar from left to right, then the ranges. Each finer part is looked for only after
// the coarser one, so a fraction needs seconds and seconds need minutes.
ParsedTime parse_iso(const std::string& normalized, const std::string& original) {
  IsoReader in(normalized, original);
  ParsedTime t;
  t.year = in.digits(4);
  in.expect('-');
  t.month = in.digits(2);
  in.expect('-');
  t.day = in.digits(2);
  if (!in.done()) {
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') in.fail();
    in.skip();
    t.hour = in.digits(2);
    if (in.peek() == ':') {
      in.skip();
      t.minute = in.digits(2);
      if (in.peek() == ':') {
        in.skip();
        t.second = in.digits(2);
        if (in.peek() == '.' || in.peek() == ',') {
          in.skip();
          t.micros = in.fraction();
        }
      }
    }
    if (in.peek() == '+' || in.peek() == '-') {
      const long long sign = in.peek() == '-' ? -1 : 1;
      in.skip();
      long long hours = in.digits(2), minutes = 0, seconds = 0, micros = 0;
      if (in.peek() == ':') {
        in.skip();
        minutes = in.digits(2);
        if (in.peek() == ':') {
          in.skip();
          seconds = in.digits(2);
          if (in.peek() == '.') {
            in.skip();
            micros = in.fraction();
          }
        }
      } else if (!in.done()) {
        // The form without a colon, such as +0530; it cannot carry seconds.
        minutes = in.digits(2);
      }
      if (minutes > 59 || seconds > 59) in.fail();
      const long long total = ((hours * 60 + minutes) * 60 + seconds) * 1000000 + micros;
      // An offset must stay below 24 hours, which also bounds the hours, as they have no check of
      // their own.
      if (total >= 24LL * 3600 * 1000000) in.fail();
      // "-05:30" is stored as -19800000000.
      t.offset_micros = sign * total;
    }
    // Leftover characters are refused, among them a lower-case "z".
    if (!in.done()) in.fail();
  }
  using namespace std::chrono;
  const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)},
                            std::chrono::day{static_cast<unsigned>(t.day)}};
  // ok() knows month lengths and leap years, so 30 February fails here. A leap second written as
  // 60 is refused too. instant_of relies on these checks.
  if (t.year < 1 || !date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) in.fail();
  return t;
}

SystemTime instant_of(const ParsedTime& t, const std::string& original) {
  using namespace std::chrono;
  if (t.offset_micros) {
    const sys_days day_point{year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                            day{static_cast<unsigned>(t.day)}}};
    // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
    // 10:00 UTC.
    return time_point_cast<microseconds>(day_point) + hours{t.hour} + minutes{t.minute} +
           seconds{t.second} + microseconds{t.micros} - microseconds{*t.offset_micros};
  }
  // A text without an offset is the machine's local time.
  std::tm local{};
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const std::time_t seconds_since_epoch = std::mktime(&local);
  if (seconds_since_epoch == static_cast<std::time_t>(-1) && local.tm_year != 69) {
    throw Failure(kind::ValueError, "Invalid isoformat string: '" + original + "'");
  }
  // mktime counts whole seconds, so the fraction is added afterwards.
  return SystemTime{seconds{seconds_since_epoch}} + microseconds{t.micros};
}

}  // namespace

std::string format_utc(SystemTime instant) {
  using namespace std::chrono;
  // Rounds down and not towards zero, so the time of day is never negative: one microsecond before
  // 1970 prints as 1969-12-31T23:59:59.999999Z.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{instant - day};
  char buffer[40];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  std::string text(buffer, static_cast<std::size_t>(length));
  const long long micros = clock.subseconds().count();
  // The fraction is left out when zero and otherwise has six digits, so the length of the text
  // varies.
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", micros);
    text += buffer;
  }
  return text + "Z";
}

std::string utc_now() {
  return format_utc(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

SystemTime parse_utc(const std::string& text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second, consumed = 0;
  auto bad = [&]() {
    return Failure(kind::ValueError, "Invalid isoformat string: '" + text + "'");
  };
  // %n stores how many characters were read and is not counted in the result of 6. Requiring 19
  // refuses shortened fields such as "2024-1-2T3:4:5" and makes the removal of 19 characters below
  // valid.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19) {
    throw bad();
  }
  std::string_view rest(text);
  rest.remove_prefix(19);
  long long micros = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Unlike IsoReader::fraction, a seventh digit is an error and is not cut off. Six digits also
    // cannot overflow the number read next.
    if (digits == 0 || digits > 6) throw bad();
    std::from_chars(rest.data(), rest.data() + digits, micros);
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    rest.remove_prefix(digits);
  }
  // Must match all that is left, so trailing text and other offsets are refused.
  if (rest != "Z" && rest != "+00:00") throw bad();
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) throw bad();
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

std::string iso_utc(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z') {
      // parse_iso knows numeric offsets only; without this a Z would be refused as leftover text.
      normalized += "+00:00";
    } else {
      normalized += c;
    }
  }
  const ParsedTime parsed = parse_iso(normalized, text);
  const SystemTime instant = instant_of(parsed, text);
  using namespace std::chrono;
  const year_month_day date{floor<days>(instant)};
  // The offset can push a valid date out of the four-digit years: 0001-01-01T00:00+01:00 falls in
  // year 0. Hence the check on the instant, after parse_iso has checked the written year.
  if (static_cast<int>(date.year()) < 1 || static_cast<int>(date.year()) > 9999) {
    throw Failure(kind::ValueError, "date value out of range: '" + text + "'");
  }
  return format_utc(instant);
}

// Gives the current time without separators and with the fraction dropped, such as
// 20240305T070809Z. Neither parse_utc nor iso_utc reads this form back, as both need the dashes.
std::string utc_stamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace dl
