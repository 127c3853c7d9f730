/*
 * Runs the recorder's command line as a separate process and compares its exit status, standard
 * output and standard error with what is expected. Status 0 goes with a printed answer, 2 with a
 * usage line for arguments that do not parse, and 1 with a message for a request that parses but
 * cannot be carried out. The tests share no state: those that need files work in a ScratchDir of
 * their own. A test that needs another configuration copies the executable beside it, because the
 * program looks for its configuration next to its real file.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::run_program;
using test::run_worker;
using test::ScratchDir;
namespace fs = std::filesystem;

// The recorder command line's own usage line; the executable's top-level help begins with "usage:
// duskledger-recorder" and would not match.
const std::string USAGE_START = "usage: recorder ";

TEST(RecorderCommandLine, VersionPrintsExactlyTheVersionInformation) {
  ScratchDir cwd;
  const auto result = run_worker({"version"}, {}, cwd.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const Json config = load_json_file(test::bin_dir() / "recorder-version.json");
  JsonArray builds;
  // The configuration holds an object for each build, but the command prints only the bare
  // steamBuild values, in file order.
  for (const Json& entry : config.get("supportedSteamBuilds").as_array())
    builds.push_back(entry.get("steamBuild"));
  const Json expected =
      Json::object({{"recorderVersion", config.get("recorderVersion")},
                    {"releaseChannel", config.get("releaseChannel")},
                    {"dataSchemaVersion", config.get("dataSchemaVersion")},
                    {"showdownArchiveSchemaVersion", config.get("showdownArchiveSchemaVersion")},
                    {"updateManifestUrl", config.get("updateManifestUrl")},
                    {"supportedSteamBuilds", Json(builds)}});
  // Whole texts are compared, so the indentation and the single final newline count as well as the
  // values.
  EXPECT_EQ(result.out, indented_json(expected) + "\n");
  EXPECT_EQ(result.err, "");
  // Nothing is created: no data directory is needed or touched.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(RecorderCommandLine, MalformedCommandLinesExitTwoWithUsage) {
  // From the third case on, each line contains the valid command `version`, so the mistake noted
  // beside it is the only reason to fail.
  const std::vector<std::vector<std::string>> cases = {
      {},                                   // no command
      {"bogus"},                            // unknown command
      {"version", "status"},                // two commands
      {"version", "--no-such-option"},      // unknown option
      {"version", "--data-dir"},            // missing value
      {"version", "--d=x"},                 // ambiguous prefix (--data-dir, --db)
      {"version", "--steam-build", "12a"},  // not an integer
      {"version", "--interval=fast"},       // not a number
      {"version", "--retry-failed=yes"},    // a flag takes no value
      {"version", "--command", "status"},   // the command is positional only
  };
  for (const auto& args : cases) {
    const auto result = run_worker(args);
    EXPECT_EQ(result.exit_status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(result.err.starts_with(USAGE_START)) << result.err;
    EXPECT_NE(result.err.find("recorder: error: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// "--steam" is enough to mean --steam-build. The value "abc" passes because a later "7" replaces
// it before it is converted, and blanks around a number are allowed. Only the exit status is
// checked here.
TEST(RecorderCommandLine, OptionsAnywherePrefixesEqualsAndLastValueWin) {
  // Valid forms all reach `version` and succeed.
  const std::vector<std::vector<std::string>> cases = {
      {"--steam-build", "5", "version"},
      {"version", "--steam=5"},
      {"--interval=1e-3", "version", "--interval", "2"},
      {"version", "--steam-build", "abc", "--steam-build", "7"},
      {"version", "--retry-failed", "--retry-failed"},
      {"version", "--update-timeout", " 3.5 "},
  };
  for (const auto& args : cases) {
    const auto result = run_worker(args);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(args) << result.err;
  }
}

TEST(RecorderCommandLine, HelpPrintsUsageAndOptionsAndExitsZero) {
  for (const char* flag : {"-h", "--help", "--he"}) {
    const auto result = run_worker({flag});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.starts_with(USAGE_START));
    EXPECT_NE(result.out.find("--replay-timeout"), std::string::npos);
  }
}

// These command lines parse, so they end with status 1 and no usage text. The test creates no
// folder g, u or i and no t.json, so the message must come before any of them is needed.
TEST(RecorderCommandLine, ValidationStopsPrintOnlyTheirMessage) {
  ScratchDir dir;
  const std::string data = (dir / "data").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"status"}, "--data-dir is required for this command"},
      {{"observe", "--data-dir", data}, "--userdata-dir is required for observe/watch"},
      {{"watch", "--data-dir", data, "--game-dir", "g"},
       "--userdata-dir is required for observe/watch"},
      {{"watch", "--data-dir", data, "--userdata-dir", "u"},
       "--game-dir is required for observe/watch"},
      {{"finalize", "--data-dir", data, "--terminal-json", "t.json"},
       "--userdata-dir is required for finalize"},
      {{"process", "--data-dir", data, "--isolated-game-dir", "i"},
       "--isolated-game-dir and --native-lib-dir are required for process"},
  };
  for (const auto& c : cases) {
    const auto result = run_worker(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.message;
    // An exact match: neither a usage line nor an exception name may surround the message.
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(RecorderCommandLine, ADataFolderOthersCanWriteToIsRefusedNamingItAndTheRemedy) {
  ScratchDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared / "data");
  // Only the parent is opened to everyone. The data folder keeps its own mode, so the refusal must
  // come from looking further up the path, and the message names the parent.
  fs::permissions(shared, fs::perms::all);
  const std::string data = (shared / "data").string();
  const auto result = run_worker({"status", "--data-dir", data});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.ends_with("RuntimeError: The data folder " + data +
                                   " cannot be used: " + shared.string() +
                                   " is writable by other users. Make " + shared.string() +
                                   " yours and writable by you alone, or choose another data "
                                   "folder.\n"))
      << result.err;
  // The refusal has to come before the database is created.
  EXPECT_FALSE(fs::exists(shared / "data" / "recorder.sqlite3"));
  // A data folder made by the command is its owner's alone.
  const fs::path fresh = dir / "fresh" / "data";
  ASSERT_EQ(run_worker({"status", "--data-dir", fresh.string()}).exit_status, 0);
  // The mask leaves only the read, write and execute bits, so this asks for mode 0700 exactly.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RecorderCommandLine, BadVersionConfigurationEndsEitherModeWithStatusOne) {
  const struct {
    std::string text, message;
  } cases[] = {
      {R"({"configSchemaVersion": 2, "supportedSteamBuilds": [{}]})",
       "RuntimeError: Recorder version configuration is invalid"},
      {R"([])", "RuntimeError: Recorder version configuration is invalid"},
      {R"({"configSchemaVersion": 1, "supportedSteamBuilds": []})",
       "RuntimeError: Recorder version configuration has no supported Steam builds"},
      {"", "JSONDecodeError: "},
      {"missing", "FileNotFoundError: "},
  };
  for (const auto& c : cases) {
    ScratchDir program;
    // A copy, not a link: a link would lead the program back to the configuration beside the built
    // executable.
    std::filesystem::copy_file(test::bin_dir() / "duskledger-recorder",
                               program / "duskledger-recorder");
    // The text "missing" is a marker: no file is written, which gives the FileNotFoundError case.
    if (c.text != "missing") test::write_text(program / "recorder-version.json", c.text);
    // The empty argument list is a plain start without --worker; it must report the same
    // configuration error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--worker", "version"}, std::vector<std::string>{}}) {
      const auto result = run_program(program / "duskledger-recorder", args);
      EXPECT_EQ(result.exit_status, 1) << c.text;
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST(RecorderCommandLine, ConfigurationIsFoundThroughSymbolicLinks) {
  ScratchDir dir;
  // The scratch folder has no recorder-version.json, so the command succeeds only if the link is
  // followed to the real executable's folder.
  std::filesystem::create_symlink(test::bin_dir() / "duskledger-recorder", dir / "linked");
  const auto result = run_program(dir / "linked", {"--worker", "version"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
}  // namespace dl
