/*
 * Computes SHA-256 digests of byte strings, files and JSON values, and writes them as lowercase
 * hexadecimal text. The byte and file forms share to_hex, so their results can be compared
 * directly.
 */
#include "common/digest.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/json.h"
#include "failure/failure.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace dl {
namespace {

constexpr std::size_t FILE_CHUNK = 1 << 20;  // 1 MiB

std::string to_hex(const unsigned char* bytes, std::size_t length) {
  static const char* hex = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xAF becomes "af".
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_bytes(std::string_view bytes) {
  const auto digest = platform::Sha256::of(bytes);
  return to_hex(digest.data(), digest.size());
}

std::string sha256_file(const std::filesystem::path& path) {
  platform::File file = platform::open_file(path, "rb");
  // The chunk is already large, so stdio's own buffer is turned off; this must happen before the
  // first read.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  platform::Sha256 hasher;
  std::vector<unsigned char> chunk(FILE_CHUNK);
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    hasher.update(chunk.data(), got);
  }
  // fread returns 0 at the end and on an error alike; without this check a partly read file would
  // get a digest.
  if (std::ferror(file.get())) throw platform::last_error_failure(path);
  const auto digest = hasher.finish();
  return to_hex(digest.data(), digest.size());
}

// Member order does not change the digest, but number type does: 1 and 1.0 are written
// differently.
std::string canonical_digest(const Json& value) { return sha256_bytes(canonical_json(value)); }

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace dl
