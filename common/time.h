// UTC timestamps in the system's text form: 2026-01-02T03:04:05.000120Z, or
// 2026-01-02T03:04:05Z when the microseconds are exactly zero.
#pragma once

#include <chrono>
#include <string>

namespace dl {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The wall clock now, to the microsecond (what utc_now writes).
SystemTime system_now();
std::string utc_now();
std::string format_utc(SystemTime instant);
// Reads a timestamp written by format_utc (also accepts "+00:00" for "Z");
// fails with ValueError otherwise.
SystemTime parse_utc(const std::string& text);

// Any ISO 8601 timestamp as timestamps are written in practice (YYYY-MM-DD,
// optionally T or a blank and HH[:MM[:SS[.fraction]]], optionally an offset
// or "Z"; a text without an offset is the machine's local time), in the
// system's UTC text form. Fails with ValueError "Invalid isoformat string: '<text>'"
// or, outside years 1 to 9999, "date value out of range: '<text>'".
std::string iso_utc(const std::string& text);

// The current second as a compact stamp for folder names: 20260102T030405Z.
std::string utc_stamp();

}  // namespace dl
