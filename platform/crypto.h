// Hashing, random bytes and base64 from the system's own crypto library:
// OpenSSL's libcrypto on Linux, CNG (bcrypt) and crypt32 on Windows. The
// digests and texts are the same bytes on every system.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "failure/failure.h"

namespace dl::platform {

// SHA-256 fed in pieces. One object per digest; not shared between threads.
// A failure of the system's library is a RuntimeError.
class Sha256 {
 public:
  static constexpr std::size_t DIGEST_BYTES = 32;
  using Digest = std::array<unsigned char, DIGEST_BYTES>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  Digest finish();

  // The digest of one piece of bytes.
  static Digest of(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `bytes` from the system's cryptographic random source; fails with
// RuntimeError "random source failed" when it cannot.
void random_bytes(std::span<unsigned char> bytes);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// Decodes base64 text that the caller has already checked: a multiple of 4
// characters from the alphabet, "=" only as the last one or two. Fails with
// ValueError "Invalid base64-encoded string" when the library refuses it.
std::string base64_decode(std::string_view text);

}  // namespace dl::platform
