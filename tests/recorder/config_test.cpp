/*
 * Writes recorder configurations into scratch directories, loads them with load_recorder_config
 * and compares the outcome, be it the Failure or the loaded values. Bad contents run through one
 * table: config_text builds the JSON, load_failure turns the load into a string, and "loaded"
 * stands for success. The other tests check the loaded values with their printed version
 * information, and the refusal of paths that hold something other than a small regular file.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "failure/failure.h"
#include "recorder/config.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::ScratchDir;

// The two entries differ on purpose: the first has a numeric build and both digests, the second a
// build given as a string and no digests. Both must load.
const char* GOOD_BUILDS =
    R"([{"steamBuild": 7, "executableSha256": "AA", "packSha256": "bb"}, {"steamBuild": "8"}])";

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes: "\"1\""
// yields the string "1", "1.0" a number. The defaults 3 and 2 are the versions this build writes,
// so a case that changes one argument fails for that one alone.
std::string config_text(const std::string& schema, const std::string& builds,
                        const std::string& data_schema = "3",
                        const std::string& archive_schema = "2") {
  return R"({"configSchemaVersion": )" + schema + R"(, "dataSchemaVersion": )" + data_schema +
         R"(, "recorderVersion": "1.2.3", "releaseChannel": "beta",
            "showdownArchiveSchemaVersion": )" +
         archive_schema +
         R"(, "updateManifestUrl": "https://example.test/m.json",
            "supportedSteamBuilds": )" +
         builds + "}";
}

// Only a Failure becomes text; another exception type escapes and fails the calling test.
std::string load_failure(const std::string& text) {
  ScratchDir dir;
  test::write_text(dir / "recorder-version.json", text);
  try {
    load_recorder_config(dir / "recorder-version.json");
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "loaded";
}

TEST(LoadRecorderConfig, RejectsBadFilesWithTheirMessages) {
  const std::string invalid = "RuntimeError: Recorder version configuration is invalid";
  const std::string no_builds =
      "RuntimeError: Recorder version configuration has no supported Steam builds";
  // configSchemaVersion must be a number equal to 1, so 1.0 loads and "1" does not, while
  // dataSchemaVersion also accepts "3". The entry {} lacks its steamBuild too, yet the missing
  // dataSchemaVersion is what gets reported. 9.2e18 loads because it is still below 2^63, about
  // 9.223e18.
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[1, 2]", invalid},
      {config_text("2", GOOD_BUILDS), invalid},
      {config_text("\"1\"", GOOD_BUILDS), invalid},
      {config_text("1", "[]"), no_builds},
      {config_text("1", "{}"), no_builds},
      {config_text("1.0", GOOD_BUILDS), "loaded"},
      {config_text("1", GOOD_BUILDS), "loaded"},
      {R"({"configSchemaVersion": 1, "supportedSteamBuilds": [{}]})",
       "KeyError: 'dataSchemaVersion'"},
      // Schema versions other than the ones this build writes would migrate every journal at
      // every start.
      {config_text("1", GOOD_BUILDS, "4"),
       "RuntimeError: Recorder version configuration has dataSchemaVersion 4, but this build "
       "writes 3"},
      {config_text("1", GOOD_BUILDS, "\"3\""), "loaded"},
      {config_text("1", GOOD_BUILDS, "3", "1"),
       "RuntimeError: Recorder version configuration has showdownArchiveSchemaVersion 1, but this "
       "build writes 2"},
      // Numbers that do not fit in 64 bits.
      {config_text("1", R"([{"steamBuild": 1e30}])"),
       "ValueError: invalid integer value for steamBuild"},
      {config_text("1", R"([{"steamBuild": -1e19}])"),
       "ValueError: invalid integer value for steamBuild"},
      {config_text("1", R"([{"steamBuild": 99999999999999999999}])"),
       "ValueError: invalid integer value for steamBuild"},
      {config_text("1", GOOD_BUILDS, "1e30"),
       "ValueError: invalid integer value for dataSchemaVersion"},
      {config_text("1", R"([{"steamBuild": 9.2e18}])"), "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_failure(c.text), c.expected) << c.text;
  // Only the prefix is compared, which leaves the parser's own wording open.
  EXPECT_TRUE(load_failure("{not json").starts_with("JSONDecodeError: "));
  try {
    load_recorder_config("/nonexistent-dir-for-test/recorder-version.json");
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
  }
}

TEST(LoadRecorderConfig, VersionInformationHasItsMembersInOrder) {
  ScratchDir dir;
  test::write_text(dir / "recorder-version.json", config_text("1", GOOD_BUILDS));
  const RecorderConfig config = load_recorder_config(dir / "recorder-version.json");
  // The default build is the first entry of the list.
  EXPECT_EQ(config.default_build().steam_build(), 7);
  EXPECT_EQ(config.default_build().executable_sha256(), "AA");
  // Comparing the whole text pins the member order, which differs from that in the configuration,
  // and shows the build "8" printed as a number.
  EXPECT_EQ(indented_json(version_information(config)),
            "{\n  \"recorderVersion\": \"1.2.3\",\n  \"releaseChannel\": \"beta\",\n"
            "  \"dataSchemaVersion\": 3,\n  \"showdownArchiveSchemaVersion\": 2,\n"
            "  \"updateManifestUrl\": \"https://example.test/m.json\",\n"
            "  \"supportedSteamBuilds\": [\n    7,\n    8\n  ]\n}");
  // An entry without its digests fails only where they are used.
  EXPECT_THROW(config.supported_steam_builds[1].pack_sha256(), Failure);
}

// The configuration and the window's settings are files of the program's own
// kind; what stands under their names instead is refused by name, at once.
TEST(SettingsFiles, WhatIsNotASmallRegularFileIsRefusedNamingIt) {
  ScratchDir dir;
  for (const test::Hostile kind : test::ALL_HOSTILE) {
    // The loader gets the real file name, so a folder per kind keeps the cases apart.
    const auto config =
        dir / (std::string("config-") + std::to_string(static_cast<int>(kind))) / CONFIG_FILE_NAME;
    test::make_hostile(config, kind);
    const std::string reason =
        kind == test::Hostile::sparse_1_gib
            ? " is larger than " + std::to_string(SETTINGS_FILE_LIMIT) + " bytes"
            : " is not a regular file";
    try {
      load_recorder_config(config);
      // ADD_FAILURE lets the loop go on to the remaining kinds, where FAIL would leave the test.
      ADD_FAILURE() << test::hostile_name(kind) << " was read";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), "ValueError: " + config.string() + reason)
          << test::hostile_name(kind);
    }
  }
}

}  // namespace
}  // namespace dl
