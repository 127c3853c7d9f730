// SHA-256 and random bytes through CNG (bcrypt), base64 through crypt32.
#include "platform/crypto.h"

#include <limits>
#include <vector>

#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <bcrypt.h>
#include <wincrypt.h>

namespace dl::platform {
namespace {

Failure hash_failure() { return Failure(kind::RuntimeError, "SHA-256 failed"); }

// The SHA-256 provider, opened once and shared: CNG allows one algorithm
// handle to serve hash objects on every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed open is kept as null, so later calls throw as well and the open is not tried again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  // Thrown here and not in the lambda: an exception during the initialisation would leave the
  // static unset, and the next call would run it again.
  if (provider == nullptr) throw hash_failure();
  return provider;
}

// Guards the narrowing to 32 bits: 4294967295 passes, while 4294967296 would wrap to 0 in the cast
// and so throws instead.
DWORD checked_length(std::size_t size) {
  if (size > std::numeric_limits<DWORD>::max()) throw Failure(kind::ValueError, "Data too large");
  return static_cast<DWORD>(size);
}

}  // namespace

struct Sha256::State {
  // Working memory that CNG uses for as long as the hash exists. The destructor body runs before
  // the members go, so the hash is destroyed while this buffer is still there.
  std::vector<UCHAR> object;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  DWORD object_length = 0;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&object_length),
                                        sizeof object_length, &got, 0))) {
    throw hash_failure();
  }
  // Sized before the hash is created and not resized afterwards, since CNG keeps the pointer to
  // it.
  state_->object.resize(object_length);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &state_->hash, state_->object.data(),
                                       object_length, nullptr, 0, 0))) {
    throw hash_failure();
  }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // BCryptHashData takes at most 4 GiB at once.
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    // 5 GiB, for example, goes in as 4294967295 bytes and then 1073741825.
    const std::size_t piece = std::min<std::size_t>(size, std::numeric_limits<ULONG>::max());
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(piece), 0))) {
      throw hash_failure();
    }
    bytes += piece;
    size -= piece;
  }
}

// Ends the hash: it was created without the reusable flag, so neither update nor a second finish
// may follow.
Sha256::Digest Sha256::finish() {
  Digest digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), DIGEST_BYTES, 0))) {
    throw hash_failure();
  }
  return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finish();
}

void random_bytes(std::span<unsigned char> bytes) {
  if (bytes.size() > std::numeric_limits<ULONG>::max() ||
      !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw Failure(kind::RuntimeError, "random source failed");
  }
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  const DWORD length = checked_length(bytes.size());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  // The first call only measures, terminator included: three bytes give 5, and the second call
  // then sets size to 4.
  DWORD size = 0;
  if (!CryptBinaryToStringA(data, length, flags, nullptr, &size)) {
    throw windows::last_windows_failure();
  }
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(data, length, flags, out.data(), &size)) {
    throw windows::last_windows_failure();
  }
  out.resize(size);  // the second call counts without the terminator
  return out;
}

std::string base64_decode(std::string_view text) {
  // Must come before the calls below: a length of 0 tells CryptStringToBinaryA to read up to a
  // terminator, which a string_view need not have.
  if (text.empty()) return {};
  const DWORD length = checked_length(text.size());
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr)) {
    throw Failure(kind::ValueError, "Invalid base64-encoded string");
  }
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr)) {
    throw Failure(kind::ValueError, "Invalid base64-encoded string");
  }
  out.resize(size);
  return out;
}

}  // namespace dl::platform
