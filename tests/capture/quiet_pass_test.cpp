// A quiet pass, as the watch loop runs it four times a second, leaves the
// journal as it found it apart from the observed Showdown's last_seen_at (and,
// between runs, apart from the closed Showdown's last_seen_at or nothing at
// all), rewrites no evidence file, and commits at most once.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::RunOutcome;

const StableReadWait NO_WAIT = [](std::chrono::duration<double>) {};

// Commits of every connection this process opens while a counter lives.
std::atomic<int> g_commits{0};
int count_commit(void*) {
  ++g_commits;
  return 0;
}
int install_counter(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, count_commit, nullptr);
  return SQLITE_OK;
}
struct ProcessCommitCounter {
  ProcessCommitCounter() {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(install_counter));
  }
  ~ProcessCommitCounter() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(install_counter));
  }
};

// Disk flushes of the whole process (SQLite's and the recorder's own), counted
// by the definitions at the end of this file.
std::atomic<int> g_flushes{0};

// The whole journal as text: its schema, then every row of every table in
// row order with typed values, except the Showdowns' last_seen_at, which is
// returned apart.
struct JournalImage {
  std::string text;
  std::map<std::int64_t, std::string> last_seen_at;
};

JournalImage journal_image(const fs::path& database) {
  Database db = open_plain_connection(database);
  JournalImage image;
  std::vector<std::string> tables;
  for (const Row& row : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    image.text += row.text("type") + " " + row.text("name") + " " +
                  row.optional_text("sql").value_or("") + "\n";
    if (row.text("type") == "table") tables.push_back(row.text("name"));
  }
  for (const std::string& table : tables) {
    for (const Row& row :
         db.query("SELECT rowid AS row_number, * FROM \"" + table + "\" ORDER BY rowid")) {
      image.text += table;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (table == "showdowns" && row.columns()[i] == "last_seen_at") {
          image.last_seen_at[row.integer("id")] = row.text("last_seen_at");
          continue;
        }
        const SqlValue& value = row.at(i);
        image.text += "|" + row.columns()[i] + "=";
        if (auto* text = std::get_if<std::string>(&value)) image.text += "text:" + *text;
        if (auto* integer = std::get_if<std::int64_t>(&value))
          image.text += "int:" + std::to_string(*integer);
        if (auto* real = std::get_if<double>(&value)) image.text += "real:" + std::to_string(*real);
        if (std::holds_alternative<std::nullptr_t>(value)) image.text += "null";
      }
      image.text += "\n";
    }
  }
  return image;
}

// Every file of the data folder but the journal's own, with its bytes and its
// modification time: a rewrite with equal bytes shows too.
std::map<std::string, std::pair<std::string, fs::file_time_type>> data_files(
    const fs::path& data_dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename().string().rfind("recorder.sqlite3", 0) == 0) continue;
    files[entry.path().string()] = {read_file_bytes(entry.path()), entry.last_write_time()};
  }
  return files;
}

// How the pass gets its journal: opened for the pass (the `observe` command),
// or kept with the last save pair from pass to pass (the watch loop).
enum class Connection { OpenedPerPass, KeptByTheLoop };

class QuietPassTest : public ::testing::TestWithParam<Connection> {
 protected:
  void SetUp() override {
    args_.meta = test::journal_meta();
    args_.userdata_dir = dir_ / "userdata";
    args_.data_dir = dir_ / "data";
    args_.database = dir_ / "data" / "recorder.sqlite3";
    args_.steam_build = 20251201;
    args_.exe_sha256 = std::string(64, 'e');
    args_.pack_sha256 = std::string(64, 'p');
    sim_ = std::make_unique<GameSim>(
        game_sim::SimOptions{.userdata_dir = args_.userdata_dir, .seed = 5, .slate_days = 4});
    kept_ = std::make_unique<KeptJournal>(args_.database, args_.meta);
  }

  bool kept() const { return GetParam() == Connection::KeptByTheLoop; }

  Json pass() {
    return kept() ? observe(args_, NO_WAIT, kept_.get(), &memo_) : observe(args_, NO_WAIT);
  }

  Json terminal_pass() {
    const TerminalArgs terminal{args_.userdata_dir, args_.data_dir, args_.database, args_.meta};
    return kept() ? observe_terminal(terminal, kept_.get()) : observe_terminal(terminal);
  }

  // Runs `quiet` after `first` and checks that it changed nothing but the
  // last_seen_at of `refreshed` (none: nothing at all), with `commits` commits.
  void expect_quiet(const std::function<Json()>& quiet, std::optional<std::int64_t> refreshed,
                    int commits, const std::string& label) {
    const JournalImage before = journal_image(args_.database);
    const auto files = data_files(args_.data_dir);
    g_commits = 0;
    quiet();
    EXPECT_EQ(g_commits.load(), commits) << label;
    const JournalImage after = journal_image(args_.database);
    EXPECT_EQ(after.text, before.text) << label;
    EXPECT_TRUE(data_files(args_.data_dir) == files) << label << ": an evidence file was rewritten";
    for (const auto& [id, seen] : before.last_seen_at) {
      if (refreshed && id == *refreshed) {
        EXPECT_GT(after.last_seen_at.at(id), seen) << label;
      } else {
        EXPECT_EQ(after.last_seen_at.at(id), seen) << label;
      }
    }
  }

  std::int64_t showdown_id(const Json& result) {
    Database db = open_plain_connection(args_.database);
    return db
        .query_one("SELECT id FROM showdowns WHERE archive_showdown_id = ?",
                   {result.get("showdownId").as_string()})
        ->integer("id");
  }

  test::ScratchDir dir_;
  ObserveArgs args_;
  std::unique_ptr<GameSim> sim_;
  std::unique_ptr<KeptJournal> kept_;
  ObservationMemo memo_;
  ProcessCommitCounter counter_;
};

TEST_P(QuietPassTest, AnUnchangedPairChangesOnlyLastSeenAtWithOneCommit) {
  // Once at each stage, in a journal that also holds an older Showdown.
  GameSim older({.userdata_dir = args_.userdata_dir, .account = "player-0", .seed = 9});
  older.start_showdown();
  observe(args_, NO_WAIT);
  older.end_run(RunOutcome::Lost);

  sim_->start_showdown();
  const std::vector<std::pair<std::string, std::function<void()>>> moments = {
      {"initializing", [] {}},
      {"pre-battle",
       [&] {
         sim_->begin_day();
         sim_->pre_battle();
       }},
      {"post-battle", [&] { sim_->post_battle(BattleResult::Victory); }},
      {"active",
       [&] {
         sim_->begin_day();
         sim_->shop_reroll();
       }},
  };
  for (const auto& [label, moment] : moments) {
    moment();
    const Json first = pass();
    ASSERT_TRUE(first.get("snapshotInserted").as_bool()) << label;
    Json second;
    expect_quiet([&] { return second = pass(); }, showdown_id(first), 1, label);
    EXPECT_FALSE(second.get("snapshotInserted").as_bool()) << label;
    EXPECT_EQ(second.get("snapshotSha256"), first.get("snapshotSha256")) << label;
  }
}

TEST_P(QuietPassTest, BetweenRunsOnlyTheClosedShowdownsLastSeenAtMoves) {
  sim_->start_showdown();
  pass();
  sim_->begin_day();
  pass();
  sim_->pre_battle();
  const std::int64_t id = showdown_id(pass());
  sim_->end_run(RunOutcome::Won);

  const Json closing = terminal_pass();
  ASSERT_TRUE(closing.get("terminalEventInserted").as_bool());
  // Closing again is required to move last_seen_at, and does nothing else.
  for (int repeat = 0; repeat < 2; ++repeat) {
    Json again;
    expect_quiet([&] { return again = terminal_pass(); }, id, 1, "closing again");
    EXPECT_FALSE(again.get("terminalEventInserted").as_bool());
    EXPECT_EQ(again.get("captureCompleteness"), closing.get("captureCompleteness"));
  }
  if (kept()) {
    // The unsynced refresh leaves the connection at its usual sync level.
    EXPECT_EQ(kept_->connection().query_one("PRAGMA synchronous")->integer("synchronous"), 2);
  }
}

TEST_P(QuietPassTest, BetweenRunsATerminalJournalOfAnotherRunChangesNothing) {
  sim_->start_showdown();
  pass();
  // The save pair is gone, and the terminal journal names only a run never captured.
  fs::remove(sim_->save_path());
  fs::remove(sim_->backup_path());
  Json records = Json::array();
  records.push_back(Json::object({{"run_id", "never-captured"}, {"day", 3}}));
  atomic_write_json(sim_->journal_path(), Json::object({{"records", std::move(records)}}));

  terminal_pass();
  for (int repeat = 0; repeat < 2; ++repeat) {
    Json idle;
    expect_quiet([&] { return idle = terminal_pass(); }, std::nullopt, 0, "unmatched");
    EXPECT_EQ(idle.get("reason").as_string(), "terminal-record-does-not-match-a-captured-showdown");
  }
}

// The watch loop's memo: a save whose settled file version is the one read
// last time is not read again, and a pass that writes only the sighting again
// does not wait for the disk. Anything else is read and flushed as before.
TEST_P(QuietPassTest, TheLoopSkipsReadingAnUnchangedSaveAndFlushingTheSightingAlone) {
  if (!kept()) GTEST_SKIP() << "only the watch loop keeps a memo";
  args_.save_settle_time = std::chrono::milliseconds(0);
  int reads = 0;
  const StableReadWait counting = [&](std::chrono::duration<double>) { ++reads; };
  const auto loop_pass = [&] { return observe(args_, counting, kept_.get(), &memo_); };
  sim_->start_showdown();
  sim_->begin_day();
  sim_->pre_battle();
  const Json first = loop_pass();
  ASSERT_TRUE(first.get("snapshotInserted").as_bool());
  EXPECT_EQ(reads, 2) << "each save of the pair is read stably once";
  const std::int64_t id = showdown_id(first);

  // The second pass learns that these bytes write only the sighting (and
  // flushes it); from the third on the sighting is not flushed.
  reads = 0;
  g_flushes = 0;
  loop_pass();
  EXPECT_EQ(reads, 0) << "a settled save of the same version was read again";
  EXPECT_GT(g_flushes.load(), 0);
  for (int repeat = 0; repeat < 2; ++repeat) {
    g_flushes = 0;
    Json quiet;
    expect_quiet([&] { return quiet = loop_pass(); }, id, 1, "unsynced sighting");
    EXPECT_EQ(g_flushes.load(), 0) << "the sighting alone was flushed";
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(quiet.get("snapshotSha256"), first.get("snapshotSha256"));
    EXPECT_EQ(quiet.get("replayStatus"), first.get("replayStatus"));
    EXPECT_EQ(kept_->connection().query_one("PRAGMA synchronous")->integer("synchronous"), 2);
  }

  // The same bytes written again, with the old modification time put back:
  // the change time still tells, and the save is read again.
  const fs::file_time_type written = fs::last_write_time(sim_->save_path());
  test::write_text(sim_->save_path(), read_file_bytes(sim_->save_path()));
  fs::last_write_time(sim_->save_path(), written);
  reads = 0;
  expect_quiet(loop_pass, id, 1, "rewritten with equal bytes");
  EXPECT_EQ(reads, 1);

  // Another process removes a row the pass derives: the unsynced attempt
  // finds more to write than the sighting, and the pass writes it again with
  // a flushed commit.
  {
    Database other = open_plain_connection(args_.database);
    ASSERT_EQ(other.execute("DELETE FROM events WHERE event_key = ?",
                            {first.get("showdownId").as_string() + ":showdown_started"}),
              1);
    other.commit();
  }
  g_flushes = 0;
  loop_pass();
  EXPECT_GT(g_flushes.load(), 0) << "the restored event was committed unsynced";
  Database check = open_plain_connection(args_.database);
  EXPECT_EQ(check
                .query_one("SELECT COUNT(*) AS n FROM events WHERE event_key = ?",
                           {first.get("showdownId").as_string() + ":showdown_started"})
                ->integer("n"),
            1);
  EXPECT_EQ(kept_->connection().query_one("PRAGMA synchronous")->integer("synchronous"), 2);
}

INSTANTIATE_TEST_SUITE_P(Connections, QuietPassTest,
                         ::testing::Values(Connection::OpenedPerPass, Connection::KeptByTheLoop),
                         [](const auto& info) {
                           return info.param == Connection::KeptByTheLoop ? "KeptByTheLoop"
                                                                          : "OpenedPerPass";
                         });

}  // namespace
}  // namespace dl

// The C library's flushes, counted and passed on.
namespace {
template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  ++dl::g_flushes;
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  ++dl::g_flushes;
  return real(fd);
}
