// Contract of protect_data / unprotect_data: a round trip for the current user,
// and refusal of other entropy and of damaged bytes. On Linux the key file
// lives under LOCALAPPDATA, pointed at a scratch folder here.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/platform/os_test_support.h"
#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

// The protection tests seal with this value unless they are about another or no entropy.
const std::string ENTROPY = "Harbor lantern cipher mix seven 42";

// Gives each test its own folder and thus, on Linux, its own key. The folder is a member, so it
// exists before SetUp and is removed after TearDown has restored the variable.
class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_env("LOCALAPPDATA");
    set_env("LOCALAPPDATA", path_to_utf8(data_.path()));
  }
  void TearDown() override {
    // Unset and empty are different states, so a variable that was absent is removed again.
    if (saved_) {
      set_env("LOCALAPPDATA", *saved_);
    } else {
      unset_env("LOCALAPPDATA");
    }
  }
  TempFolder data_;
  std::optional<std::string> saved_;
};

// Reports the size rather than the content when unprotecting succeeds. The failures are non-fatal,
// so a loop goes on to its other cases, and what names the one at fault.
void expect_refused(const std::string& sealed, const std::string& entropy,
                    const std::string& what) {
  try {
    const std::string plain = unprotect_data(sealed, entropy);
    ADD_FAILURE() << what << ": unprotected to " << plain.size() << " bytes";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.is(kind::OSError)) << what << ": " << failure.text();
  }
}

TEST_F(Protection, RoundTripKeepsEveryByteAndHidesThePlainText) {
  // The explicit length of 10 keeps the zero byte and what follows it; without it the string would
  // end after "nul".
  const std::string secrets[] = {"upload-token-0123456789abcdef", "",
                                 std::string("nul\0inside", 10),
                                 "Grüße ✓ and a long tail " + std::string(5000, 'x')};
  for (const std::string& plain : secrets) {
    const std::string sealed = protect_data(plain, ENTROPY, "DuskLedger Recorder upload token");
    // Holds for the empty secret too, whose sealed form still has to carry the data that makes
    // damage detectable.
    EXPECT_GT(sealed.size(), plain.size());
    // Searches for the first 8 bytes. The empty secret must be left out, because an empty string
    // is found at position 0 of any text.
    if (plain.size() > 8) {
      EXPECT_EQ(sealed.find(plain.substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ(unprotect_data(sealed, ENTROPY), plain);
  }
  // Sealing twice gives different bytes (a fresh nonce or salt), both valid.
  const std::string again_a = protect_data("same", ENTROPY);
  const std::string again_b = protect_data("same", ENTROPY);
  EXPECT_NE(again_a, again_b);
  EXPECT_EQ(unprotect_data(again_b, ENTROPY), "same");
}

TEST_F(Protection, OtherEntropyIsRefused) {
  const std::string sealed = protect_data("upload-token", ENTROPY);
  // Differs from ENTROPY in the last character alone.
  expect_refused(sealed, "Harbor lantern cipher mix seven 43", "other entropy");
  expect_refused(sealed, "", "no entropy");
  // Having no entropy is a setting of its own: such data opens with the empty string and not with
  // ENTROPY.
  const std::string without = protect_data("upload-token", "");
  expect_refused(without, ENTROPY, "entropy where none was used");
  EXPECT_EQ(unprotect_data(without, ""), "upload-token");
}

TEST_F(Protection, DamagedBytesAreRefused) {
  const std::string sealed = protect_data("upload-token-0123456789", ENTROPY);
  // One flipped bit at the front, near it, in the middle and in the last byte, so that no region
  // goes unchecked.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    expect_refused(damaged, ENTROPY, "bit flipped at " + std::to_string(at));
  }
  expect_refused(sealed.substr(0, sealed.size() - 1), ENTROPY, "cut short");
  expect_refused("", ENTROPY, "empty");
}

#ifndef _WIN32
// The per-user key of the Linux implementation.
TEST_F(Protection, KeyFileIsCreatedForItsOwnerAloneAndRefusedWhenOthersCanRead) {
  const fs::path key = data_.path() / "DuskLedger" / "protection.key";
  // The key must be absent at first, so that the file examined below is one protect_data created.
  EXPECT_FALSE(fs::exists(key));
  const std::string sealed = protect_data("upload-token", ENTROPY);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(unprotect_data(sealed, ENTROPY), "upload-token");

  // Group read, others' read and group write in turn; the last shows that write access is refused
  // as well as read access.
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0620}}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    // Sealing must refuse the key too, or new data would be protected under one that others can
    // reach.
    for (const bool sealing : {true, false}) {
      try {
        sealing ? protect_data("x", ENTROPY) : unprotect_data(sealed, ENTROPY);
        ADD_FAILURE() << "used a key file of mode " << std::oct << mode;
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "PermissionError") << failure.text();
      }
    }
  }
  // With the mode restored the earlier data opens again, so the refusals have not replaced the
  // key.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(unprotect_data(sealed, ENTROPY), "upload-token");
}

TEST_F(Protection, AnotherKeyCannotUnprotect) {
  const std::string sealed = protect_data("upload-token", ENTROPY);
  // Losing the key makes the old data unreadable, but sealing anew must still work afterwards.
  fs::remove(data_.path() / "DuskLedger" / "protection.key");
  expect_refused(sealed, ENTROPY, "sealed under a key that is gone");
  const std::string resealed = protect_data("upload-token", ENTROPY);
  EXPECT_EQ(unprotect_data(resealed, ENTROPY), "upload-token");
}
#endif

}  // namespace
}  // namespace dl::platform::test
