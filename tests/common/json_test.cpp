/*
 * Checks how JSON values are read, compared, edited and written, mostly against exact text. Values
 * are built in place or parsed, then written in canonical, compact or indented form. Many tests
 * chain reading and writing, so a mismatch can come from either end. The canonical form carries
 * the most weight: the digest is taken over its bytes, so one changed character changes the
 * digest. Bad input must surface as a Failure, and two tests also check its kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/digest.h"
#include "common/json.h"
#include "failure/failure.h"

namespace dl {
namespace {

TEST(CanonicalJson, SortsMembersByCodePointAndKeepsArrayOrder) {
  Json value = Json::object({{"b", 1},
                             {"a", JsonArray{1, 2, Json::object({{"z", nullptr}, {"y", true}})}},
                             {"\xC3\xA9", "\xC3\xBC"}});
  EXPECT_EQ(canonical_json(value),
            "{\"a\":[1,2,{\"y\":true,\"z\":null}],\"b\":1,\"\xC3\xA9\":\"\xC3\xBC\"}");
}

TEST(CanonicalJson, MemberOrderDoesNotChangeTextOrDigest) {
  Json one = Json::object({{"x", 1}, {"y", JsonArray{Json::object({{"p", 1.5}, {"q", "s"}})}}});
  Json two = Json::object({{"y", JsonArray{Json::object({{"q", "s"}, {"p", 1.5}})}}, {"x", 1}});
  EXPECT_EQ(canonical_json(one), canonical_json(two));
  EXPECT_EQ(canonical_digest(one), canonical_digest(two));
  // Ties the digest to SHA-256 over the canonical text itself, so values with equal text must
  // share a digest.
  EXPECT_EQ(canonical_digest(one), sha256_bytes(canonical_json(one)));
}

TEST(CanonicalJson, KeysOrderedByCodePointNotByUtf16OrLocale) {
  // U+FF21 (3 bytes in UTF-8) sorts before U+1F600 (4 bytes); "Z" before "a"; "a" before "é".
  Json value = Json::object(
      {{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBC\xA1", 2}, {"a", 3}, {"Z", 4}, {"\xC3\xA9", 5}});
  // UTF-16 order would put U+1F600 ahead of U+FF21, because its first unit is the surrogate D83D,
  // which is below FF21. Comparing UTF-8 bytes gives code point order: EF sorts before F0.
  EXPECT_EQ(canonical_json(value),
            "{\"Z\":4,\"a\":3,\"\xC3\xA9\":5,\"\xEF\xBC\xA1\":2,\"\xF0\x9F\x98\x80\":1}");
}

struct FloatCase {
  double value;
  const char* text;
};

// The cases sit on both sides of the switch to exponents: 0.0001 stays plain and 0.00001 becomes
// 1e-05, 1e15 stays plain and 1e16 does not. Whole values written plainly keep ".0", so they read
// back as floats.
TEST(CanonicalJson, FloatsUseShortestRoundTripForm) {
  const FloatCase cases[] = {
      {0.25, "0.25"},
      {75.0, "75.0"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(Json(c.value)), c.text) << c.text;
    // NaN is unequal even to itself, so reading back is checked for finite values. For -0.0 this
    // check would pass without the sign, as -0.0 == 0.0; the text comparison above is what holds
    // it.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse_json(c.text).as_float(), c.value) << c.text;
    }
  }
}

TEST(CanonicalJson, IntegersAndFloatsStayApartWhenRead) {
  // The spelling decides the type, not the value: 1e2 is whole but has an exponent, so it is a
  // float and is written as 100.0. The integer -0 keeps no sign and is written as 0.
  Json value = parse_json(R"({"i": 75, "f": 75.0, "e": 1e2, "n": -0, "neg": -12})");
  EXPECT_TRUE(value.get("i").is_integer());
  EXPECT_TRUE(value.get("f").is_float());
  EXPECT_TRUE(value.get("e").is_float());
  EXPECT_EQ(canonical_json(value), R"({"e":100.0,"f":75.0,"i":75,"n":0,"neg":-12})");
}

TEST(CanonicalJson, IntegersWiderThan64BitsKeepEveryDigit) {
  const char* text =
      R"([18446744073709551616, -99999999999999999999999999999, 9223372036854775807])";
  Json value = parse_json(text);
  EXPECT_EQ(canonical_json(value),
            "[18446744073709551616,-99999999999999999999999999999,9223372036854775807]");
  // The first element is 2^64, one past the unsigned 64-bit range, and the last is 2^63 - 1, the
  // largest signed 64-bit value. Asking for the first as int64 must throw instead of returning a
  // wrapped number.
  EXPECT_FALSE(value.as_array()[0].as_integer().fits());
  EXPECT_TRUE(value.as_array()[2].as_integer().fits());
  EXPECT_THROW(value.as_array()[0].as_int64(), Failure);
}

TEST(JsonReader, IntegersOfAnyWidthAreReadWithAllTheirDigits) {
  const std::string wide(400, '7');
  const std::string wider = "-1" + std::string(1000, '0');
  struct Case {
    const char* name;
    std::string text;
    std::string canonical;
  };
  const Case cases[] = {
      {"alone", wide, wide},
      {"in an object", "{\"gold\": " + wide + "}", "{\"gold\":" + wide + "}"},
      // Numbers before and after, strings with digits and escaped quotes, NaN
      // and the infinities: every wide literal lands in its own place.
      {"among other numbers",
       "[1, \"9" + wide + "\\\"\", NaN, " + wide + ", -Infinity, 2.5e3, " + wider + ", {\"" + wide +
           "\": -3}, " + wide + "]",
       "[1,\"9" + wide + "\\\"\",NaN," + wide + ",-Infinity,2500.0," + wider + ",{\"" + wide +
           "\":-3}," + wide + "]"},
  };
  for (const Case& c : cases) {
    Json value;
    ASSERT_NO_THROW(value = parse_json(c.text)) << c.name;
    EXPECT_EQ(canonical_json(value), c.canonical) << c.name;
  }
  EXPECT_EQ(parse_json(wide).as_integer().text(), wide);
  // A wide number that is not an integer is still out of range, and broken text stays broken.
  EXPECT_THROW(parse_json("[1" + wide + ".5e999999]"), Failure);
  EXPECT_THROW(parse_json("[" + wide + ",]"), Failure);
}

TEST(CanonicalJson, StringEscapes) {
  // "a\0b" needs its explicit length, since as a C string it would end after the a. Controls below
  // 0x20 are escaped, while 0x7f, the slash and non-ASCII text pass through unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"quote\"back\\slash", R"("quote\"back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\x1f", 1), R"("\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029 kept
      {"a/b", "\"a/b\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(Json(c.in)), c.out);
}

TEST(CanonicalJson, InvalidUtf8CannotBeEncoded) {
  // An encoded surrogate (ED A0 80) and a stray continuation byte.
  for (const char* bad : {"\xED\xA0\x80", "\x80", "\xC3"}) {
    // EXPECT_THROW would not let the test look at the kind of the Failure, hence the try block.
    // The third input, C3, opens a two-byte sequence that has no second byte.
    try {
      canonical_digest(Json(bad));
      ADD_FAILURE() << "expected a failure";
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.is(kind::ValueError)) << failure.text();
    }
  }
}

TEST(IndentedJson, TwoSpacesMembersInOrderEmptyContainersCompact) {
  Json value = Json::object({{"z", 1},
                             {"a", JsonArray{true, nullptr, 0.5}},
                             {"e", Json::array()},
                             {"o", Json::object()},
                             {"n", Json::object({{"k", "\xC3\xBC"}})}});
  EXPECT_EQ(indented_json(value),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    0.5\n  ],\n  \"e\": [],\n"
            "  \"o\": {},\n  \"n\": {\n    \"k\": \"\xC3\xBC\"\n  }\n}");
}

TEST(CompactJson, MembersInTheirOwnOrderNoWhitespaceNonAsciiAsItIs) {
  const Json value =
      parse_json(R"({"z": [1, 2.5, {"b": null, "a": true}], "é": "Zoë ✓\n", "a": {}})");
  EXPECT_EQ(compact_json(value),
            "{\"z\":[1,2.5,{\"b\":null,\"a\":true}],\"é\":\"Zoë ✓\\n\",\"a\":{}}");
  // Equality ignores member order, so this round trip would pass with reordered members; the text
  // comparison above is what pins the order.
  EXPECT_EQ(parse_json(compact_json(value)), value);
  // Sorted members make it the canonical text.
  EXPECT_EQ(compact_json(parse_json(canonical_json(value))), canonical_json(value));
}

TEST(JsonReader, RepeatedMemberKeepsFirstPositionAndLastValue) {
  Json value = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  // Stops the test here on a wrong count, because the lines below index both members.
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.as_object()[0].first, "a");
  EXPECT_EQ(value.as_object()[0].second, Json(3));
  EXPECT_EQ(value.as_object()[1].first, "b");
}

TEST(JsonReader, AcceptsNanAndInfinities) {
  Json value = parse_json("[NaN, Infinity, -Infinity]");
  EXPECT_TRUE(std::isnan(value.as_array()[0].as_float()));
  EXPECT_EQ(value.as_array()[1].as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(canonical_json(value), "[NaN,Infinity,-Infinity]");
}

TEST(JsonReader, RecognisesEncodings) {
  const std::string utf8 = "{\"k\": \"\xC3\xA9\"}";
  const Json expected = Json::object({{"k", "\xC3\xA9"}});
  EXPECT_EQ(parse_json(utf8), expected);
  EXPECT_EQ(parse_json("\xEF\xBB\xBF" + utf8), expected);
  // UTF-16 LE with BOM, UTF-16 BE without BOM, UTF-32 LE without BOM.
  auto widen = [](const std::u16string& text, bool little) {
    std::string bytes;
    for (char16_t c : text) {
      char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
      bytes += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return bytes;
  };
  // Each character here fits one UTF-16 unit, so a unit equals its code point. That is what lets
  // the loop below make UTF-32 by adding two zero bytes: U+00E9 becomes E9 00 00 00.
  const std::u16string text16 = u"{\"k\": \"\u00e9\"}";
  EXPECT_EQ(parse_json(std::string("\xFF\xFE", 2) + widen(text16, true)), expected);
  EXPECT_EQ(parse_json(widen(text16, false)), expected);
  std::string utf32;
  for (char16_t c : text16) {
    utf32 += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8), '\0', '\0'};
  }
  EXPECT_EQ(parse_json(utf32), expected);
}

TEST(JsonReader, RejectsMalformedTextAsValueError) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\xFF\"", "tru", "{'a': 1}"}) {
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.is(kind::ValueError)) << failure.text();
    }
  }
}

TEST(JsonReader, HostileNestingFailsInsteadOfCrashing) {
  // The brackets are not closed, so the text is malformed in any case. What counts is that the
  // reader gets to its Failure without using up the stack.
  std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), Failure);
}

TEST(JsonValue, EqualityByValue) {
  EXPECT_EQ(Json(1), Json(1.0));
  EXPECT_NE(Json(1), Json(1.5));
  EXPECT_NE(Json(1), Json(true));
  EXPECT_NE(Json(0), Json(nullptr));
  EXPECT_EQ(parse_json(R"({"a":1,"b":[1,{"c":2}]})"), parse_json(R"({"b":[1.0,{"c":2}],"a":1})"));
  EXPECT_NE(parse_json(R"({"a":1})"), parse_json(R"({"a":1,"b":2})"));
  EXPECT_NE(parse_json("[1,2]"), parse_json("[2,1]"));
  EXPECT_NE(Json(std::numeric_limits<double>::quiet_NaN()),
            Json(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(parse_json("18446744073709551616"), Json(18446744073709551616.0));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Converting the integer to double
  // first would round it to 2^53 and make the two equal, so the comparison has to be exact. The
  // 2^64 above is a double exactly and does compare equal.
  EXPECT_NE(parse_json("9007199254740993"), Json(9007199254740992.0));
}

TEST(JsonValue, SetReplacesInPlaceAndAppendsNewMembers) {
  Json value = Json::object({{"a", 1}, {"b", 2}});
  value.set("a", 5);
  value.set("c", 6);
  EXPECT_EQ(indented_json(value), "{\n  \"a\": 5,\n  \"b\": 2,\n  \"c\": 6\n}");
  EXPECT_TRUE(value.erase("b"));
  EXPECT_FALSE(value.erase("b"));
  EXPECT_TRUE(value.get("missing").is_null());
  EXPECT_THROW(Json(1).as_string(), Failure);
}

TEST(WithoutObservationTime, DropsObservedAtAtEveryDepthOnly) {
  Json value = parse_json(
      R"({"observedAt":"t","a":[{"observedAt":"t","observed_at":"keep","x":[{"observedAt":1,"y":2}]}],"b":3})");
  // The name must match exactly, so observed_at stays. The member goes whatever its value is, here
  // a string in two places and a number in the third.
  EXPECT_EQ(canonical_json(without_observation_time(value)),
            R"({"a":[{"observed_at":"keep","x":[{"y":2}]}],"b":3})");
}

}  // namespace
}  // namespace dl
