// UTC timestamps in the system's text form: 2026-01-02T03:04:05.000120Z, or
// 2026-01-02T03:04:05Z when the microseconds are exactly zero.
#pragma once

#include <chrono>
#include <string>

namespace dl {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

std::string utc_now();
std::string format_utc(SystemTime instant);
// Reads a timestamp written by format_utc (also accepts "+00:00" for "Z");
// fails with ValueError otherwise.
SystemTime parse_utc(const std::string& text);

}  // namespace dl
