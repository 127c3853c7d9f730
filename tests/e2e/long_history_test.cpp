// A player with a long history turns private sync on: the watch worker's
// first outbox pass then builds and queues every archive, which takes a long
// time. A Showdown played meanwhile must still be recorded whole, also while
// another program keeps the disk busy (each synced commit of the worker then
// waits for the disk, often longer than a save lives).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "tests/support/test_support.h"
#include "tools/history/recorded_history.h"

namespace dl {
namespace {

constexpr int HISTORY = 2000;

std::int64_t count(Database& db, const std::string& sql, const std::vector<SqlValue>& params = {}) {
  return db.query_one(sql, params)->integer("n");
}

// Writes a file over and over, each time 1 GiB flushed to the disk, until stopped.
void keep_the_disk_busy(const std::filesystem::path& file, const std::stop_token& stop) {
  const std::string block(std::size_t{1} << 20, 'x');
  while (!stop.stop_requested()) {
    std::FILE* out = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 1024 && !stop.stop_requested(); ++i) {
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), out), block.size());
    }
    std::fflush(out);
    ::fdatasync(::fileno(out));
    std::fclose(out);
  }
  std::filesystem::remove(file);
}

class LongHistoryTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Disk, LongHistoryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BusyDisk" : "QuietDisk";
                         });

TEST_P(LongHistoryTest, AShowdownPlayedWhileTwoThousandAreQueuedForTheFirstTimeIsRecordedWhole) {
  // Minutes of work that needs the machine to itself (a save every half
  // second must be seen): scripts/test-long.sh runs it, the suite skips it.
  if (std::getenv("DL_LONG_TESTS") == nullptr) {
    GTEST_SKIP() << "a long test: run scripts/test-long.sh (DL_LONG_TESTS=1)";
  }
  test::ScratchDir dir;
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path userdata = dir / "userdata";
  const std::filesystem::path game = dir / "game";
  test::write_stand_in_game(game);
  history::add_history(data, HISTORY, history::RECORDED_DAYS, history::EvidenceCopies::hard_linked);
  {
    Database db = connect_database(data / "recorder.sqlite3", test::journal_meta());
    set_private_sync_enabled(db, true);
  }

  // The default interval, as the window starts the worker.
  test::BackgroundProgram watch(
      test::bin_dir() / "duskledger-recorder",
      test::worker_args({"watch", "--userdata-dir", userdata.string(), "--data-dir", data.string(),
                         "--game-dir", game.string()}));
  ASSERT_TRUE(watch.wait_for_out([](const std::string& out) {
    return out.find("\"status\":\"watching\"") != std::string::npos;
  })) << watch.err();

  std::jthread busy_disk;
  if (GetParam()) {
    busy_disk = std::jthread([file = dir / "busy-disk"](const std::stop_token& stop) {
      keep_the_disk_busy(file, stop);
    });
  }
  // Four days, a save every half second, and the end of the run.
  const test::ProgramResult played = test::run_program(
      test::bin_dir() / "game_sim", {"play", "--userdata-dir", userdata.string(), "--days", "4",
                                     "--step-seconds", "0.5", "--seed", "21", "--end-run"});
  if (busy_disk.joinable()) {
    busy_disk.request_stop();
    busy_disk.join();
  }
  ASSERT_EQ(played.exit_status, 0) << played.err;
  // The saves the game let be seen, by sequence number. The last step line,
  // "run-ended", is the saves' removal, not a save.
  std::set<std::int64_t> observable_saves;
  std::istringstream lines(played.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const Json step = parse_json(line);
    if (step.get("observable") == Json(true) && step.get("step") != Json("run-ended")) {
      observable_saves.insert(step.get("saveSeq").as_int64());
    }
  }
  ASSERT_FALSE(observable_saves.empty()) << played.out;
  {
    // The premise: the first pass was still at work while the game played.
    Database db = open_plain_connection(data / "recorder.sqlite3");
    ASSERT_LT(count(db, "SELECT COUNT(*) AS n FROM upload_outbox"), HISTORY)
        << "the first outbox pass ended before the game did; this test shows nothing then";
  }

  ASSERT_TRUE(watch.wait_for_out(
      [](const std::string& out) {
        return out.find("\"terminalEventInserted\":true") != std::string::npos;
      },
      60))
      << watch.out() << watch.err();
  watch.send_signal(SIGINT);
  watch.wait(60);

  Database db = open_plain_connection(data / "recorder.sqlite3");
  const Row played_showdown =
      *db.query_one("SELECT id, latest_day, status FROM showdowns ORDER BY id DESC LIMIT 1");
  const std::int64_t id = played_showdown.integer("id");
  ASSERT_EQ(id, HISTORY + 1);
  EXPECT_EQ(played_showdown.integer("latest_day"), 4);
  EXPECT_EQ(played_showdown.text("status"), "complete");
  // Every save the game let be seen became a snapshot. (A pass that read a
  // save beside a backup the game had just rewritten may add a second snapshot
  // of the same sequence number: the count of snapshots is no measure.)
  std::set<std::int64_t> captured;
  for (const Row& row :
       db.query("SELECT DISTINCT save_seq FROM snapshots WHERE showdown_id = ?", {id})) {
    captured.insert(row.integer("save_seq"));
  }
  std::vector<std::int64_t> missed;
  std::set_difference(observable_saves.begin(), observable_saves.end(), captured.begin(),
                      captured.end(), std::back_inserter(missed));
  std::string missed_text;
  for (const std::int64_t seq : missed) missed_text += " " + std::to_string(seq);
  EXPECT_TRUE(missed.empty()) << "saves never captured (sequence numbers):" << missed_text;
  const Json ended =
      parse_json(db.query_one("SELECT payload_json FROM events WHERE showdown_id = ? AND "
                              "event_type = 'showdown_ended'",
                              {id})
                     ->text("payload_json"));
  EXPECT_EQ(ended.get("missingPreBattleDays"), Json(JsonArray{}));
  EXPECT_EQ(ended.get("missingResultDays"), Json(JsonArray{}));
}

}  // namespace
}  // namespace dl
