/*
 * Checks how a published update manifest is judged against a running release, by calling the
 * evaluation directly without a network. A table of cases covers the status and the two flags, and
 * further tests fix the exact JSON layout, which of two errors is reported first, and the
 * agreement of the packaged manifest with the shipped configuration. The inputs start from a valid
 * manifest that each test alters, apart from the packaged one, which is loaded from the folder of
 * the built programs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "recorder/config.h"
#include "tests/support/test_support.h"
#include "tests/update_check/manifest_fixtures.h"
#include "update_check/update_check.h"

namespace dl {
namespace {

using test::valid_manifest;

// The same version and channel as the table's base manifest, so a case using it compares equal
// unless its change touches the version.
const RecorderRelease RUNNING{"0.2.0", "alpha"};

// One row of the table: `change` edits a fresh manifest, `current` is the release it is compared
// with, and the last three fields are the expected result.
struct EvaluationCase {
  const char* name;
  RecorderRelease current;
  std::function<void(Json&)> change;  // applied to valid_manifest("0.2.0", "alpha")
  std::string status;
  bool mandatory;
  bool installer_available;
};

TEST(EvaluateUpdateManifest, StatusAndMandatoryFlag) {
  // A different channel decides the status before versions do: 9.0.0 on "stable" gives
  // "channel-mismatch", not "development-version". On the same channel, a newer manifest gives
  // "update-available" or, without an installer, "release-announced". The manifest's mandatory
  // flag counts only when its version is newer, whereas running below the minimum supported
  // version makes the update mandatory in any case. Pre-releases sort below their release, so
  // 0.2.0-rc.1 is older than 0.2.0, while "-01" and "-1" compare as equal.
  const EvaluationCase cases[] = {
      {"newer with installer", {"0.1.0", "alpha"}, [](Json&) {}, "update-available", false, true},
      {"newer without installer",
       {"0.1.0", "alpha"},
       [](Json& m) { m.erase("installer"); },
       "release-announced",
       false,
       false},
      {"newer with installer null",
       {"0.1.0", "alpha"},
       [](Json& m) { m.set("installer", nullptr); },
       "release-announced",
       false,
       false},
      {"newer and mandatory",
       {"0.1.0", "alpha"},
       [](Json& m) { m.set("mandatory", true); },
       "update-available",
       true,
       true},
      {"newer announced and mandatory",
       {"0.1.0", "alpha"},
       [](Json& m) {
         // Flag and installer are independent: an announced release can be mandatory although
         // there is nothing to install yet.
         m.set("mandatory", true);
         m.erase("installer");
       },
       "release-announced",
       true,
       false},
      {"same version, mandatory flag set", RUNNING, [](Json& m) { m.set("mandatory", true); },
       "up-to-date", false, true},
      {"same version below the minimum", RUNNING,
       [](Json& m) { m.set("minimumSupportedRecorderVersion", "0.3.0"); }, "up-to-date", true,
       true},
      {"equal keys with leading zeros",
       {"0.2.0-01", "alpha"},
       [](Json& m) { m.set("recorderVersion", "0.2.0-1"); },
       "up-to-date",
       false,
       true},
      {"running a newer build",
       {"0.3.0", "alpha"},
       [](Json& m) { m.set("mandatory", true); },
       "development-version",
       false,
       true},
      {"pre-release of the published release",
       {"0.2.0-rc.1", "alpha"},
       [](Json&) {},
       "update-available",
       false,
       true},
      {"published pre-release below the running release", RUNNING,
       [](Json& m) { m.set("recorderVersion", "0.2.0-rc.1"); }, "development-version", false, true},
      {"other channel, newer and mandatory",
       {"0.1.0", "beta"},
       [](Json& m) { m.set("mandatory", true); },
       "channel-mismatch",
       true,
       true},
      {"other channel, older", {"9.0.0", "stable"}, [](Json&) {}, "channel-mismatch", false, true},
      {"other channel, below the minimum",
       {"0.0.9", "beta"},
       [](Json& m) { m.erase("installer"); },
       "channel-mismatch",
       true,
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change cannot leak into the next.
    Json manifest = valid_manifest("0.2.0", "alpha");
    c.change(manifest);
    Json result = evaluate_update_manifest(manifest, c.current);
    EXPECT_EQ(result.get("status").as_string(), c.status) << c.name;
    EXPECT_EQ(result.get("mandatory").as_bool(), c.mandatory) << c.name;
    // This describes the manifest and not the status, so it is true even for "up-to-date" when an
    // installer is listed.
    EXPECT_EQ(result.get("installerAvailable").as_bool(), c.installer_available) << c.name;
  }
}

TEST(EvaluateUpdateManifest, ResultNamesTheRecordersOwnVersionAndChannel) {
  Json manifest = valid_manifest("1.4.0", "beta");
  // The second build number has 24 digits, more than a 64-bit integer can hold, so it is made from
  // text and must come out digit for digit.
  manifest.set("supportedSteamBuilds",
               Json(JsonArray{Json(7), Json::integer_from_text("123456789012345678901234")}));
  Json result = evaluate_update_manifest(manifest, {"1.3.0-alpha.2", "alpha"});
  // Comparing the full text also fixes the order of the members and the indentation. The
  // releaseChannel in the result is "alpha", the running release's channel, although the manifest
  // says "beta".
  EXPECT_EQ(indented_json(result),
            "{\n"
            "  \"status\": \"channel-mismatch\",\n"
            "  \"currentVersion\": \"1.3.0-alpha.2\",\n"
            "  \"latestVersion\": \"1.4.0\",\n"
            "  \"releaseChannel\": \"alpha\",\n"
            "  \"mandatory\": false,\n"
            "  \"installerAvailable\": true,\n"
            "  \"releaseNotesUrl\": \"https://releases.duskledger.example/notes/1.4.0\",\n"
            "  \"supportedSteamBuilds\": [\n"
            "    7,\n"
            "    123456789012345678901234\n"
            "  ]\n"
            "}");
}

TEST(EvaluateUpdateManifest, InvalidManifestFailsBeforeTheOwnVersionIsRead) {
  Json manifest = valid_manifest();
  manifest.set("releaseChannel", "Stable");
  try {
    // Both inputs are invalid here, so the message shows which one is checked first.
    evaluate_update_manifest(manifest, {"not-a-version", "alpha"});
    // Reached only if nothing was thrown; FAIL records the failure and leaves the test.
    FAIL() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(),
              "ValueError: Recorder update manifest has an invalid release channel");
  }
  try {
    // The same bad version with a valid manifest proves that it is rejected as well, once the
    // manifest has passed.
    evaluate_update_manifest(valid_manifest(), {"not-a-version", "alpha"});
    FAIL() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(), "ValueError: Invalid semantic version: not-a-version");
  }
}

TEST(EvaluateUpdateManifest, PackagedManifestMatchesThisRelease) {
  // The manifest shipped beside the executable is the window's fallback; it
  // must be valid and describe the configured release.
  Json packaged = load_json_file(test::bin_dir() / "update-manifest.json");
  const RecorderConfig& config = test::shipped_config();
  Json result = evaluate_update_manifest(packaged, recorder_release(config));
  // This status requires both the same channel and an equal version, so a release that changes
  // either in the configuration must change the manifest too.
  EXPECT_EQ(result.get("status").as_string(), "up-to-date");
  EXPECT_FALSE(result.get("mandatory").as_bool());
  EXPECT_EQ(result.get("currentVersion").as_string(), config.recorder_version);
  EXPECT_EQ(result.get("releaseChannel").as_string(), config.release_channel);
  // Every configured build must be listed in the manifest, but the manifest may list more. The
  // search runs for each build separately, so a failure names the one that is absent.
  for (const auto& build : config.supported_steam_builds) {
    bool listed = false;
    for (const auto& published : packaged.get("supportedSteamBuilds").as_array()) {
      listed = listed || published.as_int64() == build.steam_build();
    }
    EXPECT_TRUE(listed) << build.steam_build();
  }
}

}  // namespace
}  // namespace dl
