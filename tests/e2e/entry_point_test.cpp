// The executable's own options: `--help` and `--version` answer on standard
// output and exit 0 on a system without any display, where a plain start
// would end with status 1 because the window cannot open.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

using test::ScratchDir;

fs::path program() { return test::bin_dir() / "duskledger-recorder"; }

// No display of any kind, and a home and data folders of the test's own, so
// that a start that reached the window would fail (and could touch nothing).
std::map<std::string, std::string> no_display(const ScratchDir& home) {
  return {{"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"QT_QPA_PLATFORM", ""},
          {"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"LOCALAPPDATA", (home / "local").string()}};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(EntryPoint, HelpPrintsTheUsageOfBothModesAndExitsZeroWithoutADisplay) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--help", "--worker", "status"}};
  for (const auto& args : cases) {
    ScratchDir home;
    const auto result = test::run_program(program(), args, no_display(home), home.path());
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(args) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(first_line(result.out), "usage: duskledger-recorder [-h] [--version]");
    EXPECT_NE(result.out.find("   or: duskledger-recorder --worker COMMAND [options]"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  --version "), std::string::npos) << result.out;
    // The worker's options follow, from the recorder command line itself.
    EXPECT_NE(result.out.find("\nusage: recorder [-h] [options] {observe,"), std::string::npos)
        << result.out;
    for (const char* option : {"--data-dir", "--replay-timeout", "--sync-timeout", "--limit"}) {
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
    // Nothing was started or created: no data folder, nothing in the working folder.
    EXPECT_TRUE(fs::is_empty(home.path())) << testing::PrintToString(args);
  }
}

TEST(EntryPoint, VersionPrintsTheConfiguredVersionAndChannelAndExitsZeroWithoutADisplay) {
  ScratchDir home;
  const auto result = test::run_program(program(), {"--version"}, no_display(home), home.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const RecorderConfig& config = test::shipped_config();
  EXPECT_EQ(result.out, "duskledger-recorder (DuskLedger Recorder) " + config.recorder_version +
                            "\nrelease channel " + config.release_channel + "\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(EntryPoint, OnlyAFirstArgumentAsksAndTheWorkersOwnHelpIsUnchanged) {
  ScratchDir home;
  // Later in the line, --help is one of the arguments a plain start ignores:
  // the window is tried, and without a display it ends with status 1.
  const auto plain = test::run_program(program(), {"status", "--help"}, no_display(home));
  EXPECT_EQ(plain.exit_status, 1) << plain.out;
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("DISPLAY"), std::string::npos) << plain.err;
  // After --worker, the recorder command line answers: its own help, and
  // --version is no option of it (its command is `version`).
  const auto worker_help = test::run_worker({"--help"}, no_display(home));
  EXPECT_EQ(worker_help.exit_status, 0) << worker_help.err;
  EXPECT_TRUE(worker_help.out.starts_with("usage: recorder ")) << worker_help.out;
  const auto worker_version = test::run_worker({"--version"}, no_display(home));
  EXPECT_EQ(worker_version.exit_status, 2) << worker_version.out;
  EXPECT_TRUE(worker_version.err.starts_with("usage: recorder ")) << worker_version.err;
}

}  // namespace
}  // namespace dl
