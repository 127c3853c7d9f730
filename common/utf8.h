// UTF-8 as this system accepts it: no overlong forms, no surrogates, nothing
// beyond U+10FFFF. The one place that decides what valid UTF-8 is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dl {

// Where and why bytes stop being valid UTF-8.
struct Utf8Error {
  std::size_t position = 0;  // the first byte of the bad sequence
  // "invalid start byte", "invalid continuation byte" or "unexpected end of data"
  const char* reason = "";
};

// The first invalid sequence, or nothing when all the bytes are valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes).has_value(); }

// Bytes decoded as UTF-8 with the longest valid beginning of each bad
// sequence (or a lone bad byte) replaced by U+FFFD.
std::string decode_utf8_replacing(std::string_view bytes);

}  // namespace dl
