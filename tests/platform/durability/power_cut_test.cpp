// Power cuts in the strict POSIX model (tools/power_cut): what the doubles
// keep and drop, and that the system's own writes survive a cut right after
// they returned: a file written into folders made for it, a journal made
// afresh, a commit; and that a commit cut at any of its steps leaves a
// journal that opens and holds the transaction whole or not at all.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "tools/power_cut/power_cut.h"

namespace dl {
namespace {

namespace fs = std::filesystem;
using power_cut::PowerCutFileSystem;
using power_cut::PowerCutVfs;
using power_cut::PowerSwitch;

bool is_journal_file(const fs::path& path) {
  return path.filename().string().starts_with("recorder.sqlite3");
}

// One data folder behind both doubles.
class PowerCut : public ::testing::Test {
 protected:
  PowerCut() {
    fs::create_directories(data());
    files_ = std::make_unique<PowerCutFileSystem>(data(), power_, is_journal_file);
    files_->on_folder_flushed = [this](const fs::path& folder) { vfs_.folder_flushed(folder); };
    use_ = std::make_unique<platform::ScopedFileSystem>(*files_);
  }
  fs::path data() const { return scratch_.path() / "data"; }
  void cut() {
    vfs_.apply_power_cut(7);
    files_->apply_power_cut(7);
    power_.restore();
  }
  platform::FileSystem& files() { return *files_; }

  test::ScratchDir scratch_;
  PowerSwitch power_;
  PowerCutVfs vfs_{power_};
  std::unique_ptr<PowerCutFileSystem> files_;
  std::unique_ptr<platform::ScopedFileSystem> use_;
};

void write_plain(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// What the model keeps of a file written through the seam, step by step.
TEST_F(PowerCut, TheDoubleKeepsOnlyFlushedDataInFlushedFolders) {
  struct Case {
    const char* name;
    std::function<void(platform::FileSystem&, const fs::path&)> write;
    bool file_stays;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"nothing flushed", [](platform::FileSystem&, const fs::path& f) { write_plain(f, "new"); },
       false, false},
      {"data flushed, folder not",
       [](platform::FileSystem& fs_, const fs::path& f) {
         write_plain(f, "new");
         fs_.flush_file_at(f);
       },
       false, false},
      {"folder flushed, data not",
       [](platform::FileSystem& fs_, const fs::path& f) {
         write_plain(f, "new");
         fs_.flush_folder(f.parent_path());
       },
       true, false},
      {"data and folder flushed",
       [](platform::FileSystem& fs_, const fs::path& f) {
         write_plain(f, "new");
         fs_.flush_file_at(f);
         fs_.flush_folder(f.parent_path());
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = data() / (std::string(c.name) + ".txt");
    c.write(files(), file);
    cut();
    EXPECT_EQ(fs::exists(file), c.file_stays);
    if (c.file_stays) {
      const std::string text = test::read_text(file);
      EXPECT_EQ(text == "new", c.whole) << text.size();
      if (!c.whole) EXPECT_TRUE(text.empty() || text == std::string(3, '\0'));
    }
  }
}

TEST_F(PowerCut, ARenameIsUndoneUntilItsFolderIsFlushed) {
  const fs::path target = data() / "target.json";
  platform::write_file_durably(target, "old");
  write_plain(data() / "target.json.next", "new");
  files().flush_file_at(data() / "target.json.next");
  files().rename(data() / "target.json.next", target);
  cut();
  EXPECT_EQ(test::read_text(target), "old");

  write_plain(data() / "target.json.next", "new");
  files().flush_file_at(data() / "target.json.next");
  platform::replace_file_durably(data() / "target.json.next", target);
  cut();
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_FALSE(fs::exists(data() / "target.json.next"));
}

// A folder made without flushing its parent takes its flushed files with it:
// the loss of evidence/<id>/ that the durable folder chain prevents.
TEST_F(PowerCut, AFileInANewFolderSurvivesOnlyWhenTheFolderChainWasFlushed) {
  const fs::path unflushed = data() / "evidence" / "a" / "day-1-prebattle.json";
  files().create_folder(data() / "evidence");
  files().create_folder(unflushed.parent_path());
  write_plain(unflushed, "{}");
  files().flush_file_at(unflushed);
  files().flush_folder(unflushed.parent_path());
  cut();
  EXPECT_FALSE(fs::exists(unflushed));

  const fs::path written = data() / "evidence" / "b" / "day-1-prebattle.json";
  platform::write_file_durably(written, "{}\n");
  cut();
  ASSERT_TRUE(fs::exists(written));
  EXPECT_EQ(test::read_text(written), "{}\n");
}

// The replay recaps: written by another program, made durable by the worker.
TEST_F(PowerCut, FilesAnotherProgramWroteSurviveOnceFlushedByPath) {
  platform::create_folders_durably(data() / "replays" / "x" / "day-1");
  const fs::path recap = data() / "replays" / "x" / "day-1" / "showdown-1.json";
  write_plain(recap, "{\"a\": 1}");
  files().flush_file_at(recap);
  files().flush_folder(recap.parent_path());
  cut();
  EXPECT_EQ(test::read_text(recap), "{\"a\": 1}");
}

TEST_F(PowerCut, AJournalMadeAfreshKeepsWhatWasCommittedInIt) {
  {
    Database db = connect_database(data() / "recorder.sqlite3", test::journal_meta());
    db.execute(
        "INSERT INTO health_events (recorded_at, severity, code, detail) "
        "VALUES ('t', 'info', 'capture-ok', 'kept')");
    db.commit();
  }
  cut();
  Database db = connect_database(data() / "recorder.sqlite3", test::journal_meta());
  EXPECT_EQ(
      db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE detail = 'kept'")->integer("n"),
      1);
}

// A transaction of two rows, cut at each of its writes and syncs in turn:
// the journal opens, passes its integrity check, and holds both rows or none.
TEST_F(PowerCut, ACommitCutAtAnyStepIsWholeOrAbsent) {
  const fs::path journal = data() / "recorder.sqlite3";
  connect_database(journal, test::journal_meta()).close();
  const auto insert_pair = [&](int round) {
    Database db = connect_database(journal, test::journal_meta());
    for (const char* detail : {"first", "second"}) {
      db.execute(
          "INSERT INTO health_events (recorded_at, severity, code, detail) "
          "VALUES (?, 'info', 'capture-ok', ?)",
          {std::to_string(round), std::string(detail)});
    }
    db.commit();
  };
  // How many operations one whole round takes.
  const std::uint64_t before = power_.operations();
  insert_pair(0);
  const std::uint64_t steps = power_.operations() - before;
  ASSERT_GT(steps, 2u);
  int whole = 0;
  for (std::uint64_t at = 1; at <= steps; ++at) {
    SCOPED_TRACE("cut at operation " + std::to_string(at));
    power_.cut_after(at);
    const int round = static_cast<int>(at);
    try {
      insert_pair(round);
    } catch (const Failure&) {
    }
    cut();
    Database db = connect_database(journal, test::journal_meta());
    EXPECT_EQ(db.query_one("PRAGMA integrity_check")->text("integrity_check"), "ok");
    const std::int64_t rows =
        db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE recorded_at = ?",
                     {std::to_string(round)})
            ->integer("n");
    EXPECT_TRUE(rows == 0 || rows == 2) << rows;
    whole += rows == 2 ? 1 : 0;
    // What was committed before is never lost.
    EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE recorded_at = '0'")
                  ->integer("n"),
              2);
  }
  // A cut after the commit's sync keeps it; one before loses it.
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, static_cast<int>(steps));
}

}  // namespace
}  // namespace dl
