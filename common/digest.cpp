/*
 * Turns bytes in memory, files and JSON values into SHA-256 text through one shared hex writer. A
 * JSON value is hashed as its canonical text, so member order does not change the digest. A file
 * is hashed piece by piece, with its size bound applied at opening and again while reading.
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
    // High half first: byte 0xAF becomes "af".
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

std::string sha256_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  platform::OutsideFile opened = platform::open_outside_file(path, max_bytes);
  const std::string name = platform::path_to_utf8(path);
  const std::string too_large = name + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (opened.refusal == platform::OutsideRefusal::not_regular_file)
    throw Failure(kind::ValueError, name + " is not a regular file");
  if (opened.refusal == platform::OutsideRefusal::too_large)
    throw Failure(kind::ValueError, too_large);
  platform::File file = std::move(opened.file);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  platform::Sha256 hasher;
  std::vector<unsigned char> chunk(FILE_CHUNK);
  std::size_t got;
  std::uint64_t total = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    total += got;
    // The file can grow after it was opened, so the bytes really read are counted too.
    if (total > max_bytes) throw Failure(kind::ValueError, too_large);
    hasher.update(chunk.data(), got);
  }
  // A read error also ends the loop; without this check the digest of a partial read would be
  // returned.
  if (std::ferror(file.get())) throw platform::last_error_failure(path);
  const auto digest = hasher.finish();
  return to_hex(digest.data(), digest.size());
}

// 1 and 1.0 are equal as Json but are written differently, so their digests differ.
std::string canonical_digest(const Json& value) { return sha256_bytes(canonical_json(value)); }

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace dl
