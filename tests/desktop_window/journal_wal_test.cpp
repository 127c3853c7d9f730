// A minute of the window's refreshes beside a watch worker that records a
// fast-playing game: the window's reads never pin the journal's write-ahead
// log, so checkpoints keep it from growing.
#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "failure/failure.h"
#include "journal/journal.h"
#include "tests/desktop_window/window_fixture.h"
#include "tools/game_sim/game_sim.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Plays one long Showdown into the userdata folder until told to stop.
class BusyGame {
 public:
  explicit BusyGame(const fs::path& userdata) {
    thread_ = std::thread([this, userdata] {
      game_sim::SimOptions options;
      options.userdata_dir = userdata;
      options.seed = 11;
      options.slate_days = 400;
      options.starting_lives = 400;
      options.realistic_size = true;
      game_sim::GameSim sim(options);
      sim.set_step_hook([this](const game_sim::Step& step) {
        if (stop_.load()) throw Stopped{};
        if (step.observable) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        saves_.fetch_add(1);
      });
      game_sim::ShowdownScript script;
      script.days = 400;
      script.shop_actions_per_day = 4;
      try {
        game_sim::play_showdown(sim, script);
      } catch (const Stopped&) {
      }
    });
  }
  ~BusyGame() {
    stop_.store(true);
    thread_.join();
  }
  int saves() const { return saves_.load(); }

 private:
  struct Stopped {};
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::thread thread_;
};

class JournalWalTest : public WindowTest {
 protected:
  fs::path journal() const { return data / "recorder.sqlite3"; }
  fs::path wal() const { return data / "recorder.sqlite3-wal"; }
  // Snapshots stored so far; 0 while the worker is still making the journal
  // (which a look must never create).
  std::int64_t snapshots() const {
    if (!fs::exists(journal())) return 0;
    try {
      OpenOptions read_only;
      read_only.read_only = true;
      Database db = Database::open(journal(), read_only);
      return db.query_one("SELECT COUNT(*) AS n FROM snapshots")->integer("n");
    } catch (const Failure&) {
      return 0;
    }
  }
};

TEST_F(JournalWalTest, AMinuteOfRefreshesBesideAWritingWorkerKeepsTheLogCheckpointed) {
  install_game();
  WindowOptions fast = options();
  fast.first_refresh_ms = 100;
  fast.refresh_period_ms = 250;
  open(fast);
  click("record_button");
  ASSERT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::recording; }, 60));
  click("nav_buttons_showdowns");

  BusyGame game(userdata());
  ASSERT_TRUE(wait_until([&] { return snapshots() > 0; }, 30))
      << dl::test::read_text(data / "logs" / "watcher-error.log")
      << dl::test::read_text(data / "logs" / "watcher.log");
  const std::int64_t snapshots_before = snapshots();
  const std::uintmax_t journal_before = size_or_zero(journal());

  // A minute of the window's own refreshes, with the list read again every 100 ms.
  std::uintmax_t largest_wal = 0;
  std::vector<std::int64_t> written_by_quarter;
  std::int64_t counted = snapshots_before;
  QElapsedTimer timer;
  timer.start();
  for (int quarter = 1; quarter <= 4; ++quarter) {
    while (timer.elapsed() < quarter * 15000) {
      pump(0.1);
      window->refresh_showdowns();
      largest_wal = std::max(largest_wal, size_or_zero(wal()));
    }
    const std::int64_t now = snapshots();
    written_by_quarter.push_back(now - counted);
    counted = now;
  }
  RecordProperty("largest_wal_bytes", static_cast<int>(largest_wal));
  RecordProperty("snapshots_written", static_cast<int>(counted - snapshots_before));
  // The worker wrote all the while, and checkpoints carried it into the journal file.
  for (const std::int64_t written : written_by_quarter) EXPECT_GT(written, 0);
  EXPECT_GT(size_or_zero(journal()), journal_before);
  EXPECT_LT(largest_wal, 1024u * 1024u);

  // The same writing beside one reader that keeps its transaction open: the
  // log can no longer be checkpointed and grows with every write. This is
  // what the window must never do. A slower build (sanitizers) writes less in
  // the same time, so the reader stays until the log has grown far past what
  // the window's minute saw, for at least 15 s and at most 90 s.
  const std::uintmax_t far_past = 4 * std::max<std::uintmax_t>(largest_wal, 16 * 1024);
  std::uintmax_t pinned_wal = 0;
  {
    Database pinning = open_plain_connection(journal());
    pinning.execute_script("BEGIN");
    pinning.query("SELECT COUNT(*) FROM snapshots");
    QElapsedTimer pinned;
    pinned.start();
    while (pinned.elapsed() < 15000 || (pinned_wal <= far_past && pinned.elapsed() < 90000)) {
      pump(0.1);
      pinned_wal = std::max(pinned_wal, size_or_zero(wal()));
    }
  }
  RecordProperty("pinned_wal_bytes", static_cast<int>(pinned_wal));
  EXPECT_GT(pinned_wal, far_past);
  // Once the reader is gone, the next checkpoint empties the log again.
  EXPECT_TRUE(wait_until([&] { return size_or_zero(wal()) < pinned_wal / 4; }, 20));
}

}  // namespace
}  // namespace dl::desktop::test
