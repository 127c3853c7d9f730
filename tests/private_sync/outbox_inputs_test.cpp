// The outbox pass rebuilds only Showdowns whose inputs changed. These tests
// hold it to the full rebuild: on random histories of journal and file
// changes, every pass queues exactly what a pass that rebuilds everything
// queues from the same journal and files; and they check each kind of input
// on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/journal.h"
#include "private_sync/archive_inputs.h"
#include "private_sync/outbox.h"
#include "tests/private_sync/sync_fixtures.h"
#include "tools/game_sim/game_sim.h"

namespace fs = std::filesystem;

namespace dl::private_sync {
namespace {

constexpr std::chrono::milliseconds SETTLE{30};

OutboxPassOptions incremental() {
  OutboxPassOptions options;
  options.file_settle_time = SETTLE;
  return options;
}

OutboxPassOptions full_rebuild() {
  OutboxPassOptions options;
  options.full_rebuild = true;
  return options;
}

// Lets file changes settle past the pass's trust limit.
void settle() { std::this_thread::sleep_for(SETTLE + std::chrono::milliseconds(15)); }

// What a pass leaves that must not depend on how it decided: the queue and
// the sync state, without times (payloads by the fingerprint of their archive).
std::vector<std::string> queue_summary(const fs::path& database) {
  std::vector<std::string> lines;
  Database db = open_plain_connection(database);
  for (const Row& row : db.query("SELECT showdown_id, revision, status, cloud_showdown_id, "
                                 "payload_json, archive_sha256 FROM upload_outbox ORDER BY id")) {
    const Json payload = parse_json(row.text("payload_json"));
    EXPECT_EQ(row.text("archive_sha256"), sha256_bytes(row.text("payload_json")));
    lines.push_back("outbox " + std::to_string(row.integer("showdown_id")) + " r" +
                    std::to_string(row.integer("revision")) + " " + row.text("status") + " " +
                    row.text("cloud_showdown_id") + " " + archive_fingerprint(payload));
  }
  for (const Row& row : db.query("SELECT showdown_id, revision, content_sha256, remote_deleted "
                                 "FROM showdown_sync_state ORDER BY showdown_id")) {
    lines.push_back("state " + std::to_string(row.integer("showdown_id")) + " r" +
                    std::to_string(row.integer("revision")) + " " +
                    row.optional_text("content_sha256").value_or("null") + " " +
                    std::to_string(row.integer("remote_deleted")));
  }
  return lines;
}

// Rewrites a file in place (same inode) with one digit of a "level" changed,
// so that its size stays, then puts its old modification time back.
void edit_in_place_keeping_size_and_time(const fs::path& file) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = test::read_text(file);
  const std::size_t at = text.find("\"level\": ");
  ASSERT_NE(at, std::string::npos) << file;
  char& digit = text[at + 9];
  digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

class OutboxInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_.play(game_sim::ShowdownScript{.days = 3, .end_run = true});
    journal_.summarize_all_days();
    Database db = connect_database(database(), test::journal_meta());
    set_private_sync_enabled(db, true);
  }
  const fs::path& data_dir() const { return journal_.data_dir(); }
  const fs::path& database() const { return journal_.database(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    Database db = open_plain_connection(database());
    for (const Row& row : db.query("SELECT archive_showdown_id FROM showdowns ORDER BY id")) {
      out.push_back(row.text("archive_showdown_id"));
    }
    return out;
  }
  fs::path evidence(const std::string& id, int day) {
    return data_dir() / "evidence" / id / ("day-" + std::to_string(day) + "-prebattle.json");
  }
  OutboxPassStats pass(const OutboxPassOptions& options = incremental()) {
    OutboxPassStats stats;
    enqueue_syncable_showdowns(database(), data_dir(), options, &stats);
    return stats;
  }

  void check_random_history(std::uint64_t seed, std::optional<std::size_t> sweep_size);

  test::ScratchDir dir_;
  archive_test::ArchiveJournal journal_{dir_.path()};
};

TEST_F(OutboxInputsTest, UnchangedShowdownsAreNotBuiltAndTakeNoWriteLock) {
  const std::string first = ids().front();
  for (int i = 0; i < 3; ++i) sync_test::clone_showdown(database(), data_dir(), first);
  settle();
  OutboxPassStats stats = pass();
  EXPECT_EQ(stats.built, 4);
  EXPECT_EQ(stats.queued, 4);
  stats = pass();
  EXPECT_EQ(stats.built, 0);
  EXPECT_EQ(stats.reused, 4);
  EXPECT_EQ(stats.write_transactions, 0);
  // Rows the archive does not read change nothing.
  journal_.sql(
      "INSERT INTO health_events (recorded_at, severity, code, detail) "
      "VALUES ('2026-01-01T00:00:00Z', 'info', 'x', 'y')");
  journal_.sql("UPDATE replay_jobs SET updated_at = 'later'");
  // Nor does a Showdown seen again: every observation pass moves its time and
  // sets its latest day, the terminal pass its status, to what they were.
  journal_.sql("UPDATE showdowns SET last_seen_at = '2027-01-01T00:00:00Z'");
  journal_.sql("UPDATE showdowns SET latest_day = MAX(latest_day, 1), status = status");
  stats = pass();
  EXPECT_EQ(stats.built, 0);
  EXPECT_EQ(stats.write_transactions, 0);
  // One changed Showdown is built and written alone.
  journal_.sql(
      "UPDATE events SET payload_json = '{\"changed\":true}' WHERE id = "
      "(SELECT MAX(id) FROM events WHERE showdown_id = 2)");
  stats = pass();
  EXPECT_EQ(stats.built, 1);
  EXPECT_EQ(stats.queued, 1);
  EXPECT_EQ(stats.write_transactions, 1);
}

TEST_F(OutboxInputsTest, WithASweepAnUnchangedPassReadsOnlyItsSliceAndUploadsCauseNoBuild) {
  const std::string first = ids().front();
  for (int i = 0; i < 3; ++i) sync_test::clone_showdown(database(), data_dir(), first);
  settle();
  FileSweep sweep;
  sweep.showdowns_per_pass = 1;
  OutboxPassOptions options = incremental();
  options.file_sweep = &sweep;
  OutboxPassStats stats = pass(options);
  EXPECT_EQ(stats.queued, 4);
  for (int round = 0; round < 5; ++round) {
    stats = pass(options);
    EXPECT_EQ(stats.showdowns, 1) << "round " << round;
    EXPECT_EQ(stats.built, 0) << "round " << round;
    EXPECT_EQ(stats.write_transactions, 0) << "round " << round;
  }
  // What the sync worker writes after an upload or a failed attempt changes
  // no archive: nothing is read beyond the slice.
  journal_.sql(
      "UPDATE showdown_sync_state SET last_uploaded_revision = revision, "
      "last_uploaded_at = '2026-03-01T00:00:00Z', last_error = 'RuntimeError: x'");
  stats = pass(options);
  EXPECT_EQ(stats.showdowns, 1);
  EXPECT_EQ(stats.built, 0);
  // A remote deletion is looked at once, then no more.
  journal_.sql("UPDATE showdown_sync_state SET remote_deleted = 1 WHERE showdown_id = 3");
  stats = pass(options);
  EXPECT_EQ(stats.showdowns, 2);
  EXPECT_EQ(stats.built, 0);
  stats = pass(options);
  EXPECT_EQ(stats.showdowns, 1);
  // A queued revision is not built again by the next pass (its own sync state
  // write is not taken for a change).
  journal_.sql(
      "UPDATE events SET payload_json = '{\"changed\":true}' WHERE id = "
      "(SELECT MAX(id) FROM events WHERE showdown_id = 2)");
  stats = pass(options);
  EXPECT_EQ(stats.built, 1);
  EXPECT_EQ(stats.queued, 1);
  stats = pass(options);
  EXPECT_EQ(stats.showdowns, 1);
  EXPECT_EQ(stats.built, 0);
}

TEST_F(OutboxInputsTest, ASameSizeEditInPlaceWithItsOldTimeIsStillSeen) {
  const std::string id = ids().front();
  settle();
  ASSERT_EQ(pass().queued, 1);
  edit_in_place_keeping_size_and_time(evidence(id, 2));
  settle();
  const OutboxPassStats stats = pass();
  EXPECT_EQ(stats.built, 1);
  EXPECT_EQ(stats.queued, 1);
}

TEST_F(OutboxInputsTest, FreshlyWrittenFilesAreNotTrustedUntilTheySettle) {
  const std::string id = ids().front();
  OutboxPassOptions options;  // the default settle time of 2 s
  EXPECT_EQ(pass(options).queued, 1);
  // The files were written moments ago: their Showdown is built again.
  EXPECT_EQ(pass(options).built, 1);
  EXPECT_EQ(pass(options).queued, 0);
}

TEST_F(OutboxInputsTest, RecorderVersionSchemaSettingsAndStateResetsCauseRebuilds) {
  const std::string first = ids().front();
  sync_test::clone_showdown(database(), data_dir(), first);
  settle();
  ASSERT_EQ(pass().queued, 2);

  Database db = open_plain_connection(database(), 10000);
  db.execute("UPDATE recorder_meta SET value = '9.9.9-test' WHERE key = 'recorder_version'");
  db.commit();
  OutboxPassStats stats = pass();
  EXPECT_EQ(stats.built, 2);
  EXPECT_EQ(stats.queued, 2);  // recorderVersion is part of every archive

  db.execute("UPDATE recorder_meta SET value = '99' WHERE key = 'showdown_archive_schema_version'");
  db.commit();
  stats = pass();
  EXPECT_EQ(stats.built, 2);
  EXPECT_EQ(stats.queued, 0);

  // The migration's reset of the sync state: everything is queued again from revision 1.
  db.execute("DELETE FROM upload_outbox");
  db.execute("UPDATE showdown_sync_state SET revision = 0, content_sha256 = NULL");
  db.commit();
  stats = pass();
  EXPECT_EQ(stats.queued, 2);
  EXPECT_EQ(sync_test::table_rows(database(), "SELECT revision FROM upload_outbox"),
            (std::vector<std::string>{"revision=1|", "revision=1|"}));
}

// The time zone the archives' local times follow is given by the shell; a
// different one (the player moved, or changed the system's zone) rebuilds all.
TEST_F(OutboxInputsTest, AnotherTimeZoneRebuildsEveryShowdown) {
  sync_test::clone_showdown(database(), data_dir(), ids().front());
  settle();
  OutboxPassOptions options = incremental();
  options.time_zone = "Europe/Berlin";
  ASSERT_EQ(pass(options).queued, 2);
  EXPECT_EQ(pass(options).built, 0);
  options.time_zone = "America/Chicago";
  EXPECT_EQ(pass(options).built, 2);
  options.time_zone = std::nullopt;
  EXPECT_EQ(pass(options).built, 2);
  EXPECT_EQ(pass(options).built, 0);
}

TEST_F(OutboxInputsTest, AMissingTriggerIsMadeAgainAndEveryShowdownRebuilt) {
  settle();
  ASSERT_EQ(pass().queued, 1);
  Database db = open_plain_connection(database(), 10000);
  db.execute_script("DROP TRIGGER outbox_inputs_events_update");
  // A change that nothing counted.
  db.execute(
      "UPDATE events SET payload_json = '{\"uncounted\":1}' WHERE id = "
      "(SELECT MAX(id) FROM events)");
  db.commit();
  const OutboxPassStats stats = pass();
  EXPECT_EQ(stats.built, 1);
  EXPECT_EQ(stats.queued, 1);
  EXPECT_TRUE(
      db.query_one("SELECT name FROM sqlite_master WHERE name = 'outbox_inputs_events_update'"));
}

TEST_F(OutboxInputsTest, TheEarlierTriggerThatCountedEverySightingIsReplaced) {
  settle();
  ASSERT_EQ(pass().queued, 1);
  // A journal as earlier versions left it: the Showdowns' trigger fired on
  // every update, the time of the last sighting included.
  Database db = open_plain_connection(database(), 10000);
  db.execute_script(
      "DROP TRIGGER outbox_inputs_showdowns_columns; "
      "CREATE TRIGGER outbox_inputs_showdowns_update AFTER UPDATE ON showdowns BEGIN "
      "INSERT INTO outbox_archive_inputs (showdown_id, changes) VALUES (NEW.id, 1) "
      "ON CONFLICT (showdown_id) DO UPDATE SET changes = changes + 1; END;");
  db.commit();
  // Every Showdown is built once again, as after any repair of the tracking.
  EXPECT_EQ(pass().built, 1);
  EXPECT_FALSE(
      db.query_one("SELECT name FROM sqlite_master WHERE name = 'outbox_inputs_showdowns_update'"));
  journal_.sql("UPDATE showdowns SET last_seen_at = '2027-01-01T00:00:00Z'");
  EXPECT_EQ(pass().built, 0);
}

// Random histories: every step changes the journal or the files at random,
// then the same state is passed over twice, incrementally (here) and by a full
// rebuild (on a copy), and both must leave the same queue.
//
// Without a sweep the incremental pass looks at every Showdown's files, and
// every pass must match. With a sweep of one Showdown per pass (the watch
// loop's form, narrowed), the pass reads only the Showdowns the journal names
// as changed and the next one in turn: after a step that changed only the
// journal, its first pass must match; after an edit of evidence files from
// outside, the passes that bring the sweep round every Showdown must.
void OutboxInputsTest::check_random_history(std::uint64_t seed,
                                            std::optional<std::size_t> sweep_size) {
  game_sim::Rng rng(seed);
  const std::string first = ids().front();
  for (int i = 0; i < 4; ++i) sync_test::clone_showdown(database(), data_dir(), first);
  const std::string version = open_plain_connection(database())
                                  .query_one(
                                      "SELECT value FROM recorder_meta WHERE key = "
                                      "'recorder_version'")
                                  ->text("value");
  std::map<std::string, std::string> removed_summaries;  // "<showdown>:<day>" -> payload

  auto random_showdown = [&] {
    const std::vector<std::string> all = ids();
    return all[rng.below(all.size())];
  };
  auto random_day = [&] { return static_cast<int>(1 + rng.below(3)); };
  auto sql = [&](const std::string& statement, const std::vector<SqlValue>& params = {}) {
    Database db = open_plain_connection(database(), 10000);
    db.execute(statement, params);
    db.commit();
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"new event",
       [&] {
         const std::string id = random_showdown();
         sql("INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, "
             "confidence, observed_at, payload_json) SELECT id, archive_showdown_id || ':note:' || "
             "?, "
             "'player_note', 1, 'observed', 'high', '2026-02-01T00:00:00Z', '{}' FROM showdowns "
             "WHERE archive_showdown_id = ?",
             {std::to_string(rng.next()), id});
       }},
      {"event payload updated",
       [&] {
         sql("UPDATE events SET payload_json = ? WHERE id = (SELECT id FROM events ORDER BY "
             "random() LIMIT 1)",
             {compact_json(Json::object({{"n", Json(static_cast<long long>(rng.below(1000)))}}))});
       }},
      {"event deleted",
       [&] {
         sql("DELETE FROM events WHERE id = (SELECT id FROM events WHERE event_type != "
             "'round_result' ORDER BY random() LIMIT 1)");
       }},
      {"summary replaced",
       [&] {
         sql("UPDATE battle_summaries SET payload_json = json_set(payload_json, '$.durationMs', ?) "
             "WHERE id = (SELECT id FROM battle_summaries ORDER BY random() LIMIT 1)",
             {static_cast<std::int64_t>(rng.below(100000))});
       }},
      {"summary removed or restored",
       [&] {
         const std::string id = random_showdown();
         const int day = random_day();
         const std::string key = id + ":" + std::to_string(day);
         if (auto found = removed_summaries.find(key); found != removed_summaries.end()) {
           sql("INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
               "created_at) SELECT id, ?, 'restored', ?, '2026-02-02T00:00:00Z' FROM showdowns "
               "WHERE archive_showdown_id = ?",
               {std::int64_t{day}, found->second, id});
           removed_summaries.erase(found);
           return;
         }
         Database db = open_plain_connection(database(), 10000);
         auto row = db.query_one(
             "SELECT b.payload_json FROM battle_summaries b JOIN showdowns s "
             "ON s.id = b.showdown_id WHERE s.archive_showdown_id = ? AND b.day = ?",
             {id, std::int64_t{day}});
         if (!row) return;
         removed_summaries[key] = row->text("payload_json");
         db.execute(
             "DELETE FROM battle_summaries WHERE day = ? AND showdown_id = (SELECT id FROM "
             "showdowns WHERE archive_showdown_id = ?)",
             {std::int64_t{day}, id});
         db.commit();
       }},
      {"showdown row changed",
       [&] {
         sql("UPDATE showdowns SET status = CASE status WHEN 'complete' THEN 'capturing' ELSE "
             "'complete' END WHERE archive_showdown_id = ?",
             {random_showdown()});
       }},
      {"showdown seen again",
       [&] {
         sql("UPDATE showdowns SET last_seen_at = ? WHERE archive_showdown_id = ?",
             {utc_now(), random_showdown()});
       }},
      {"evidence edited in place",
       [&] {
         const fs::path file = evidence(random_showdown(), random_day());
         if (fs::exists(file)) edit_in_place_keeping_size_and_time(file);
       }},
      {"evidence replaced",
       [&] {
         const fs::path file = evidence(random_showdown(), random_day());
         if (!fs::exists(file)) return;
         Json value = load_json_file(file);
         value.set("playerData", [&] {
           Json player = value.get("playerData");
           player.set("wins", Json(static_cast<long long>(rng.below(9))));
           return player;
         }());
         atomic_write_json(file, value);
       }},
      {"evidence removed or restored",
       [&] {
         const std::string id = random_showdown();
         const fs::path file = evidence(id, random_day());
         const fs::path kept = dir_ / "kept" / (id + "-" + file.filename().string());
         if (fs::exists(kept)) {
           fs::rename(kept, file);
         } else if (fs::exists(file)) {
           fs::create_directories(kept.parent_path());
           fs::rename(file, kept);
         }
       }},
      {"recorder version changed",
       [&] {
         sql("UPDATE recorder_meta SET value = ? WHERE key = 'recorder_version'",
             {std::string(rng.chance(50) ? version : "0.2.0-test")});
       }},
      {"sync state reset",
       [&] {
         sql("DELETE FROM upload_outbox");
         sql("UPDATE showdown_sync_state SET revision = 0, content_sha256 = NULL, "
             "last_uploaded_revision = NULL, last_uploaded_at = NULL, last_error = NULL, "
             "remote_deleted = 0");
       }},
      {"deleted on the service",
       [&] {
         sql("UPDATE showdown_sync_state SET remote_deleted = 1 WHERE showdown_id = "
             "(SELECT id FROM showdowns WHERE archive_showdown_id = ?)",
             {random_showdown()});
       }},
      {"uploads recorded",
       [&] { sql("UPDATE upload_outbox SET status = 'uploaded' WHERE status = 'pending'"); }},
      {"trigger dropped",
       [&] {
         Database db = open_plain_connection(database(), 10000);
         db.execute_script("DROP TRIGGER IF EXISTS outbox_inputs_summaries_update");
       }},
      {"new showdown",
       [&] {
         if (ids().size() < 8) sync_test::clone_showdown(database(), data_dir(), first);
       }},
      {"nothing", [] {}},
  };

  FileSweep sweep;
  OutboxPassOptions options = incremental();
  if (sweep_size) {
    sweep.showdowns_per_pass = *sweep_size;
    options.file_sweep = &sweep;
  }
  std::int64_t reused = 0, built_incremental = 0, built_full = 0, queued = 0, looked_at = 0,
               passes = 0;
  for (int step = 0; step < 80; ++step) {
    const int count = 1 + static_cast<int>(rng.below(2));
    std::string applied;
    bool outside_file_change = false;
    for (int i = 0; i < count; ++i) {
      const auto& [name, change] = changes[rng.below(changes.size())];
      change();
      applied += name + "; ";
      outside_file_change = outside_file_change || name.starts_with("evidence");
    }
    settle();

    // The same journal and files, for the full rebuild.
    test::ScratchDir copy;
    const fs::path copy_database = copy / "recorder.sqlite3";
    {
      Database db = open_plain_connection(database(), 10000);
      db.execute("VACUUM INTO ?", {copy_database.string()});
    }
    fs::copy(data_dir() / "evidence", copy / "evidence", fs::copy_options::recursive);

    OutboxPassStats fast, full;
    std::int64_t fast_queued = enqueue_syncable_showdowns(database(), data_dir(), options, &fast);
    const std::int64_t full_queued =
        enqueue_syncable_showdowns(copy_database, copy.path(), full_rebuild(), &full);
    reused += fast.reused;
    built_incremental += fast.built;
    looked_at += fast.showdowns;
    ++passes;
    if (sweep_size && outside_file_change) {
      // Round every Showdown once; the queue may then hold the same rows in
      // another order.
      for (std::size_t round = 0; round < ids().size(); ++round) {
        fast_queued += enqueue_syncable_showdowns(database(), data_dir(), options, &fast);
        built_incremental += fast.built;
      }
      ASSERT_EQ(fast_queued, full_queued) << "seed " << seed << " step " << step << ": " << applied;
      std::vector<std::string> fast_rows = queue_summary(database());
      std::vector<std::string> full_rows = queue_summary(copy_database);
      std::sort(fast_rows.begin(), fast_rows.end());
      std::sort(full_rows.begin(), full_rows.end());
      ASSERT_EQ(fast_rows, full_rows) << "seed " << seed << " step " << step << ": " << applied;
    } else {
      ASSERT_EQ(fast_queued, full_queued) << "seed " << seed << " step " << step << ": " << applied;
      ASSERT_EQ(queue_summary(database()), queue_summary(copy_database))
          << "seed " << seed << " step " << step << ": " << applied;
    }
    built_full += full.built;
    queued += fast_queued;
  }
  if (sweep_size) {
    // Most passes read only the changed Showdowns and the sweep's one.
    EXPECT_LT(looked_at, passes * 3);
    EXPECT_LT(built_incremental, built_full / 2);
    EXPECT_GT(queued, 20);
    return;
  }
  // The run exercised both paths: Showdowns were skipped on their unchanged
  // inputs, and changes were queued.
  EXPECT_GT(reused, 100);
  EXPECT_LT(built_incremental, built_full / 2);
  EXPECT_GT(queued, 20);
}

TEST_F(OutboxInputsTest, OnRandomHistoriesEveryPassQueuesWhatAFullRebuildQueues) {
  check_random_history(20260315, std::nullopt);
}

TEST_F(OutboxInputsTest, OnRandomHistoriesTheIndexedPassWithASweepQueuesWhatAFullRebuildQueues) {
  check_random_history(20260316, 1);
}

}  // namespace
}  // namespace dl::private_sync
