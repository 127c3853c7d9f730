#include "common/digest.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/json.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {
namespace {

constexpr std::size_t FILE_CHUNK = 1 << 20;  // 1 MiB

std::string to_hex(const unsigned char* bytes, std::size_t length) {
  static const char* hex = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xF];
  }
  return out;
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw Failure(kind::RuntimeError, "SHA-256 failed");
  }
  return to_hex(digest, length);
}

std::string sha256_file(const std::filesystem::path& path) {
  platform::File file = platform::open_file(path, "rb");
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr)) {
    throw Failure(kind::RuntimeError, "SHA-256 failed");
  }
  std::vector<unsigned char> chunk(FILE_CHUNK);
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    EVP_DigestUpdate(context.get(), chunk.data(), got);
  }
  if (std::ferror(file.get())) throw platform::last_error_failure(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return to_hex(digest, length);
}

std::string canonical_digest(const Json& value) { return sha256_bytes(canonical_json(value)); }

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace dl
