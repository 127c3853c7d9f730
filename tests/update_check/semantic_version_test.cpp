/*
 * Checks how semantic_version_key parses a version and how the resulting keys compare. Ordering is
 * tested on a full ladder of releases and then on pairs that each isolate one rule. The remaining
 * tests draw the edge of the grammar, which refuses build metadata and surrounding space but
 * allows leading zeros and empty pre-release identifiers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure/failure.h"
#include "update_check/update_check.h"

namespace dl {
namespace {

// Returns the failure text, or "accepted" when the text parses, so a version that is wrongly let
// through appears in the comparison.
std::string invalid_message(const std::string& text) {
  try {
    semantic_version_key(text);
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "accepted";
}

TEST(SemanticVersionKey, OrdersTheReleaseLadderStrictly) {
  const std::vector<std::string> ladder = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                           "1.2.0",       "1.10.0"};
  // Every pair, not only neighbours, so a non-transitive order shows up too.
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    for (std::size_t j = 0; j < ladder.size(); ++j) {
      auto a = semantic_version_key(ladder[i]);
      auto b = semantic_version_key(ladder[j]);
      // Checks less-than against the positions for both orders of each pair and for a version
      // against itself. For example, 1.0.0-beta.2 must rank below 1.0.0-beta.11 because 2 is less
      // than 11.
      EXPECT_EQ(i < j, a < b) << ladder[i] << " vs " << ladder[j];
      EXPECT_EQ(i == j, a == b) << ladder[i] << " vs " << ladder[j];
    }
  }
}

TEST(SemanticVersionKey, ComparesIdentifiersByKind) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // In a10 and a2 the texts first differ at "1" and "2", so a10 is lower although 10 is the larger
  // number. The long numeric identifiers have 23 and 24 digits, and the last pair straddles the
  // 64-bit limit, so fixed-width integers would fail.
  const Case cases[] = {
      {"1.0.0-2", "1.0.0-10"},     // numeric identifiers by value
      {"1.0.0-a10", "1.0.0-a2"},   // alphanumeric identifiers by character code
      {"1.0.0-rc", "1.0.0-rc.0"},  // fewer identifiers rank lower
      {"1.0.0-1", "1.0.0-a"},      // numeric below alphanumeric
      {"1.0.0-999", "1.0.0--"},    // "-" alone is alphanumeric
      {"1.0.0-a.0", "1.0.0-a."},   // an empty identifier is alphanumeric, above numeric 0
      {"1.0.0-.", "1.0.0-.a"},     // empty text is a prefix of "a"
      {"1.0.0-A", "1.0.0-a"},      // capitals have lower character codes
      {"1.0.0-alpha", "1.0.0-alphabet"},
      {"2.0.0", "10.0.0"},
      {"0.9.99", "0.10.0"},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},  // beyond 64 bits
      {"18446744073709551615.0.0", "18446744073709551616.0.0"},
  };
  for (const auto& c : cases) {
    // Both directions are tested, so the less-than and greater-than operators have to agree.
    EXPECT_LT(semantic_version_key(c.lower), semantic_version_key(c.higher))
        << c.lower << " < " << c.higher;
    EXPECT_GT(semantic_version_key(c.higher), semantic_version_key(c.lower))
        << c.higher << " > " << c.lower;
  }
}

TEST(SemanticVersionKey, LeadingZerosReadAsTheSameNumber) {
  EXPECT_EQ(semantic_version_key("1.0.0-01"), semantic_version_key("1.0.0-1"));
  EXPECT_EQ(semantic_version_key("01.2.3"), semantic_version_key("1.2.3"));
  EXPECT_EQ(semantic_version_key("0.00.000"), semantic_version_key("0.0.0"));
  // Zeros are stripped from numbers only: "a01" stays text.
  EXPECT_NE(semantic_version_key("1.0.0-a01"), semantic_version_key("1.0.0-a1"));
}

// The whole text must match, so a space or newline at either end is refused. Digits are ASCII
// only, and a hyphen after the numbers needs something behind it.
TEST(SemanticVersionKey, RejectsEverythingOutsideTheGrammar) {
  const std::vector<std::string> invalid = {"v1.0.0",
                                            "1.0",
                                            "1.0.0+build.5",
                                            " 1.0.0",
                                            "1.0.0 ",
                                            "1.0.0\n",
                                            "",
                                            "1",
                                            "1.0.0.0",
                                            "1..0",
                                            ".1.0.0",
                                            "1.0.0-",
                                            "1.0.0-al_pha",
                                            "1.0.0-alpha+1",
                                            "1.0.0-é",
                                            "-1.0.0",
                                            "1.0.x",
                                            "1.0.0beta",
                                            "\xd9\xa1.0.0" /* an Arabic-Indic digit one */,
                                            "1.0.0-a b"};
  for (const auto& text : invalid) {
    // The message repeats the rejected text unchanged, including a newline or bytes outside ASCII.
    EXPECT_EQ(invalid_message(text), "ValueError: Invalid semantic version: " + text) << text;
  }
}

// Only the first hyphen separates the pre-release part. In 1.0.0-- the second hyphen is therefore
// an identifier of its own.
TEST(SemanticVersionKey, AcceptsEmptyIdentifiersAndHyphens) {
  for (const char* text :
       {"1.0.0-.", "1.0.0-a..b", "1.0.0-.a", "1.0.0--", "1.0.0-a-b.c-1", "0.0.0-0"}) {
    EXPECT_NO_THROW(semantic_version_key(text)) << text;
  }
  // The two dots split the pre-release part into "a", an empty text and "b". The empty one is
  // kept, and counts as text and not as a number.
  auto key = semantic_version_key("1.0.0-a..b");
  ASSERT_EQ(key.pre_release.size(), 3u);
  EXPECT_EQ(key.pre_release[1].text, "");
  EXPECT_FALSE(key.pre_release[1].numeric);
}

}  // namespace
}  // namespace dl
