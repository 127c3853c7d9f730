// The watch loop keeps reading the saves while its outbox pass runs: the pass
// has a thread of its own. These tests count the loop's passes from inside a
// stand-in outbox pass (no timing): a pass that waits for the loop to go round
// twenty times would wait forever on a loop that runs it in line. And it keeps
// reading them while its own write waits for a journal another program holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "failure/failure.h"
#include "journal/database.h"
#include "recorder/watch.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough that only a loop that stopped going round runs into it.
constexpr std::chrono::seconds GIVE_UP{60};
constexpr int LOOP_PASSES_PER_OUTBOX_PASS = 20;

// What the stand-in outbox pass saw, shared with the loop's pass counter.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int loop_passes = 0;
  struct Call {
    int passes_at_start = 0;
    int passes_at_end = 0;
    Clock::time_point started, ended;
    bool loop_went_round = false;
  };
  std::vector<Call> calls;
  int running = 0;
  int most_running = 0;
};

class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_sim::SimOptions sim_options;
    sim_options.userdata_dir = dir_ / "userdata";
    sim_options.seed = 11;
    sim_ = std::make_unique<game_sim::GameSim>(sim_options);
    sim_->start_showdown();

    options_.observe.userdata_dir = dir_ / "userdata";
    options_.observe.data_dir = dir_ / "data";
    options_.observe.database = dir_ / "data" / "recorder.sqlite3";
    options_.observe.steam_build = 24681357;
    options_.observe.exe_sha256 = std::string(64, 'a');
    options_.observe.pack_sha256 = std::string(64, 'b');
    options_.observe.meta = test::journal_meta();
    options_.interval = 0.01;
    options_.version_information = Json::object();
    options_.start_sync_worker = [](const WatchOptions&) -> platform::ChildProcess {
      ADD_FAILURE() << "no upload is pending in these tests";
      return {};
    };
  }

  // Ends the loop once `calls` outbox passes have ended and their outcome
  // was taken (a few passes later).
  void end_after_calls(std::size_t calls) {
    options_.after_pass = [this, calls] {
      const std::lock_guard lock(probe_.mutex);
      ++probe_.loop_passes;
      probe_.changed.notify_all();
      return probe_.calls.size() < calls || probe_.running > 0 ||
             probe_.loop_passes < probe_.calls.back().passes_at_end + 3;
    };
  }

  // The stand-in pass: waits until the loop went round `passes` times, then
  // returns or fails.
  EnqueueSyncableShowdowns waiting_pass(int passes, bool fail_first) {
    return [this, passes, fail_first](const std::filesystem::path&, const std::filesystem::path&,
                                      std::stop_token stop) -> std::int64_t {
      std::unique_lock lock(probe_.mutex);
      Probe::Call call;
      call.started = Clock::now();
      call.passes_at_start = probe_.loop_passes;
      probe_.most_running = std::max(probe_.most_running, ++probe_.running);
      const bool failing = fail_first && probe_.calls.empty();
      if (!failing) {
        call.loop_went_round = probe_.changed.wait_for(lock, GIVE_UP, [&] {
          return probe_.loop_passes >= call.passes_at_start + passes || stop.stop_requested();
        });
      }
      call.ended = Clock::now();
      call.passes_at_end = probe_.loop_passes;
      probe_.calls.push_back(call);
      --probe_.running;
      if (failing) throw Failure(kind::RuntimeError, "outbox pass failed");
      return 0;
    };
  }

  test::ScratchDir dir_;
  std::unique_ptr<game_sim::GameSim> sim_;
  WatchOptions options_;
  Probe probe_;
};

TEST_F(WatchLoopTest, TheLoopGoesOnReadingTheSavesWhileAnOutboxPassRuns) {
  options_.enqueue_syncable_showdowns = waiting_pass(LOOP_PASSES_PER_OUTBOX_PASS, false);
  end_after_calls(2);
  watch(options_);

  ASSERT_EQ(probe_.calls.size(), 2u);
  for (const Probe::Call& call : probe_.calls) {
    EXPECT_TRUE(call.loop_went_round)
        << "the loop stopped while its outbox pass ran (pass began after loop pass "
        << call.passes_at_start << ")";
  }
  EXPECT_EQ(probe_.most_running, 1) << "two outbox passes at once";
  // The next scan comes 2.0 s after the previous pass returned, not after it began.
  EXPECT_GE(probe_.calls[1].started - probe_.calls[0].ended, std::chrono::seconds(2));
  // The loop's passes were observation passes: the save pair was journaled.
  Database db = open_plain_connection(options_.observe.database);
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM snapshots")->integer("n"), 1);
}

TEST_F(WatchLoopTest, AFailedOutboxPassIsReportedAndTheNextOneStartsAtOnce) {
  options_.enqueue_syncable_showdowns = waiting_pass(1, true);
  end_after_calls(2);
  ::testing::internal::CaptureStderr();
  watch(options_);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(probe_.calls.size(), 2u);
  // The pass that takes the failure leaves the scan time unset, so the next
  // scan starts at once, not 2.0 s after the failed pass returned. (Counting
  // loop passes in between would also count how long the outbox thread,
  // running at a lower priority, takes to hand its failure over.)
  EXPECT_LT(probe_.calls[1].started - probe_.calls[0].ended, std::chrono::seconds(2));
  EXPECT_GT(probe_.calls[1].passes_at_start, probe_.calls[0].passes_at_end)
      << "the next scan started before the loop took the failure";
  EXPECT_NE(errors.find("{\"error\":\"RuntimeError: outbox pass failed\",\"status\":\"error\"}"),
            std::string::npos)
      << errors;
  Database db = open_plain_connection(options_.observe.database);
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM health_events WHERE code = 'capture-failed' "
                         "AND detail = 'RuntimeError: outbox pass failed'")
                ->integer("n"),
            1);
}

TEST_F(WatchLoopTest, SavesWrittenWhileAnotherProgramHoldsTheJournalAreAllRecorded) {
  // The loop reads at 0.1 s; the game saves every second while another
  // program holds the journal's write lock for the time of three saves. The
  // loop's pass that meets the lock waits (the journal's busy timeout is 10 s)
  // and would read nothing meanwhile; each of those saves outlives the
  // interval ten times over.
  options_.interval = 0.1;
  constexpr auto SAVE_LIFE = std::chrono::seconds(1);
  std::atomic<bool> played{false};
  int passes_after = 0;
  options_.after_pass = [&] { return !played.load() || ++passes_after < 5; };

  std::thread game([&] {
    std::this_thread::sleep_for(SAVE_LIFE);  // the loop has seen the first save
    {
      Database holder = open_plain_connection(options_.observe.database);
      holder.execute("BEGIN IMMEDIATE");
      for (int step = 0; step < 3; ++step) {
        sim_->random_shop_action();
        std::this_thread::sleep_for(SAVE_LIFE);
      }
      holder.execute("ROLLBACK");
    }
    sim_->random_shop_action();
    std::this_thread::sleep_for(SAVE_LIFE);
    played = true;
  });
  watch(options_);
  game.join();

  std::set<std::int64_t> written;
  for (const game_sim::Step& step : sim_->steps()) written.insert(step.save_seq);
  ASSERT_EQ(written.size(), 5u);
  Database db = open_plain_connection(options_.observe.database);
  std::vector<std::int64_t> captured;
  for (const Row& row : db.query("SELECT save_seq FROM snapshots ORDER BY id")) {
    captured.push_back(row.integer("save_seq"));
  }
  // Every save, once, in the order the game wrote them.
  EXPECT_EQ(captured, std::vector<std::int64_t>(written.begin(), written.end()));
}

}  // namespace
}  // namespace dl
