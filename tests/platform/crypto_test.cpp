// The system's crypto library behind platform/crypto.h gives the same bytes on
// every system: the expected digests are those of `sha256sum` on Linux for the
// same contents, so the Windows build (CNG, crypt32) is held to them too.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto.h"

namespace dl::platform {
namespace {

std::string hex(const Sha256::Digest& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

// A deterministic content of any length that is not periodic in 64 bytes.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

struct DigestCase {
  std::size_t size;
  const char* linux_digest;
};

// Sizes around SHA-256's padding boundary (55/56/64) and the 1 MiB chunks in
// which files are hashed.
const DigestCase CASES[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {55, "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
    {56, "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
    {64, "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
    {(1 << 20) - 1, "f026d0087f9ff402b3a63fa604c0f5943093fd9b7a0d1044c57dac59785d4e86"},
    {(1 << 20) + 1, "7d129a470ea3dee543fdd2b4423cb950a5037750f9427a1b4b6488a7b7ff574c"},
    {3 * (1 << 20) + 17, "8584f829d64341d188b979f0984ba5615cde6af240c53ff26b023037146d3afb"},
};

TEST(Sha256, DigestsEqualLinuxSha256sumWholeAndFedInUnevenPieces) {
  for (const DigestCase& c : CASES) {
    const std::string bytes = pattern(c.size);
    EXPECT_EQ(hex(Sha256::of(bytes)), c.linux_digest) << c.size;
    Sha256 hasher;
    // Pieces of 1, 2, 3 ... bytes, then the rest in 1 MiB pieces.
    std::size_t at = 0;
    for (std::size_t piece = 1; at < bytes.size(); piece = piece < 100 ? piece + 1 : 1 << 20) {
      const std::size_t take = std::min(piece, bytes.size() - at);
      hasher.update(bytes.data() + at, take);
      at += take;
    }
    EXPECT_EQ(hex(hasher.finish()), c.linux_digest) << c.size;
  }
}

TEST(Base64, EncodesAndDecodesTheStandardVectorsWithoutLineBreaks) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64_encode(plain), text);
    EXPECT_EQ(base64_decode(text), plain) << text;
  }
  // Long input: one line, however long (crypt32 and OpenSSL both break lines
  // unless told not to).
  const std::string long_text = base64_encode(pattern(300));
  EXPECT_EQ(long_text.size(), 400u);
  EXPECT_EQ(long_text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64_decode(long_text), pattern(300));
}

TEST(RandomBytes, FillsTheWholeBufferDifferentlyEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string bytes(32, '\0');
    random_bytes({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 20u);
  // The last bytes are filled too (a short fill would leave zeros).
  int zero_tails = 0;
  for (const std::string& bytes : seen) zero_tails += bytes.substr(24) == std::string(8, '\0');
  EXPECT_EQ(zero_tails, 0);
}

}  // namespace
}  // namespace dl::platform
