#include "common/utf8.h"

namespace dl {
namespace {

constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One step over a sequence that begins at `i`: how many bytes it takes and,
// when it is not valid, why. An invalid sequence takes the bytes of its
// longest valid beginning (at least one).
struct Step {
  std::size_t length = 1;
  const char* error = nullptr;
};

Step step_at(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return {1, nullptr};
  // The length of the sequence and the range its second byte must lie in, so
  // that overlong forms, surrogates and values beyond U+10FFFF are refused.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, "invalid start byte"};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return {k, "unexpected end of data"};
    const unsigned char next = at(i + k);
    const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!ok) return {k, "invalid continuation byte"};
  }
  return {length, nullptr};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = step_at(bytes, i);
    if (step.error) return Utf8Error{i, step.error};
    i += step.length;
  }
  return std::nullopt;
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = step_at(bytes, i);
    if (step.error) {
      text += REPLACEMENT_CHARACTER;
    } else {
      text.append(bytes.substr(i, step.length));
    }
    i += step.length;
  }
  return text;
}

}  // namespace dl
