#include "common/time.h"

#include <charconv>
#include <cstdio>

#include "common/failure.h"

namespace dl {

std::string format_utc(SystemTime instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{instant - day};
  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                             static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  std::string text(buffer, static_cast<std::size_t>(length));
  const long long micros = clock.subseconds().count();
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", micros);
    text += buffer;
  }
  return text + "Z";
}

std::string utc_now() {
  return format_utc(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now()));
}

SystemTime parse_utc(const std::string& text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second, consumed = 0;
  auto bad = [&]() { return Failure("ValueError", "Invalid isoformat string: '" + text + "'"); };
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
    if (digits == 0 || digits > 6) throw bad();
    std::from_chars(rest.data(), rest.data() + digits, micros);
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    rest.remove_prefix(digits);
  }
  if (rest != "Z" && rest != "+00:00") throw bad();
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) throw bad();
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

}  // namespace dl
