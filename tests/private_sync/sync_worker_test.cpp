// The sync worker and the watch loop through the built recorder: the `sync`
// command's printed results, a worker killed between the service's storing
// and the journal's recording, the watch loop's outbox pass and sync workers
// end to end, and a canary upload token that must appear nowhere.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "archive/showdown_archive.h"
#include "common/json.h"
#include "journal/database.h"
#include "private_sync/outbox.h"
#include "tests/private_sync/sync_fixtures.h"

namespace fs = std::filesystem;

namespace dl::private_sync {
namespace {

using fake::DeviceOperation;

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Every file under a folder whose bytes hold `needle`, as paths relative to it.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos)
      found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

class SyncWorkerTest : public sync_test::SyncTest {
 protected:
  test::ProgramResult sync_command(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"sync", "--data-dir", data_dir().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_worker(args);
  }
  std::vector<std::string> sync_worker_argv() {
    return test::worker_args({"sync", "--data-dir", data_dir().string(), "--db",
                              database().string(), "--sync-timeout", "30.0"});
  }
  fs::path program() const { return test::bin_dir() / "duskledger-recorder"; }
};

TEST_F(SyncWorkerTest, TheSyncCommandPrintsTheAttemptsResult) {
  record_showdown();
  set_sync_enabled(true);
  ASSERT_EQ(enqueue(), 1);
  test::ProgramResult result = sync_command();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(parse_json(result.out),
            parse_json(R"({"status":"disabled","reason":"device-not-registered"})"));
  EXPECT_EQ(result.out,
            "{\n  \"status\": \"disabled\",\n  \"reason\": \"device-not-registered\"\n}\n");

  register_device();
  result = sync_command();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(
      parse_json(result.out),
      Json::object({{"status", "uploaded"}, {"revision", 1}, {"showdownId", journal().id()}}));
  EXPECT_EQ(api().uploads().size(), 1u);
  result = sync_command();
  EXPECT_EQ(parse_json(result.out), parse_json(R"({"status":"idle"})"));

  // An unusable credentials file ends the worker with its failure.
  test::write_text(credentials_path(), "{\"schemaVersion\": 1}");
  result = sync_command();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("ValueError: Recorder private-sync credentials are incomplete"),
            std::string::npos)
      << result.err;
}

TEST_F(SyncWorkerTest, AWorkerKilledAfterTheServiceStoredTheUploadLeavesOneCopy) {
  record_showdown();
  register_device();
  set_sync_enabled(true);
  ASSERT_EQ(enqueue(), 1);
  const Row queued = outbox_row(1);
  // The service stores the upload, then waits before it answers.
  api().set_delay(DeviceOperation::upload, 30.0);
  {
    test::BackgroundProgram worker(program(), sync_worker_argv());
    ASSERT_TRUE(eventually([&] { return api().uploads().size() == 1; }, 30.0));
    worker.send_signal(SIGKILL);
    EXPECT_EQ(worker.wait(10), -2);
  }
  // The journal never learned of it: the row is pending, untouched.
  const Row after_kill = outbox_row(1);
  EXPECT_EQ(after_kill.text("status"), "pending");
  EXPECT_EQ(after_kill.integer("attempts"), 0);
  EXPECT_TRUE(after_kill.is_null("uploaded_at"));

  api().set_delay(DeviceOperation::upload, 0.0);
  const test::ProgramResult again = test::run_program(program(), sync_worker_argv());
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(parse_json(again.out).get("status"), Json("uploaded"));

  std::vector<fake::ServiceRequest> puts;
  for (const auto& request : service().requests()) {
    if (request.method == "PUT") puts.push_back(request);
  }
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& request : puts) {
    EXPECT_EQ(request.header("X-DuskLedger-Revision"), "1");
    EXPECT_EQ(request.header("X-DuskLedger-Archive-Sha256"), queued.text("archive_sha256"));
    EXPECT_EQ(request.body, queued.text("payload_json"));
  }
  EXPECT_EQ(api().uploads().size(), 1u);
  EXPECT_EQ(outbox_row(1).text("status"), "uploaded");
  EXPECT_EQ(outbox_row(1).integer("last_http_status"), 200);
}

TEST_F(SyncWorkerTest, TheWatchLoopQueuesAndItsSyncWorkersUploadEndToEnd) {
  journal().play(game_sim::ShowdownScript{.days = 2, .end_run = true});
  journal().summarize_all_days();
  register_device();
  set_sync_enabled(true);
  const fs::path game = scratch_ / "game";
  test::write_stand_in_game(game);
  test::BackgroundProgram watch(
      program(),
      test::worker_args({"watch", "--userdata-dir", journal().observe_args().userdata_dir.string(),
                         "--data-dir", data_dir().string(), "--game-dir", game.string(),
                         "--interval", "0.1", "--sync-timeout", "5.0"}));
  ASSERT_TRUE(eventually([&] { return api().uploads().size() == 1; }, 30.0)) << watch.err();
  ASSERT_TRUE(eventually([&] { return pending_upload_count(database()) == 0; }, 10.0));

  // A later change of the Showdown is queued by the next scan and uploaded as revision 2.
  journal().add("note:watch", "player_note", 2, Json::object({{"text", "seen later"}}));
  ASSERT_TRUE(eventually([&] { return api().uploads().size() == 2; }, 30.0)) << watch.err();
  EXPECT_EQ(api().uploads().back().revision, 2);
  ASSERT_TRUE(eventually([&] { return pending_upload_count(database()) == 0; }, 10.0));
  watch.send_signal(SIGINT);
  // An interrupt during a pass ends it with status 0, during the pause between passes as
  // interrupted.
  const int ended = watch.wait(10);
  EXPECT_TRUE(ended == 0 || (ended == -2 && watch.end_signal() == SIGINT)) << ended;
  EXPECT_EQ(watch.err(), "");

  const test::ProgramResult status =
      test::run_worker({"status", "--data-dir", data_dir().string()});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  const Json sync = parse_json(status.out).get("privateSync");
  EXPECT_EQ(test::member_names(sync),
            (std::vector<std::string>{"enabled", "pending", "lastUploadedAt", "lastError"}));
  EXPECT_EQ(sync.get("enabled"), Json(true));
  EXPECT_EQ(sync.get("pending"), Json(0));
  EXPECT_TRUE(sync.get("lastUploadedAt").is_string());
  EXPECT_EQ(sync.get("lastError"), Json());
}

TEST_F(SyncWorkerTest, ACanaryUploadTokenAppearsInNoFileLogRowPayloadArchiveOrOutput) {
  const std::string canary = "canary-upload-token-3f9b2d7e41a6c085";
  api().set_next_upload_token(canary);
  record_showdown();
  register_device();
  set_sync_enabled(true);
  std::string outputs;
  auto keep = [&](const test::ProgramResult& result) { outputs += result.out + result.err; };

  ASSERT_EQ(enqueue(), 1);
  // A failing attempt whose answer echoes the token, then a good one.
  api().script(DeviceOperation::upload,
               {401, compact_json(Json::object({{"error", "token " + canary + " rejected"}}))});
  keep(sync_command());
  make_due();
  keep(sync_command());
  ASSERT_EQ(api().uploads().size(), 1u);
  // The watch loop with its logs, a status report and an export-style archive.
  const fs::path game = scratch_ / "game";
  test::write_stand_in_game(game);
  journal().add("note:canary", "player_note", 1, Json::object({{"text", "changed"}}));
  {
    fs::create_directories(data_dir() / "logs");
    test::BackgroundProgram watch(
        program(),
        test::worker_args({"watch", "--userdata-dir",
                           journal().observe_args().userdata_dir.string(), "--data-dir",
                           data_dir().string(), "--game-dir", game.string(), "--interval", "0.1"}));
    ASSERT_TRUE(eventually([&] { return api().uploads().size() == 2; }, 30.0)) << watch.err();
    watch.send_signal(SIGINT);
    watch.wait(10);
    outputs += watch.out() + watch.err();
    test::write_text(data_dir() / "logs" / "watcher.log", watch.out());
    test::write_text(data_dir() / "logs" / "watcher-error.log", watch.err());
  }
  keep(test::run_worker({"status", "--data-dir", data_dir().string()}));
  const Json archive = build_showdown_archive(database(), data_dir(), journal().id());

  EXPECT_NE(outputs.find("\"uploaded\""), std::string::npos) << outputs;
  EXPECT_EQ(outputs.find(canary), std::string::npos);
  EXPECT_EQ(canonical_json(archive).find(canary), std::string::npos);
  EXPECT_EQ(files_holding(data_dir(), canary), std::vector<std::string>{});
  // The failed attempt was recorded (and its error cleared by the success after it).
  EXPECT_EQ(outbox_row(1).integer("attempts"), 1);
  EXPECT_EQ(outbox_row(1).text("status"), "uploaded");
  // The token was really in use: the service saw it on every upload.
  for (const auto& request : service().requests()) {
    if (request.method == "PUT") {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + canary);
    }
  }
}

}  // namespace
}  // namespace dl::private_sync
