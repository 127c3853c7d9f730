// A migration stopped anywhere (an exception, a kill, a power cut) is
// finished by the next start: the journal, the evidence and replay folders and
// the export files end as after a migration that ran in one go, and the
// report says when a later start finished it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "failure/failure.h"
#include "migration/migration.h"
#include "platform/file_system.h"
#include "tests/migration/fixtures.h"
#include "tests/support/test_support.h"
#include "tools/power_cut/power_cut.h"

namespace dl::test {
namespace {

namespace fs = std::filesystem;
using migration::MigrationSeams;

// Every step a migration names, in order; a stop after the last three
// happens once the journal has committed.
const std::vector<std::string> STEPS = {
    "journal-copied",    "renamed",           "identifiers-replaced", "sync-reset",
    "journal-committed", "content-rewritten", "folders-renamed",      "exports-consolidated",
    "report-written"};

bool after_commit(const std::string& step) {
  return step == "journal-committed" || step == "content-rewritten" || step == "folders-renamed" ||
         step == "exports-consolidated";
}

// An old data folder with an evidence folder, a replay folder and a legacy
// archive under a name that the export pass moves.
void make_old_data_dir(const fs::path& data) {
  create_standard_old_journal(data / "recorder.sqlite3", data);
  write_json(data / "evidence" / SHORT_ID / "day-1-prebattle.json",
             Json::object({{"showdownId", SHORT_ID}, {"day", 1}}));
  write_json(data / "replays" / UPPER_ID / "day-1" / "showdown-1.json",
             Json::object({{"publicShowdownId", UPPER_ID}, {"winner", "player"}}));
  write_json(data / "exports" / "old-name.json",
             Json::object({{"kind", "duskledger-showdown-archive"},
                           {"archiveSchemaVersion", 1},
                           {"showdown", Json::object({{"showdownId", SHORT_ID}})}}));
}

// Identifiers and stamps that repeat from run to run, so that two data
// folders migrated apart can be compared.
MigrationSeams repeatable_seams() {
  MigrationSeams seams;
  auto counter = std::make_shared<int>(0);
  seams.new_id = [counter] {
    char text[64];
    std::snprintf(text, sizeof text, "showdown-00000000-0000-4000-8000-%012d", ++*counter);
    return std::string(text);
  };
  seams.stamp = [] { return std::string("20260101T000000Z"); };
  return seams;
}

// The data folder's state that the migration is for: every file outside the
// recovery folders, and the journal's content, the folder's own path taken out.
struct Outcome {
  std::map<std::string, std::string> files;
  std::string journal;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  for (const auto& [path, bytes] : outcome.files)
    *out << "\n  " << path << " (" << bytes.size() << " bytes)";
  *out << "\n  journal of " << outcome.journal.size() << " characters";
}

Outcome outcome_of(const fs::path& data) {
  Outcome outcome;
  for (auto& [path, bytes] : snapshot_files(data)) {
    // Recovery folders differ by stamp and by what a start finished; locks
    // hold nothing.
    if (path.rfind("recovery/", 0) == 0 || path.rfind("recorder.sqlite3", 0) == 0 ||
        path.rfind("locks/", 0) == 0) {
      continue;
    }
    outcome.files[path] = bytes;
  }
  std::string dump = dump_journal(data / "recorder.sqlite3");
  const std::string folder = data.string();
  for (auto at = dump.find(folder); at != std::string::npos; at = dump.find(folder, at)) {
    dump.replace(at, folder.size(), "<data>");
  }
  outcome.journal = dump;
  return outcome;
}

// The report of the one finished migration of a data folder; no note of a
// pending one is left.
Json finished_report(const fs::path& data) {
  Json report;
  int reports = 0;
  for (const fs::path& folder : recovery_folders(data)) {
    EXPECT_FALSE(fs::exists(folder / "migration-pending.json")) << folder;
    if (fs::exists(folder / "migration-report.json")) {
      report = load_json_file(folder / "migration-report.json");
      ++reports;
      // The backup it stands on is whole: every file its manifest lists.
      const Json manifest = load_json_file(folder / "backup-manifest.json");
      EXPECT_GE(manifest.get("files").as_array().size(), 4u);
      for (const Json& entry : manifest.get("files").as_array()) {
        const fs::path file = folder / entry.get("path").as_string();
        EXPECT_TRUE(fs::exists(file)) << file;
        if (fs::exists(file)) EXPECT_EQ(Json(sha256_file(file)), entry.get("sha256")) << file;
      }
    }
  }
  EXPECT_EQ(reports, 1);
  return report;
}

class InterruptedMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    make_old_data_dir(reference_.path() / "data");
    migration::migrate(reference_.path() / "data", reference_.path() / "data" / "recorder.sqlite3",
                       repeatable_seams());
    expected_ = outcome_of(reference_.path() / "data");
    make_old_data_dir(data());
  }
  fs::path data() const { return scratch_.path() / "data"; }
  fs::path journal() const { return data() / "recorder.sqlite3"; }

  ScratchDir reference_;
  ScratchDir scratch_;
  Outcome expected_;
};

TEST_F(InterruptedMigration, TheReferenceMovedFoldersAndExports) {
  // The comparison below means something only if the migration had work in
  // every part: a renamed evidence folder, a replay folder, a moved export.
  const std::string first = "showdown-00000000-0000-4000-8000-000000000001";
  const std::string second = "showdown-00000000-0000-4000-8000-000000000002";
  EXPECT_TRUE(expected_.files.contains("evidence/" + first + "/day-1-prebattle.json"));
  EXPECT_TRUE(expected_.files.contains("replays/" + second + "/day-1/showdown-1.json"));
  EXPECT_TRUE(expected_.files.contains("exports/" + first + ".duskledger.json"));
  EXPECT_FALSE(expected_.files.contains("exports/old-name.json"));
}

TEST_F(InterruptedMigration, AFailureAtEveryStepIsFinishedByTheNextStart) {
  for (const std::string& step : STEPS) {
    SCOPED_TRACE(step);
    fs::remove_all(data());
    make_old_data_dir(data());
    MigrationSeams seams = repeatable_seams();
    seams.after_step = [&step](std::string_view reached) {
      if (reached == step) throw Failure(kind::OSError, "stopped at " + step);
    };
    EXPECT_EQ(failure_of([&] { migration::migrate(data(), journal(), seams); }),
              "OSError: stopped at " + step);

    const Json next = migration::migrate(data(), journal(), repeatable_seams());
    EXPECT_EQ(next.get("status"), Json(step == "report-written" ? "already-current" : "migrated"));
    EXPECT_EQ(outcome_of(data()), expected_);
    const Json report = finished_report(data());
    EXPECT_EQ(report.get("status"), Json("migrated"));
    EXPECT_EQ(report.get("showdowns"), Json(3));
    // A start that finished another's migration says so; one that ran it
    // afresh (the journal step had not committed) writes the plain report.
    EXPECT_EQ(report.find("resumedAt") != nullptr, after_commit(step)) << indented_json(report);
    EXPECT_EQ(migration::migrate(data(), journal()).get("status"), Json("already-current"));
  }
}

// A real kill: the migrating process ends at the step without unwinding.
TEST_F(InterruptedMigration, AKillAtEveryStepIsFinishedByTheNextStart) {
  for (const std::string& step : STEPS) {
    SCOPED_TRACE(step);
    fs::remove_all(data());
    make_old_data_dir(data());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      MigrationSeams seams = repeatable_seams();
      seams.after_step = [&step](std::string_view reached) {
        if (reached == step) ::raise(SIGKILL);
      };
      migration::migrate(data(), journal(), seams);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    migration::migrate(data(), journal(), repeatable_seams());
    EXPECT_EQ(outcome_of(data()), expected_);
    EXPECT_EQ(finished_report(data()).find("resumedAt") != nullptr, after_commit(step));
  }
}

bool is_journal_file(const fs::path& path) {
  return path.filename().string().starts_with("recorder.sqlite3");
}

// Power cuts in the strict POSIX model: one at every operation of the
// migration (every write, flush, rename and removal of files and journal
// pages), the disk then left as such a cut leaves it, and the next start.
TEST_F(InterruptedMigration, APowerCutAtEveryOperationIsFinishedByTheNextStart) {
  std::uint64_t operations = 0;
  {
    power_cut::PowerSwitch power;
    power_cut::PowerCutVfs vfs(power);
    power_cut::PowerCutFileSystem files(data(), power, is_journal_file);
    const platform::ScopedFileSystem use(files);
    migration::migrate(data(), journal(), repeatable_seams());
    operations = power.operations();
  }
  std::cout << "[          ] " << operations << " operations, each cut once\n";
  ASSERT_GT(operations, 20u);
  EXPECT_EQ(outcome_of(data()), expected_);
  int resumed = 0;
  for (std::uint64_t at = 1; at <= operations; ++at) {
    SCOPED_TRACE("power cut at operation " + std::to_string(at) + " of " +
                 std::to_string(operations));
    fs::remove_all(data());
    make_old_data_dir(data());
    power_cut::PowerSwitch power;
    power_cut::PowerCutVfs vfs(power);
    power_cut::PowerCutFileSystem files(data(), power, is_journal_file);
    files.on_folder_flushed = [&vfs](const fs::path& folder) { vfs.folder_flushed(folder); };
    const platform::ScopedFileSystem use(files);
    power.cut_after(at);
    failure_of([&] { migration::migrate(data(), journal(), repeatable_seams()); });
    vfs.apply_power_cut(at);
    files.apply_power_cut(at);
    power.restore();

    const std::string next =
        failure_of([&] { migration::migrate(data(), journal(), repeatable_seams()); });
    ASSERT_EQ(next, "no failure");
    EXPECT_EQ(outcome_of(data()), expected_);
    resumed += finished_report(data()).find("resumedAt") != nullptr ? 1 : 0;
  }
  // Cuts fell on both sides of the journal commit.
  EXPECT_GT(resumed, 0);
  EXPECT_LT(resumed, static_cast<int>(operations));
}

}  // namespace
}  // namespace dl::test
