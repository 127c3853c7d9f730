// SHA-256, random bytes and base64 through OpenSSL's libcrypto (EVP), which
// uses the CPU's SHA instructions where there are any.
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

namespace dl::platform {
namespace {

Failure hash_failure() { return Failure(kind::RuntimeError, "SHA-256 failed"); }

// Lets unique_ptr free the context through OpenSSL, so it is released on every path, including a
// constructor that throws.
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha256::State {
  // EVP_MD_CTX_new returns null when it fails; the Sha256 constructor tests for that before using
  // the context.
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context || !EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr)) {
    throw hash_failure();
  }
}

// Defined here because unique_ptr can only destroy State where the type is complete; the header
// merely declares it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (!EVP_DigestUpdate(state_->context.get(), data, size)) throw hash_failure();
}

// Finalising ends the context and nothing here initialises it again, so one object yields one
// digest.
Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned length = 0;
  if (!EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) ||
      length != DIGEST_BYTES) {
    throw hash_failure();
  }
  return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
  Digest digest{};
  unsigned length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) ||
      length != DIGEST_BYTES) {
    throw hash_failure();
  }
  return digest;
}

void random_bytes(std::span<unsigned char> bytes) {
  // RAND_bytes takes an int count, so a larger span is refused before the cast could change its
  // size. It can return 0 or -1 on failure, hence the test against 1.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Failure(kind::RuntimeError, "random source failed");
  }
}

std::string base64_encode(std::string_view bytes) {
  // Keeps the encoded length within the int that EVP_EncodeBlock returns: the largest input,
  // 1610612730 bytes, becomes 2147483640 characters.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3 - 3)) {
    throw Failure(kind::ValueError, "Data too large to encode");
  }
  // Four characters per started group of three bytes: 2 bytes give 4 * (4 / 3) = 4. The NUL that
  // EVP_EncodeBlock appends lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure(kind::ValueError, "Invalid base64-encoded string");
  }
  // For "YQ==" padding is 2: three bytes are decoded and one is kept.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out(3 * (text.size() / 4), '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // A count below the padding would wrap round in the unsigned subtraction that follows.
  if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) {
    throw Failure(kind::ValueError, "Invalid base64-encoded string");
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

}  // namespace dl::platform
