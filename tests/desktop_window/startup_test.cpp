// Start-up: the one-time migration before the window shows, its failure and
// a missing display ending the built program with one line and status 1, and
// a window that opens on the data directory of LOCALAPPDATA.
#include <csignal>
#include <thread>

#include "journal/journal.h"
#include "migration/migration.h"
#include "tests/desktop_window/window_fixture.h"
#include "tests/migration/fixtures.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

fs::path program() { return dl::test::bin_dir() / "duskledger-recorder"; }

// Lines of a text, without an empty last one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    result.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

class StartupTest : public WindowTest {
 protected:
  // The environment of a plain start on a desktop without any display.
  std::map<std::string, std::string> headless() const {
    return {{"QT_QPA_PLATFORM", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"LOCALAPPDATA", (scratch / "local").string()},
            {"HOME", home.string()}};
  }
};

TEST_F(StartupTest, APlainStartWithoutADisplayEndsWithOneLineNamingItAndStatus1) {
  const auto result = dl::test::run_program(program(), {}, headless());
  EXPECT_EQ(result.exit_status, 1);
  const auto shown = lines(result.err);
  ASSERT_EQ(shown.size(), 1u) << result.err;
  EXPECT_NE(shown[0].find("DISPLAY"), std::string::npos);
  EXPECT_NE(shown[0].find("WAYLAND_DISPLAY"), std::string::npos);
  EXPECT_EQ(result.out, "");
  // Nothing of the data directory is made before the window could open.
  EXPECT_FALSE(fs::exists(scratch / "local"));
}

TEST_F(StartupTest, ADisplayThatDoesNotAnswerEndsWithOneLineAndStatus1InsteadOfAnAbort) {
  auto env = headless();
  env["DISPLAY"] = ":97";
  env["QT_QPA_PLATFORM"] = "xcb";
  const auto result = dl::test::run_program(program(), {}, env);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const auto shown = lines(result.err);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().rfind("RuntimeError: The window cannot be opened: ", 0), 0u) << result.err;
}

TEST_F(StartupTest, AFailedMigrationEndsStartUpWithItsKindAndMessageAndStatus1) {
  const fs::path data_dir = scratch / "local" / "DuskLedger" / "Recorder";
  dl::test::write_text(data_dir / "recorder.sqlite3", std::string(4096, 'x'));
  auto env = headless();
  env["QT_QPA_PLATFORM"] = "offscreen";
  const auto result = dl::test::run_program(program(), {}, env);
  EXPECT_EQ(result.exit_status, 1);
  const auto shown = lines(result.err);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "sqlite3.DatabaseError: file is not a database: '" +
                              (data_dir / "recorder.sqlite3").string() +
                              "': the file holds something other than a journal: move it aside (a "
                              "new journal is then made in its place) or name another file")
      << result.err;
}

TEST_F(StartupTest, APlainStartOpensTheWindowOnTheDataDirectoryAndIgnoresArguments) {
  auto env = headless();
  env["QT_QPA_PLATFORM"] = "offscreen";
  dl::test::BackgroundProgram window_process(program(), {"--anything", "status"}, env);
  const fs::path data_dir = scratch / "local" / "DuskLedger" / "Recorder";
  for (int i = 0; i < 100 && !fs::exists(data_dir); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::is_directory(data_dir));
  // Still running: the window's event loop, not a command.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  window_process.send_signal(SIGTERM);
  window_process.wait(10);
  EXPECT_EQ(window_process.out(), "");
  EXPECT_FALSE(fs::exists(data_dir / "recorder.sqlite3"));
}

TEST_F(StartupTest, AJournalOfTheEarlierSchemeIsMigratedBeforeTheWindowIsBuilt) {
  dl::test::create_standard_old_journal(data / "recorder.sqlite3", data);
  ASSERT_TRUE(migration::needs_migration(data / "recorder.sqlite3"));
  gate->hold("discover");
  open(options(), false);
  EXPECT_FALSE(migration::needs_migration(data / "recorder.sqlite3"));
  EXPECT_EQ(dl::test::recovery_folders(data).size(), 1u);
  // The migrated Showdowns, under their new identifiers, are what the window lists.
  click("nav_buttons_showdowns");
  EXPECT_EQ(window->findChildren<QWidget*>("showdown_card").size(), 3);
}

TEST_F(StartupTest, AWindowWhoseMigrationFailsIsNeverBuilt) {
  dl::test::write_text(data / "recorder.sqlite3", std::string(4096, 'x'));
  try {
    open(options(), false);
    ADD_FAILURE() << "the window opened";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.text().starts_with("sqlite3.DatabaseError: file is not a database: '" +
                                           (data / "recorder.sqlite3").string() + "': "))
        << failure.text();
  }
}

}  // namespace
}  // namespace dl::desktop::test
