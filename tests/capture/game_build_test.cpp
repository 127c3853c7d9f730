// Supported game builds and the check of the installed game's files.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/game_build.h"
#include "common/digest.h"
#include "recorder/config.h"
#include "tests/capture/capture_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace capture_test;

// SHA-256 of "abc" and of "pack".
const std::string ABC_SHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The fixtures write "abc" as the executable and "pack" as the pack file, so these two digests are
// the ones a check of those files must arrive at.
const std::string PACK_SHA = sha256_bytes("pack");

// Splices builds into the file as raw JSON text, so it has to be a valid JSON value, here an array
// of build entries. The result goes through load_recorder_config, so the tests look up entries as
// the real loader delivers them.
RecorderConfig config_with_builds(const test::ScratchDir& dir, const std::string& builds) {
  test::write_text(dir / "recorder-version.json", R"({
    "configSchemaVersion": 1, "dataSchemaVersion": 3, "recorderVersion": "0.1.0-alpha.4",
    "releaseChannel": "alpha", "showdownArchiveSchemaVersion": 2,
    "updateManifestUrl": "https://updates.example/manifest.json",
    "supportedSteamBuilds": )" + builds + "}");
  return load_recorder_config(dir / "recorder-version.json");
}

TEST(SupportedBuild, MatchesNumberAndBothDigestsIgnoringCase) {
  test::ScratchDir dir;
  const std::string upper_abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // One entry for build 100 and two for build 200. The last two carry the same digests and differ
  // in letter case and note, so the note tells which of them was returned.
  RecorderConfig config = config_with_builds(
      dir, R"([
    {"steamBuild": 100, "executableSha256": ")" +
               std::string(64, '1') + R"(", "packSha256": ")" + std::string(64, '2') + R"("},
    {"steamBuild": 200, "executableSha256": ")" +
               upper_abc + R"(", "packSha256": ")" + PACK_SHA + R"(", "note": "kept"},
    {"steamBuild": 200, "executableSha256": ")" +
               ABC_SHA + R"(", "packSha256": ")" + PACK_SHA + R"(", "note": "second"}
  ])");
  // The lookup passes lowercase while the first entry for 200 holds capitals. A lookup that minded
  // case would skip it and return the one noted "second".
  auto found = supported_build(config.supported_steam_builds, 200, ABC_SHA, PACK_SHA);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->entry.get("note").as_string(), "kept");  // the first match, unchanged

  struct Miss {
    std::int64_t build;
    std::string exe;
    std::string pack;
  };
  // Each row spoils one part of a match: the number, the executable, then the pack. The spoiled
  // digests belong to build 100, and the last row asks for 100 with the digests of 200, so parts
  // of different entries must not be combined into a match.
  for (const Miss& miss : std::vector<Miss>{{201, ABC_SHA, PACK_SHA},
                                            {200, std::string(64, '1'), PACK_SHA},
                                            {200, ABC_SHA, std::string(64, '2')},
                                            {100, ABC_SHA, PACK_SHA}}) {
    EXPECT_FALSE(
        supported_build(config.supported_steam_builds, miss.build, miss.exe, miss.pack).has_value())
        << miss.build;
  }
  // Build 100 is found with its own digests, which shows that the last miss came from the digests
  // and not from an entry that can't be reached.
  EXPECT_TRUE(supported_build(config.supported_steam_builds, 100, std::string(64, '1'),
                              std::string(64, '2'))
                  .has_value());
  EXPECT_EQ(unsupported_build_message(201, config.recorder_version),
            "Steam build 201 is not supported by DuskLedger Recorder 0.1.0-alpha.4");
}

class GameFolder : public ::testing::Test {
 protected:
  // A hasher that records which files it was asked for.
  FileHasher recording() {
    // The lambda holds this, so it must not outlive the fixture. It keeps only the file name,
    // which leaves the scratch path out of the expected lists, and returns the real digest so the
    // check proceeds as usual.
    return [this](const fs::path& path) {
      hashed_.push_back(path.filename().string());
      return sha256_file(path);
    };
  }
  test::ScratchDir dir_;
  // Names in the order of hashing, added up over all calls in one test. A test that checks calls
  // separately has to clear it in between.
  std::vector<std::string> hashed_;
};

TEST_F(GameFolder, MissingFilesFailBeforeAnythingIsHashed) {
  const std::string missing = "FileNotFoundError: The original game EXE/PCK were not found";
  EXPECT_EQ(failure_of([&] { validate_game_build(dir_.path(), ABC_SHA, PACK_SHA, recording()); }),
            missing);
  // The executable alone, even with the right content, gives the same message as an empty folder.
  test::write_text(dir_ / "quorvel_showdown.exe", "abc");
  EXPECT_EQ(failure_of([&] { validate_game_build(dir_.path(), ABC_SHA, PACK_SHA, recording()); }),
            missing);
  fs::create_directory(dir_ / "quorvel_showdown.pck");  // a folder is not the pack
  EXPECT_EQ(failure_of([&] { validate_game_build(dir_.path(), ABC_SHA, PACK_SHA, recording()); }),
            missing);
  // The list was never cleared, so this covers all three calls above.
  EXPECT_TRUE(hashed_.empty());
}

TEST_F(GameFolder, TheExecutableIsCheckedFirstAndThePackOnlyWhenItMatched) {
  test::write_text(dir_ / "quorvel_showdown.exe", "abc");
  test::write_text(dir_ / "quorvel_showdown.pck", "pack");

  // The executable can't hash to 64 times 'e', so the check stops there and the pack is not read,
  // although its digest would match.
  EXPECT_EQ(failure_of([&] {
              validate_game_build(dir_.path(), std::string(64, 'e'), PACK_SHA, recording());
            }),
            "RuntimeError: Unsupported or changed game executable");
  EXPECT_EQ(hashed_, std::vector<std::string>{"quorvel_showdown.exe"});

  // Without this the next list would still begin with the name left by the first call.
  hashed_.clear();
  EXPECT_EQ(failure_of([&] {
              validate_game_build(dir_.path(), ABC_SHA, std::string(64, 'f'), recording());
            }),
            "RuntimeError: Unsupported or changed game pack");
  EXPECT_EQ(hashed_, (std::vector<std::string>{"quorvel_showdown.exe", "quorvel_showdown.pck"}));

  // Expected digests in capitals match; the default hasher reads the real files.
  std::string upper_abc = ABC_SHA;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (char& c : upper_abc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure_of([&] { validate_game_build(dir_.path(), upper_abc, PACK_SHA); }),
            "no failure");
}

}  // namespace
}  // namespace dl
