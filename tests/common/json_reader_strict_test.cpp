// The reader against the kinds of text a conformance suite throws at a JSON
// parser: what valid JSON (plus NaN, Infinity and -Infinity) is read, what is
// anything else is refused, and the numbers a double cannot hold follow one
// rule whichever way the document is read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"
#include "failure/failure.h"

namespace dl {
namespace {

struct Accepted {
  const char* name;
  std::string text;
  std::string canonical;
};

TEST(StrictJsonReader, ValidDocumentsAreReadAsTheySay) {
  const Accepted cases[] = {
      {"lone integer", "0", "0"},
      {"lone string", "\"x\"", "\"x\""},
      {"lone null with blanks", " \t\r\n null \n", "null"},
      {"empty containers", "[{}, [], {\"\": []}]", "[{},[],{\"\":[]}]"},
      {"negative zero integer", "[-0]", "[0]"},
      {"negative zero float", "[-0.0]", "[-0.0]"},
      {"exponent forms", "[1E22, 1e+2, 1E-2, -1.5e-3]", "[1e+22,100.0,0.01,-0.0015]"},
      {"surrogate pair", "[\"\\uD834\\uDD1E\"]", "[\"\xF0\x9D\x84\x9E\"]"},
      {"escaped NUL", "[\"a\\u0000b\"]", "[\"a\\u0000b\"]"},
      {"escaped solidus and line separator", "[\"\\/\\u2028\"]", "[\"/\xE2\x80\xA8\"]"},
      {"non-ASCII as it is", "[\"\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
       "[\"\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"extensions", "[NaN, Infinity, -Infinity]", "[NaN,Infinity,-Infinity]"},
      // A double cannot hold these: too large is an infinity, too small a zero.
      {"overflow", "[1e400, -1e400]", "[Infinity,-Infinity]"},
      {"underflow", "[1e-400, -1e-400]", "[0.0,-0.0]"},
      {"overflow beside a wide integer", "[123456789012345678901234567890, 1e400, 0.1, NaN]",
       "[123456789012345678901234567890,Infinity,0.1,NaN]"},
      {"long fraction", "[1.000000000000000000000000000001]", "[1.0]"},
  };
  for (const Accepted& c : cases) {
    Json value;
    try {
      value = parse_json(c.text);
    } catch (const Failure& failure) {
      ADD_FAILURE() << c.name << ": refused: " << failure.text();
      continue;
    }
    EXPECT_EQ(canonical_json(value), c.canonical) << c.name;
  }
}

struct Refused {
  const char* name;
  std::string text;
};

TEST(StrictJsonReader, AnythingElseIsRefusedAsAValueError) {
  using namespace std::string_literals;
  const Refused cases[] = {
      // A zero byte ends the text for the underlying parser: what follows it
      // must not be ignored.
      {"NUL after the document", "{\"a\": 1}\0this is not JSON {{{"s},
      {"NUL alone after the document", "[1]\0"s},
      {"NUL inside a string", "[\"a\0b\"]"s},
      {"short text and NUL", "1\0"s},
      {"Inf", "[Inf]"},
      {"-Inf", "[-Inf]"},
      {"-NaN", "[-NaN]"},
      {"nan in lower case", "[nan]"},
      {"infinity in lower case", "[infinity]"},
      {"lone low surrogate", "[\"\\uDC00\"]"},
      {"lone high surrogate", "[\"\\uD800\"]"},
      {"high surrogate then text", "[\"\\uD800abc\"]"},
      {"two high surrogates", "[\"\\uD800\\uD800\"]"},
      {"lone low surrogate as a name", "{\"\\uDFFF\": 1}"},
      {"leading zero", "[01]"},
      {"plus sign", "[+1]"},
      {"point without digits", "[1.]"},
      {"point first", "[.5]"},
      {"empty exponent", "[1e]"},
      {"hexadecimal", "[0x1F]"},
      {"minus alone", "[-]"},
      {"trailing comma in an array", "[1,]"},
      {"trailing comma in an object", "{\"a\": 1,}"},
      {"double comma", "[1,,2]"},
      {"raw tab in a string", "[\"a\tb\"]"},
      {"bad escape", "[\"\\x41\"]"},
      {"short unicode escape", "[\"\\u00\"]"},
      {"single quotes", "['a']"},
      {"unquoted name", "{a: 1}"},
      {"text after the document", "[1] x"},
      {"two documents", "[1][2]"},
      {"blank only", "  "},
      {"invalid UTF-8", "[\"\xC0\xAF\"]"},
      {"encoded surrogate in the bytes", "[\"\xED\xA0\x80\"]"},
      // UTF-16 LE "[1]" followed by a zero code unit, and by half a unit.
      {"UTF-16 with a NUL after", "[\0001\0]\0\0\0"s},
      {"UTF-16 with an odd byte after", "[\0001\0]\0x"s},
  };
  for (const Refused& c : cases) {
    try {
      const Json value = parse_json(c.text);
      ADD_FAILURE() << c.name << ": accepted as " << canonical_json(value);
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.is(kind::ValueError)) << c.name << ": " << failure.text();
    }
  }
}

// The reasons say what is wrong, so that a refused save can be understood.
TEST(StrictJsonReader, RefusalsNameTheirReason) {
  auto message_of = [](const std::string& text) {
    try {
      parse_json(text);
    } catch (const Failure& failure) {
      return failure.message();
    }
    return std::string("accepted");
  };
  using namespace std::string_literals;
  EXPECT_NE(message_of("{}\0junk"s).find("NUL"), std::string::npos);
  EXPECT_NE(message_of("[\"\\uDC00\"]").find("surrogate"), std::string::npos);
  EXPECT_NE(message_of("[-NaN]").find("-NaN"), std::string::npos);
}

// Objects of many members, a few names repeated far apart: the rule of the
// first position and the last value holds on the sorted path as on the small one.
TEST(StrictJsonReader, RepeatedNamesInALargeObject) {
  constexpr int MEMBERS = 5000;
  std::string text = "{";
  for (int i = 0; i < MEMBERS; ++i) {
    text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  }
  text += "\"m7\": \"late\", \"m4999\": [1], \"m7\": \"last\"}";
  const Json value = parse_json(text);
  const JsonObject& members = value.as_object();
  ASSERT_EQ(members.size(), static_cast<std::size_t>(MEMBERS));
  EXPECT_EQ(members[7].first, "m7");
  EXPECT_EQ(members[7].second, Json("last"));
  EXPECT_EQ(members[4999].first, "m4999");
  EXPECT_EQ(members[4999].second, parse_json("[1]"));
  EXPECT_EQ(members[8].first, "m8");
  EXPECT_EQ(members[8].second, Json(8));
  EXPECT_EQ(members.back().first, "m4999");
}

// A save the size of a hostile one: 290,000 members (about 4 MiB) in one
// object, read whole and by the same rules as a small object. How fast it is
// read is measured by bench/json_members_compare against its limit.
TEST(StrictJsonReader, ASaveOf290000MembersIsReadWholeByTheSmallObjectRules) {
  constexpr int MEMBERS = 290000;
  std::string body = "{\"run_id\": \"run-large\", \"round\": 3, \"save_seq\": 9";
  body.reserve(std::size_t{16} * MEMBERS);
  for (int i = 0; i < MEMBERS; ++i) {
    body += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
  }
  ASSERT_GT(body.size(), std::size_t{4} << 20);

  struct Case {
    const char* name;
    std::string text;
    std::size_t members;               // 0: the text is refused
    const char* last_value_of_run_id;  // where the repeated name keeps its place
  };
  const Case cases[] = {
      {"every name distinct", body + "}", MEMBERS + 3, "run-large"},
      {"the first name repeated last", body + ", \"run_id\": \"run-last\"}", MEMBERS + 3,
       "run-last"},
      {"broken at its last byte", body, 0, ""},
      {"a stray byte after the object", body + "}x", 0, ""},
  };
  for (const Case& c : cases) {
    if (c.members == 0) {
      try {
        parse_json(c.text);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const Failure& failure) {
        EXPECT_TRUE(failure.is(kind::ValueError)) << c.name << ": " << failure.text();
      }
      continue;
    }
    const Json value = parse_json(c.text);
    const JsonObject& members = value.as_object();
    ASSERT_EQ(members.size(), c.members) << c.name;
    EXPECT_EQ(members.front().first, "run_id") << c.name;
    EXPECT_EQ(members.front().second, Json(c.last_value_of_run_id)) << c.name;
    EXPECT_EQ(value.get("m0"), Json(0)) << c.name;
    EXPECT_EQ(value.get("m145000"), Json(145000)) << c.name;
    EXPECT_EQ(members.back().first, "m289999") << c.name;
    EXPECT_EQ(members.back().second, Json(MEMBERS - 1)) << c.name;
  }
}

}  // namespace
}  // namespace dl
