/*
 * Checks validate_update_manifest by damaging a valid manifest and comparing the complete failure
 * text. Each case starts from a fresh valid_manifest, applies its change in place and passes the
 * result to validation_text, so cases cannot affect one another. The first test breaks rules one
 * case at a time, the second breaks two at once to fix the order of the checks, and the third
 * makes changes that must still be accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "tests/update_check/manifest_fixtures.h"
#include "update_check/update_check.h"

namespace dl {
namespace {

using test::valid_manifest;

// Turns both outcomes into text, so one comparison serves every test. "valid" cannot be confused
// with a failure, since the expected failures begin with "ValueError: ". An exception of another
// type is not caught and fails the test.
std::string validation_text(const Json& manifest) {
  try {
    validate_update_manifest(manifest);
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "valid";
}

// The change receives the manifest by reference and may even replace it as a whole, as the "not an
// object" and "null" cases do.
struct RuleCase {
  const char* name;
  std::function<void(Json&)> change;
  std::string expected;
};

// Returns a reference into the manifest, so edits reach the nested object without being written
// back. The manifest must still have its installer, because the result of find is used without a
// null check.
Json& installer(Json& manifest) { return *manifest.find("installer"); }

// These texts are shared by several cases and compared whole, prefix included. The version
// failures are not among them because their text ends with the rejected value.
const std::string UNSUPPORTED = "ValueError: Unsupported Recorder update manifest";
const std::string MISSING = "ValueError: Recorder update manifest is missing required fields";
const std::string CHANNEL = "ValueError: Recorder update manifest has an invalid release channel";
const std::string NOTES = "ValueError: Recorder release notes must use HTTPS";
const std::string MANDATORY = "ValueError: Recorder update manifest has an invalid mandatory flag";
const std::string BUILDS = "ValueError: Recorder update manifest has invalid Steam builds";
const std::string INSTALLER_URL = "ValueError: Recorder installer must use HTTPS";
const std::string INSTALLER_SHA = "ValueError: Recorder installer has an invalid SHA-256";
const std::string SIGNATURE = "ValueError: Recorder installer signature metadata is invalid";

// The table is built on the first call and shared afterwards. Its numbered groups follow the order
// in which the rules are checked, which the next test proves pair by pair.
const std::vector<RuleCase>& rule_cases() {
  // Several cases guard against loose typing: true is not the schema number 1, 0 is not a false
  // flag, and 12.0 is not a whole build number. The digest must be exactly 64 lower case hex
  // digits, so 63 digits, capitals and a final "g" each fail. An address must begin with https, so
  // finding it later in the text does not help.
  static const std::vector<RuleCase> cases = {
      // 1. schema
      {"schema missing", [](Json& m) { m.erase("manifestSchemaVersion"); }, UNSUPPORTED},
      {"schema 2", [](Json& m) { m.set("manifestSchemaVersion", 2); }, UNSUPPORTED},
      {"schema text", [](Json& m) { m.set("manifestSchemaVersion", "1"); }, UNSUPPORTED},
      {"schema true", [](Json& m) { m.set("manifestSchemaVersion", true); }, UNSUPPORTED},
      {"not an object", [](Json& m) { m = Json(JsonArray{m}); }, UNSUPPORTED},
      {"null", [](Json& m) { m = Json(); }, UNSUPPORTED},
      // 2. required texts
      {"version missing", [](Json& m) { m.erase("recorderVersion"); }, MISSING},
      {"channel empty", [](Json& m) { m.set("releaseChannel", ""); }, MISSING},
      {"minimum a number", [](Json& m) { m.set("minimumSupportedRecorderVersion", 1); }, MISSING},
      {"notes null", [](Json& m) { m.set("releaseNotesUrl", nullptr); }, MISSING},
      // 3 and 4. versions
      {"version with prefix", [](Json& m) { m.set("recorderVersion", "v0.2.0"); },
       "ValueError: Invalid semantic version: v0.2.0"},
      {"minimum with build metadata",
       [](Json& m) { m.set("minimumSupportedRecorderVersion", "0.1.0+7"); },
       "ValueError: Invalid semantic version: 0.1.0+7"},
      // 5. channel
      {"channel Stable", [](Json& m) { m.set("releaseChannel", "Stable"); }, CHANNEL},
      {"channel nightly", [](Json& m) { m.set("releaseChannel", "nightly"); }, CHANNEL},
      // 6. release notes
      {"notes over http",
       [](Json& m) { m.set("releaseNotesUrl", "http://releases.duskledger.example/n"); }, NOTES},
      {"notes without scheme",
       [](Json& m) { m.set("releaseNotesUrl", "releases.duskledger.example/n"); }, NOTES},
      {"notes with https later",
       [](Json& m) { m.set("releaseNotesUrl", "/redirect?to=https://x"); }, NOTES},
      // 7. mandatory
      {"mandatory missing", [](Json& m) { m.erase("mandatory"); }, MANDATORY},
      {"mandatory as 0", [](Json& m) { m.set("mandatory", 0); }, MANDATORY},
      {"mandatory as text", [](Json& m) { m.set("mandatory", "false"); }, MANDATORY},
      // 8. Steam builds
      {"builds missing", [](Json& m) { m.erase("supportedSteamBuilds"); }, BUILDS},
      {"builds empty", [](Json& m) { m.set("supportedSteamBuilds", Json::array()); }, BUILDS},
      {"builds zero", [](Json& m) { m.set("supportedSteamBuilds", Json(JsonArray{Json(0)})); },
       BUILDS},
      {"builds true", [](Json& m) { m.set("supportedSteamBuilds", Json(JsonArray{Json(true)})); },
       BUILDS},
      {"builds 12.0", [](Json& m) { m.set("supportedSteamBuilds", Json(JsonArray{Json(12.0)})); },
       BUILDS},
      {"builds negative",
       [](Json& m) {
         // The 5 is acceptable, so this shows that one bad entry spoils the list even when it is
         // not the first.
         m.set("supportedSteamBuilds", Json(JsonArray{Json(5), Json(-1)}));
       },
       BUILDS},
      {"builds hugely negative",
       [](Json& m) {
         // This number has 20 digits and does not fit in 64 bits, so it is built from text. The
         // sign must still be noticed at that size.
         m.set("supportedSteamBuilds",
               Json(JsonArray{Json::integer_from_text("-99999999999999999999")}));
       },
       BUILDS},
      {"builds as text",
       [](Json& m) { m.set("supportedSteamBuilds", Json(JsonArray{Json("20251201")})); }, BUILDS},
      {"builds an object",
       [](Json& m) {
         // The object has a member, so it is refused for its type and not for being empty.
         m.set("supportedSteamBuilds", Json::object({{"a", 1}}));
       },
       BUILDS},
      // 9. installer
      {"installer a text", [](Json& m) { m.set("installer", "https://x/setup.exe"); },
       INSTALLER_URL},
      {"installer url missing", [](Json& m) { installer(m).erase("url"); }, INSTALLER_URL},
      {"installer over http", [](Json& m) { installer(m).set("url", "http://x/setup.exe"); },
       INSTALLER_URL},
      {"installer sha upper case",
       [](Json& m) { installer(m).set("sha256", std::string(64, 'A')); }, INSTALLER_SHA},
      {"installer sha short", [](Json& m) { installer(m).set("sha256", std::string(63, 'a')); },
       INSTALLER_SHA},
      {"installer sha not hex",
       [](Json& m) { installer(m).set("sha256", std::string(63, 'a') + "g"); }, INSTALLER_SHA},
      {"installer sha missing", [](Json& m) { installer(m).erase("sha256"); }, INSTALLER_SHA},
      {"installer signature other", [](Json& m) { installer(m).set("signatureType", "gpg"); },
       SIGNATURE},
      {"installer signature missing", [](Json& m) { installer(m).erase("signatureType"); },
       SIGNATURE},
      {"installer publisher empty", [](Json& m) { installer(m).set("publisher", ""); }, SIGNATURE},
      {"installer publisher missing", [](Json& m) { installer(m).erase("publisher"); }, SIGNATURE},
  };
  return cases;
}

TEST(ValidateUpdateManifest, EveryRuleFailsWithItsOwnMessage) {
  for (const auto& rule : rule_cases()) {
    // A new manifest for each rule keeps an earlier change from being the one that fails.
    Json manifest = valid_manifest();
    rule.change(manifest);
    EXPECT_EQ(validation_text(manifest), rule.expected) << rule.name;
  }
}

// Each case breaks two neighbouring rules and expects the text of the earlier one. Together the
// cases form a chain from the schema to the installer signature, so moving a check past its
// neighbour makes one of them fail.
TEST(ValidateUpdateManifest, FirstBrokenRuleDecides) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"schema before missing fields",
       [](Json& m) {
         m.set("manifestSchemaVersion", 3);
         m.erase("recorderVersion");
       },
       UNSUPPORTED},
      {"missing fields before bad version",
       [](Json& m) {
         // "x" is a text, so it passes the check for required fields and would fail only as a
         // version. The missing notes address is reported first, because all required texts are
         // checked before any version is parsed.
         m.set("recorderVersion", "x");
         m.erase("releaseNotesUrl");
       },
       MISSING},
      {"version before minimum",
       [](Json& m) {
         // Both versions are invalid and the message repeats the rejected one, so the final "a" or
         // "b" shows which was parsed first.
         m.set("recorderVersion", "a");
         m.set("minimumSupportedRecorderVersion", "b");
       },
       "ValueError: Invalid semantic version: a"},
      {"minimum before channel",
       [](Json& m) {
         m.set("minimumSupportedRecorderVersion", "b");
         m.set("releaseChannel", "Beta");
       },
       "ValueError: Invalid semantic version: b"},
      {"channel before notes",
       [](Json& m) {
         // "Beta" fails only because of its capital letter, as channel names are matched exactly.
         m.set("releaseChannel", "Beta");
         m.set("releaseNotesUrl", "http://x");
       },
       CHANNEL},
      {"notes before mandatory",
       [](Json& m) {
         // A null flag is as invalid as a missing one, but the address is looked at first.
         m.set("releaseNotesUrl", "ftp://x");
         m.set("mandatory", nullptr);
       },
       NOTES},
      {"mandatory before builds",
       [](Json& m) {
         m.set("mandatory", 1);
         m.set("supportedSteamBuilds", Json::array());
       },
       MANDATORY},
      {"builds before installer",
       [](Json& m) {
         // An installer of 5 would fail with the installer address message if the build list did
         // not fail before it.
         m.set("supportedSteamBuilds", Json::array());
         m.set("installer", 5);
       },
       BUILDS},
      {"installer url before sha",
       [](Json& m) {
         // "A" is both too short and in upper case, so the digest is surely invalid and only the
         // order decides the message.
         installer(m).set("url", "http://x");
         installer(m).set("sha256", "A");
       },
       INSTALLER_URL},
      {"installer sha before signature",
       [](Json& m) {
         // A publisher that is a number breaks the signature rule, which is reached only after the
         // digest has passed.
         installer(m).set("sha256", "A");
         installer(m).set("publisher", 7);
       },
       INSTALLER_SHA},
  };
  for (const auto& c : cases) {
    Json manifest = valid_manifest();
    c.change(manifest);
    EXPECT_EQ(validation_text(manifest), c.expected) << c.name;
  }
}

// Guards against a validator that is too strict: each change here departs from the fixture and
// must still be valid.
TEST(ValidateUpdateManifest, AcceptsTheFreedomsOfTheFormat) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // A missing installer and a null one are treated alike. The schema number is compared by value,
  // so 1.0 passes although true does not.
  const Case cases[] = {
      {"no installer", [](Json& m) { m.erase("installer"); }},
      {"installer null", [](Json& m) { m.set("installer", nullptr); }},
      {"schema written 1.0", [](Json& m) { m.set("manifestSchemaVersion", 1.0); }},
      {"scheme in capitals",
       [](Json& m) {
         // Schemes are matched without regard to case, in both the notes address and the installer
         // address.
         m.set("releaseNotesUrl", "HTTPS://releases.duskledger.example/n");
         installer(m).set("url", "Https://releases.duskledger.example/setup.exe");
       }},
      {"unknown members",
       [](Json& m) {
         m.set("extra", Json::object({{"x", 1}}));
       }},
      {"members in another order",
       [](Json& m) {
         // The members are copied out and put back last to first. The manifest is replaced only
         // after the loop, once the new object is complete.
         Json reordered = Json::object();
         auto members = m.as_object();
         for (auto it = members.rbegin(); it != members.rend(); ++it)
           reordered.set(it->first, it->second);
         m = reordered;
       }},
      {"pre-release versions",
       [](Json& m) {
         // The minimum has a leading zero and an empty identifier between two dots. The version
         // grammar allows both, so validation must as well.
         m.set("recorderVersion", "1.0.0-rc.1");
         m.set("minimumSupportedRecorderVersion", "01.0.0-alpha..1");
       }},
      {"Steam build beyond 64 bits",
       [](Json& m) {
         // The value is above 18446744073709551615, the largest unsigned 64-bit number. A positive
         // build number has no upper limit here.
         m.set("supportedSteamBuilds",
               Json(JsonArray{Json::integer_from_text("99999999999999999999")}));
       }},
  };
  for (const auto& c : cases) {
    Json manifest = valid_manifest();
    c.change(manifest);
    EXPECT_EQ(validation_text(manifest), "valid") << c.name;
  }
}

}  // namespace
}  // namespace dl
