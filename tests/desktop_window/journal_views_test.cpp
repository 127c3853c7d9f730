// The latest-Showdown card and the list of local Showdowns, read from the
// journal through short connections only: no journal, the worked example,
// the 20 newest of 25, journals that cannot be read, and a minute of
// refreshes beside a watch worker that writes.
#include <sqlite3.h>
#include <QFrame>
#include <QScrollArea>
#include <QScrollBar>

#include <iomanip>
#include <sstream>

#include "common/digest.h"
#include "desktop_app/window/journal_reads.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

std::string id_ending(int n) {
  std::ostringstream id;
  id << "showdown-6f1c2d3e-4a5b-4c6d-8e7f-" << std::setw(12) << std::setfill('0') << n;
  return id.str();
}

class JournalViewsTest : public WindowTest {
 protected:
  fs::path journal() const { return data / "recorder.sqlite3"; }

  // Adds a Showdown with its status, latest day, last sighting and battle summaries.
  void add_showdown(const std::string& archive_id, const std::string& status, int latest_day,
                    const std::string& last_seen_at, int battles) {
    Database db = connect_database(journal(), journal_meta(options().config));
    const ShowdownRow row =
        ensure_showdown(db, sha256_bytes(archive_id), latest_day, 20251201, std::string(64, 'a'),
                        std::string(64, 'b'), [&] { return archive_id; });
    db.execute("UPDATE showdowns SET status = ?, latest_day = ?, last_seen_at = ? WHERE id = ?",
               {status, static_cast<std::int64_t>(latest_day), last_seen_at, row.id});
    for (int day = 1; day <= battles; ++day) {
      db.execute(
          "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, created_at) "
          "VALUES (?, ?, ?, '{}', ?)",
          {row.id, static_cast<std::int64_t>(day), std::string(64, 'c'), last_seen_at});
    }
    db.commit();
  }

  std::vector<QFrame*> cards() const {
    std::vector<QFrame*> result;
    for (QFrame* card : find<QFrame>("showdown_list")->findChildren<QFrame*>("showdown_card")) {
      result.push_back(card);
    }
    return result;
  }
  std::string card_text(QFrame* card, const char* name) const {
    return card->findChild<QLabel*>(name)->text().toStdString();
  }
};

TEST_F(JournalViewsTest, WithoutAJournalBothShowTheirEmptyTextsAndNothingIsCreated) {
  open();
  EXPECT_EQ(text("latest_title"), "No Showdown captured yet");
  EXPECT_EQ(text("latest_detail"), "The first completed battle will appear here.");
  click("nav_buttons_showdowns");
  EXPECT_EQ(label("showdown_list_empty")->text().toStdString(),
            "No local Showdowns yet. Start recording, then play normally.");
  EXPECT_EQ(tone("showdown_list_empty"), "muted");
  EXPECT_TRUE(cards().empty());
  window->refresh_runtime();
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(JournalViewsTest, TheNewestShowdownFillsTheLatestCardAndItsListCard) {
  add_showdown(id_ending(1), "capturing", 2, "2026-03-01T10:00:00Z", 1);
  add_showdown("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4,
               "2026-03-02T10:00:00Z", 2);
  open();
  EXPECT_EQ(text("latest_title"), "Day 4 \u00b7 2 battles saved");
  EXPECT_EQ(text("latest_detail"), "Complete \u00b7 0123456789ab");

  click("nav_buttons_showdowns");
  const auto shown = cards();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(card_text(shown[0], "showdown_caption"), "DAY 4 \u00b7 COMPLETE");
  EXPECT_EQ(card_text(shown[0], "showdown_name"), "Showdown 0123456789ab");
  EXPECT_EQ(card_text(shown[1], "showdown_caption"), "DAY 2 \u00b7 CAPTURING");
  EXPECT_EQ(card_text(shown[1], "showdown_name"),
            "Showdown " + id_ending(1).substr(id_ending(1).size() - 12));
  EXPECT_EQ(shown[0]->findChild<QPushButton*>("export_archive_button")->text().toStdString(),
            "EXPORT ARCHIVE");

  // One battle gives "1 battles saved", as for any count.
  add_showdown(id_ending(3), "waiting-for-post-battle", 1, "2026-03-03T10:00:00Z", 1);
  window->refresh_runtime();
  EXPECT_EQ(text("latest_title"), "Day 1 \u00b7 1 battles saved");
  EXPECT_EQ(text("latest_detail"),
            "Waiting-For-Post-Battle \u00b7 " + id_ending(3).substr(id_ending(3).size() - 12));
}

TEST_F(JournalViewsTest, TheListShowsThe20MostRecentlySeenOf25AndIsRebuiltOnDemandOnly) {
  for (int n = 1; n <= 25; ++n) {
    // Seen out of insertion order: the list orders by last sighting.
    const int minute = (n * 7) % 25;
    std::ostringstream seen;
    seen << "2026-03-01T10:" << std::setw(2) << std::setfill('0') << minute << ":00Z";
    add_showdown(id_ending(minute), "capturing", n, seen.str(), 0);
  }
  open();
  click("nav_buttons_showdowns");
  auto shown = cards();
  ASSERT_EQ(shown.size(), 20u);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int minute = 24 - static_cast<int>(i);
    EXPECT_EQ(card_text(shown[i], "showdown_name"),
              "Showdown " + id_ending(minute).substr(id_ending(minute).size() - 12));
    EXPECT_EQ(shown[i]->property("archive_showdown_id").toString().toStdString(),
              id_ending(minute));
  }
  // At the minimum size the list scrolls.
  window->resize(920, 620);
  pump(0.2);
  EXPECT_GT(find<QScrollArea>("scroll_showdowns")->verticalScrollBar()->maximum(), 0);

  // The periodic refresh leaves the list alone; REFRESH and showing the view rebuild it.
  add_showdown(id_ending(99), "complete", 9, "2026-03-09T10:00:00Z", 0);
  window->refresh_runtime();
  EXPECT_EQ(card_text(cards()[0], "showdown_name"),
            "Showdown " + id_ending(24).substr(id_ending(24).size() - 12));
  click("refresh_button");
  EXPECT_EQ(card_text(cards()[0], "showdown_caption"), "DAY 9 \u00b7 COMPLETE");
  EXPECT_EQ(cards().size(), 20u);
}

TEST_F(JournalViewsTest, AJournalThatCannotBeReadKeepsTheLatestCardAndTheRefreshCycle) {
  add_showdown("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4,
               "2026-03-02T10:00:00Z", 2);
  WindowOptions fast = options();
  fast.first_refresh_ms = 100;
  fast.refresh_period_ms = 150;
  open(fast);
  EXPECT_EQ(text("latest_title"), "Day 4 \u00b7 2 battles saved");

  // The journal is replaced by something that is no database.
  fs::remove(journal());
  fs::remove(fs::path(journal().string() + "-wal"));
  fs::remove(fs::path(journal().string() + "-shm"));
  dl::test::write_text(journal(), std::string(8192, 'x'));
  const int before = window->periodic_refresh_count();
  ASSERT_TRUE(wait_until([&] { return window->periodic_refresh_count() >= before + 3; }, 10));
  EXPECT_EQ(text("latest_title"), "Day 4 \u00b7 2 battles saved");
  EXPECT_EQ(text("latest_detail"), "Complete \u00b7 0123456789ab");
  EXPECT_FALSE(window->busy());

  // The list stays empty, and the notice line says why.
  click("nav_buttons_showdowns");
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_EQ(notice().rfind("sqlite3.", 0), 0u) << notice();
}

TEST_F(JournalViewsTest, ReadsLeaveNoConnectionOrTransactionOpenBehind) {
  add_showdown("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4,
               "2026-03-02T10:00:00Z", 2);
  // A writer that takes the exclusive lock of the whole file succeeds only
  // when no reader holds a connection or snapshot.
  const auto rows = latest_rows(journal());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(battle_count(journal(), rows.front().id), 2);
  Database writer = open_plain_connection(journal(), 0);
  writer.execute_script("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;");
  EXPECT_EQ(writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)")->integer("busy"), 0);
}

}  // namespace
}  // namespace dl::desktop::test
