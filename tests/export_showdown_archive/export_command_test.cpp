// The export-showdown-archive command, run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "archive/showdown_archive.h"
#include "archive/showdown_record.h"
#include "common/json.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace archive_test;
using game_sim::ShowdownScript;

// Gives each test a scratch folder and a journal of its own, holding one ended Showdown of two
// days with its days summarized. The tests start the built program with arguments from
// `full_args`, often altered by position, and judge it by exit status, the two output streams and
// the files left on disk.
class ExportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_.play(ShowdownScript{.days = 2, .end_run = true});
    journal_.summarize_all_days();
  }
  test::ProgramResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return test::run_program(test::bin_dir() / "export-showdown-archive", args, {}, cwd);
  }
  // The order is relied on by the tests, which replace values by index: 1 is the database, 3 the
  // data folder, 5 the Showdown id. The output pair stands last so that it can be cut off.
  std::vector<std::string> full_args(const fs::path& output) {
    return {"--database",    journal_.database().string(),
            "--data-dir",    journal_.data_dir().string(),
            "--showdown-id", journal_.id(),
            "--output",      output.string()};
  }
  // Adds a lifecycle event that the privacy scan rejects.
  void add_private_event() {
    journal_.add("note:private", "showdown_state_changed", 1, J(R"({"email":"x@example.org"})"));
  }

  // Must be declared before `journal_`, which is built from its path. Members are destroyed in
  // reverse, so the journal also goes before its folder does.
  test::ScratchDir dir_;
  ArchiveJournal journal_{dir_.path()};
};

TEST_F(ExportCommandTest, WritesTheArchiveSilentlyAsIndentedJson) {
  // Neither "out" nor "nested" exists yet, so the command has to create the folders above its
  // output.
  const fs::path output = dir_ / "out" / "nested" / "archive.duskledger.json";
  const test::ProgramResult result = run(full_args(output));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  const std::string text = test::read_text(output);
  Json written = parse_json(text);
  // Compares the file's exact text: the indentation and the single newline at the end are part of
  // what is promised.
  EXPECT_EQ(text, indented_json(written) + "\n");
  EXPECT_FALSE(fs::exists(output.string() + ".tmp"));
  // Built separately and at a later moment, so `exportedAt` can differ. It is erased from both
  // sides before they are compared.
  Json fresh = build_showdown_archive(journal_.database(), journal_.data_dir(), journal_.id());
  EXPECT_EQ(written.get("kind"), Json("duskledger-showdown-archive"));
  written.erase("exportedAt");
  fresh.erase("exportedAt");
  EXPECT_EQ(indented_json(written), indented_json(fresh));
}

TEST_F(ExportCommandTest,
       RelativePathsAreTakenFromTheWorkingFolderAndFormatShowdownWritesTheRecord) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // These paths lead to the journal only when they are resolved from `work`, which the program is
  // given as its working folder. The bare output name has to land there as well.
  const fs::path data = fs::relative(journal_.data_dir(), work);
  const test::ProgramResult result =
      run({"--format", "showdown", "--database", (data / "recorder.sqlite3").string(), "--data-dir",
           data.string(), "--showdown-id", journal_.id(), "--output", "record.json"},
          work);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const Json written = parse_json(test::read_text(work / "record.json"));
  // Unlike the archive, the record is compared whole, with no member erased first.
  EXPECT_EQ(indented_json(written),
            indented_json(build_showdown(journal_.database(), journal_.data_dir(), journal_.id())));
}

TEST_F(ExportCommandTest, ALinkAnotherUserPlantedInASharedFolderIsNeverWrittenThrough) {
  // A sticky folder everyone may write to; another user guessed the name the
  // temporary used to have and linked it to a file of the player's.
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  // Gives mode 1777, as /tmp usually has: everyone may add files, but the sticky bit keeps users
  // from removing each other's.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path victim = dir_ / "victim.txt";
  test::write_text(victim, "the player's own");
  // Opening this name for writing would follow the link and overwrite victim.txt, which is why the
  // victim's text is read back after the run.
  fs::create_symlink(victim, shared / "archive.json.tmp");
  const test::ProgramResult result = run(full_args(shared / "archive.json"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(test::read_text(victim), "the player's own");
  EXPECT_EQ(parse_json(test::read_text(shared / "archive.json")).get("kind"),
            Json("duskledger-showdown-archive"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename());
  // A directory iterator has no fixed order, so the names are sorted first. The exact list then
  // shows two things: no other temporary was left behind, and the planted link was not removed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"archive.json", "archive.json.tmp"}));

  // A link planted under the output's own name is replaced, not written through.
  fs::create_symlink(victim, shared / "linked.json");
  const test::ProgramResult linked = run(full_args(shared / "linked.json"));
  EXPECT_EQ(linked.exit_status, 0) << linked.err;
  EXPECT_EQ(test::read_text(victim), "the player's own");
  // `is_symlink` looks at the entry itself and not at its target, so this tells a new regular file
  // from a link that was written through.
  EXPECT_FALSE(fs::is_symlink(shared / "linked.json"));
  EXPECT_EQ(parse_json(test::read_text(shared / "linked.json")).get("kind"),
            Json("duskledger-showdown-archive"));
}

TEST_F(ExportCommandTest, FormatShowdownSkipsThePrivacyScanWhileTheArchiveFails) {
  add_private_event();
  const fs::path output = dir_ / "archive.json";
  // Existing text makes an untouched output visible: after the failed export it must still read
  // "previous", neither emptied nor half written.
  test::write_text(output, "previous\n");

  const test::ProgramResult failed = run(full_args(output));
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "ValueError: Archive contains a private field (email)\n");
  EXPECT_EQ(test::read_text(output), "previous\n");

  std::vector<std::string> args = full_args(output);
  // Same journal and same output path, with the private event still in place, so the format alone
  // accounts for the different result.
  args.insert(args.end(), {"--format", "showdown"});
  const test::ProgramResult record = run(args);
  EXPECT_EQ(record.exit_status, 0) << record.err;
  EXPECT_EQ(parse_json(test::read_text(output)).get("showdownId"), Json(journal_.id()));
}

TEST_F(ExportCommandTest, BuildFailuresExitOneWithKindAndMessageAndWriteNothing) {
  const fs::path output = dir_ / "none.json";
  // Holds only the start of the expected error, since the rest can carry paths or SQLite's own
  // wording.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_err_prefix;
  };
  std::vector<std::string> unknown = full_args(output);
  // Replaces the id with a well-formed one that the journal does not contain, so the failure comes
  // from the lookup.
  unknown[5] = "showdown-00000000-0000-4000-8000-000000000000";
  std::vector<std::string> missing_db = full_args(output);
  missing_db[1] = (dir_ / "no" / "recorder.sqlite3").string();
  std::vector<std::string> other_data = full_args(output);
  // The database is still the real one here, so the Showdown is found and it is the missing
  // evidence that fails.
  other_data[3] = (dir_ / "empty-data").string();
  const std::vector<Case> cases = {
      {"unknown Showdown", unknown, "ValueError: Recorder Showdown was not found\n"},
      {"journal missing", missing_db, "sqlite3."},
      {"evidence missing", other_data, "FileNotFoundError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProgramResult result = run(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, c.expected_err_prefix.size()), c.expected_err_prefix)
        << result.err;
    // The cases share one output path, so a file written by one of them would also fail those
    // after it.
    EXPECT_FALSE(fs::exists(output));
  }
  // Opening a journal that is not there must not create its folder either.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(ExportCommandTest, PathsThroughALinkLoopFailWithTheOsErrorAndExitOne) {
  const fs::path loop = dir_ / "loop";
  // The target is relative to the link's own folder, so the link points to itself and resolving
  // any path through it fails.
  fs::create_directory_symlink("loop", loop);
  const test::ProgramResult output_in_loop = run(full_args(loop / "archive.json"));
  EXPECT_EQ(output_in_loop.exit_status, 1);
  // `rfind` with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(output_in_loop.err.rfind("OSError: ", 0), 0u) << output_in_loop.err;
  EXPECT_NE(output_in_loop.err.find("loop"), std::string::npos) << output_in_loop.err;

  std::vector<std::string> database_in_loop = full_args(dir_ / "none.json");
  database_in_loop[1] = (loop / "recorder.sqlite3").string();
  const test::ProgramResult unreadable = run(database_in_loop);
  EXPECT_EQ(unreadable.exit_status, 1);
  // The same loop is reported differently here, because the database path fails in SQLite and not
  // in a file operation of the program.
  EXPECT_EQ(unreadable.err.rfind("sqlite3.", 0), 0u) << unreadable.err;
  EXPECT_FALSE(fs::exists(dir_ / "none.json"));
}

TEST_F(ExportCommandTest, MalformedCommandLinesExitTwoWithUsage) {
  const fs::path output = dir_ / "none.json";
  std::vector<std::string> bad_format = full_args(output);
  bad_format.insert(bad_format.end(), {"--format", "json"});
  std::vector<std::string> without_output = full_args(output);
  // Six entries are three options with their values, so "--output" and its path are dropped.
  without_output.resize(6);
  std::vector<std::string> extra = full_args(output);
  extra.push_back("surplus");
  std::vector<std::string> unknown_option = full_args(output);
  unknown_option.push_back("--verbose");
  for (const auto& [name, args, message] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"format not a choice", bad_format, "argument --format: invalid choice: 'json'"},
           {"output missing", without_output, "the following arguments are required: --output"},
           {"nothing given",
            {},
            "the following arguments are required: --database, --data-dir, --showdown-id, "
            "--output"},
           {"positional argument", extra, "surplus"},
           {"unknown option", unknown_option, "verbose"},
       }) {
    SCOPED_TRACE(name);
    const test::ProgramResult result = run(args);
    EXPECT_EQ(result.exit_status, 2);
    // Usage has to come first in standard error, while the message itself may stand anywhere after
    // it.
    EXPECT_EQ(result.err.rfind("usage: export-showdown-archive", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(output));
  }
  // Unique prefixes and --option=value are accepted.
  std::vector<std::string> prefixed = {"--data-d=" + journal_.data_dir().string(),
                                       "--database",
                                       journal_.database().string(),
                                       "--showdown",
                                       journal_.id(),
                                       "--out",
                                       output.string(),
                                       "--form=archive"};
  // Has to follow the loop, which requires that the output does not exist. "--data-d" is about as
  // short as that option can get: "--data" also begins "--database" and would not be unique.
  const test::ProgramResult ok = run(prefixed);
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(output));
}

}  // namespace
}  // namespace dl
