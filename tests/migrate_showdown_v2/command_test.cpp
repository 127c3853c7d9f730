// The migration as a user meets it: the standalone command and the recorder
// command line, run as built programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "journal/journal.h"
#include "migration/migration.h"
#include "tests/migration/fixtures.h"
#include "tests/support/test_support.h"

namespace dl::test {
namespace {
namespace fs = std::filesystem;

// Relative paths in args are resolved against cwd, so tests that use them pass the scratch folder.
ProgramResult run_migration(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return run_program(bin_dir() / "migrate-showdown-v2", args, {}, cwd);
}

// Trailing line breaks go first, or a text ending in one would yield an empty last line: "a\nb\n"
// gives "b". A text without an inner break is returned whole, and an empty one stays empty.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const auto cut = trimmed.rfind('\n');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// The same rule as the recorder's command line: the last value of a repeated
// option is the one taken.
TEST(MigrationCommand, ARepeatedOptionTakesItsLastValue) {
  ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  create_standard_old_journal(data / "recorder.sqlite3", data);
  const ProgramResult result =
      run_migration({"--data-dir", "elsewhere", "--data-dir", "data"}, scratch.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(parse_json(result.out).get("database"), Json((data / "recorder.sqlite3").string()));
  // If the first value had been used, the command would have worked on this folder instead.
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
}

TEST(MigrationCommand, MalformedCommandLinesAreUsageErrors) {
  ScratchDir scratch;
  // In order: no arguments, a database without a data directory, an unknown option, an option
  // without its value, a stray word, and a prefix that fits both --data-dir and --database.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--database", "x.sqlite3"},
                                               {"--bogus"},
                                               {"--data-dir"},
                                               {"--data-dir", "d", "stray"},
                                               {"--data", "d"}}) {
    const ProgramResult result = run_migration(args, scratch.path());
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_NE(result.err.find("usage: migrate-showdown-v2"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // The stray-word case names a usable data directory, so this shows the command line is refused
  // before that folder is created.
  EXPECT_FALSE(fs::exists(scratch / "d"));
}

TEST(MigrationCommand, MigratesThenReportsAlreadyCurrent) {
  ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  create_standard_old_journal(data / "recorder.sqlite3", data);
  // The only JSON file in the data directory that carries an old identifier, which is why the
  // report below counts one rewritten file.
  write_json(data / "evidence" / SHORT_ID / "day-1-prebattle.json",
             Json::object({{"showdownId", SHORT_ID}}));

  // Relative paths are taken against the current folder; a unique prefix of
  // an option is accepted ("--data" alone is ambiguous).
  const ProgramResult first = run_migration({"--data-d", "data"}, scratch.path());
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const Json report = parse_json(first.out);
  // Formatting the parsed report again must give the same bytes, so standard output holds the
  // report and nothing else.
  EXPECT_EQ(first.out, indented_json(report) + "\n");
  EXPECT_EQ(report.get("status"), Json("migrated"));
  EXPECT_EQ(report.get("database"), Json((data / "recorder.sqlite3").string()));
  EXPECT_EQ(report.get("showdowns"), Json(3));
  EXPECT_EQ(report.get("rewrittenJsonFiles"), Json(1));
  const fs::path recovery = report.get("recovery").as_string();
  EXPECT_EQ(recovery.parent_path(), data / "recovery");
  // The copy kept in the recovery folder must equal the report that was printed.
  EXPECT_EQ(load_json_file(recovery / "migration-report.json"), report);

  // Uses the "--option=value" form with an absolute path, so no working folder is needed. The
  // first run left the journal current, so this answer has two members and names no recovery
  // folder.
  const ProgramResult second = run_migration({"--data-dir=" + data.string()});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out,
            indented_json(Json::object({{"status", "already-current"},
                                        {"database", (data / "recorder.sqlite3").string()}})) +
                "\n");
}

TEST(MigrationCommand, DatabaseOptionNamesAJournalOutsideTheDataDirectory) {
  ScratchDir scratch;
  create_old_journal(scratch / "elsewhere" / "journal.sqlite3", {{SHORT_ID, DIGEST_1}});
  // The "./" in the middle of the path must be gone from the reported database path, which is
  // compared with the plain absolute form.
  const ProgramResult result = run_migration(
      {"--data-dir", "data", "--database", "elsewhere/./journal.sqlite3"}, scratch.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const Json report = parse_json(result.out);
  EXPECT_EQ(report.get("database"), Json((scratch / "elsewhere" / "journal.sqlite3").string()));
  EXPECT_FALSE(migration::needs_migration(scratch / "elsewhere" / "journal.sqlite3"));
  // The journal is called journal.sqlite3, yet the file in the recovery folder is named
  // recorder.sqlite3 whatever the source was called.
  EXPECT_TRUE(fs::exists(fs::path(report.get("recovery").as_string()) / "recorder.sqlite3"));
}

TEST(MigrationCommand, FailureEndsWithStatusOneAndKindAndMessage) {
  ScratchDir scratch;
  {
    Database db = Database::open(scratch / "recorder.sqlite3");
    // This journal has a showdowns table but no recorder_meta, so the migration fails on a query.
    // The scope closes the connection before the program opens the file.
    db.execute_script("CREATE TABLE showdowns (id INTEGER PRIMARY KEY);");
  }
  const ProgramResult result = run_migration({"--data-dir", scratch.path().string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the last line is compared, so other text may come before it on standard error.
  EXPECT_EQ(last_line(result.err), "sqlite3.OperationalError: no such table: recorder_meta");
}

// Every recorder command that names a data directory migrates it first, before
// its own checks; commands without one never touch it.
TEST(RecorderCommandLine, MigratesBeforeTheCommandsOwnChecks) {
  ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  create_standard_old_journal(data / "recorder.sqlite3", data);

  // The version command is given a data directory here and must still leave the old journal as it
  // is, without a recovery folder.
  const ProgramResult version = run_worker({"version", "--data-dir", data.string()});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_TRUE(migration::needs_migration(data / "recorder.sqlite3"));
  EXPECT_FALSE(fs::exists(data / "recovery"));

  // The missing --userdata-dir makes the command fail, but only after the migration: the journal
  // is current afterwards and one recovery folder exists.
  const ProgramResult observe = run_worker({"observe", "--data-dir", data.string()});
  EXPECT_EQ(observe.exit_status, 1);
  EXPECT_EQ(last_line(observe.err), "--userdata-dir is required for observe/watch");
  EXPECT_FALSE(migration::needs_migration(data / "recorder.sqlite3"));
  EXPECT_EQ(recovery_folders(data).size(), 1u);
  // The migrated journal must also be accepted by the ordinary open with current meta values, not
  // just by needs_migration.
  EXPECT_NO_THROW(connect_database(data / "recorder.sqlite3", dl::test::journal_meta()).close());
}

TEST(RecorderCommandLine, FailedMigrationStopsTheCommand) {
  ScratchDir scratch;
  {
    Database db = Database::open(scratch / "recorder.sqlite3");
    db.execute_script("CREATE TABLE showdowns (id INTEGER PRIMARY KEY);");
  }
  // --userdata-dir is missing here too. If the command went on after the failed migration, the
  // last line would name that option instead of the SQLite error.
  const ProgramResult result = run_worker({"observe", "--data-dir", scratch.path().string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(last_line(result.err), "sqlite3.OperationalError: no such table: recorder_meta");
}

}  // namespace
}  // namespace dl::test
