// Export of a recorded Showdown's archive and the update check, from the
// buttons of the real window: a Showdown recorded by the window's own watch
// worker from the stand-in game, the privacy scan stopping an export, and
// the release manifest online, failing, and failing with the packaged one.
#include <QFrame>
#include <atomic>
#include <thread>

#include "failure/failure.h"
#include "journal/journal.h"
#include "tests/desktop_window/window_fixture.h"
#include "tests/update_check/manifest_fixtures.h"
#include "tools/game_sim/game_sim.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;

class ExportTest : public WindowTest {
 protected:
  fs::path journal() const { return data / "recorder.sqlite3"; }

  // A number the journal answers; 0 while the worker has not made it yet
  // (looking never creates it).
  std::int64_t count(const std::string& sql) const {
    if (!fs::exists(journal())) return 0;
    try {
      OpenOptions read_only;
      read_only.read_only = true;
      Database db = Database::open(journal(), read_only);
      const auto row = db.query_one(sql);
      return row && std::holds_alternative<std::int64_t>(row->at(0))
                 ? std::get<std::int64_t>(row->at(0))
                 : 0;
    } catch (const Failure&) {
      return 0;
    }
  }

  // Records a whole Showdown of `days` through the window's watch worker:
  // the game decides each battle with the replay runner's own battle.
  std::string record_showdown(int days) {
    install_game();
    open();
    click("record_button");
    EXPECT_TRUE(wait_until([&] { return window->runtime_state() == RuntimeState::recording; }, 60));
    std::atomic<bool> played{false};
    std::thread player([&] {
      game_sim::SimOptions sim_options;
      sim_options.userdata_dir = userdata();
      sim_options.seed = 7;
      sim_options.slate_days = days;
      game_sim::GameSim sim(sim_options);
      // Each save stays long enough for the worker's passes to see it.
      sim.set_step_hook([](const game_sim::Step& step) {
        if (step.observable) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      });
      game_sim::ShowdownScript script;
      script.days = days;
      script.end_run = true;
      script.battle_results = true;
      game_sim::play_showdown(sim, script);
      played.store(true);
    });
    const bool done = wait_until(
        [&] {
          return played.load() &&
                 count("SELECT COUNT(*) FROM showdowns WHERE status = 'complete'") == 1 &&
                 count("SELECT COUNT(*) FROM battle_summaries") ==
                     count("SELECT MAX(latest_day) FROM showdowns") &&
                 count(
                     "SELECT COUNT(*) FROM replay_jobs WHERE status NOT IN ('complete', "
                     "'failed')") == 0;
        },
        180);
    player.join();
    EXPECT_TRUE(done) << dl::test::read_text(data / "logs" / "watcher-error.log");
    Database db = open_plain_connection(journal());
    return db.query_one("SELECT archive_showdown_id FROM showdowns")->text("archive_showdown_id");
  }

  QPushButton* export_button_of(const std::string& archive_id) {
    for (QFrame* card : window->findChildren<QFrame*>("showdown_card")) {
      if (card->property("archive_showdown_id").toString().toStdString() == archive_id) {
        return card->findChild<QPushButton*>("export_archive_button");
      }
    }
    ADD_FAILURE() << "no card for " << archive_id;
    return nullptr;
  }
};

TEST_F(ExportTest, ARecordedShowdownExportsItsArchiveAndAnArchiveWithAPrivateFieldNever) {
  const std::string id = record_showdown(3);
  const fs::path output = data / "exports" / (id + ".duskledger.json");

  // The game's own results and the replays of the same battles agree, day by day.
  {
    Database db = open_plain_connection(journal());
    for (const Row& day : db.query(
             "SELECT b.day, json_extract(b.payload_json, '$.winnerTeamId') AS winner, "
             "(SELECT json_extract(e.payload_json, '$.result') FROM events e WHERE "
             " e.showdown_id = b.showdown_id AND e.day = b.day AND e.event_type = 'round_result' "
             " AND e.source_kind = 'observed' ORDER BY e.id LIMIT 1) AS game "
             "FROM battle_summaries b ORDER BY b.day")) {
      SCOPED_TRACE("day " + std::to_string(day.integer("day")));
      const auto game = day.optional_text("game");
      ASSERT_TRUE(game.has_value());
      EXPECT_EQ(*game, day.integer("winner") == 0 ? "victory" : "defeat");
    }
  }

  click("nav_buttons_showdowns");
  click(export_button_of(id));
  ASSERT_TRUE(fs::exists(output));
  const Json archive = load_json_file(output);
  EXPECT_EQ(archive.get("kind"), Json("duskledger-showdown-archive"));
  EXPECT_EQ(notice(), "Exported " + id + ".duskledger.json");
  EXPECT_EQ(tone("notice"), "moss");
  ASSERT_FALSE(opened->urls.empty());
  EXPECT_EQ(opened->urls.back(),
            QUrl::fromLocalFile(QString::fromStdString((data / "exports").string())));

  // A second export replaces the file.
  dl::test::write_text(output, "an older export\n");
  click(export_button_of(id));
  EXPECT_EQ(load_json_file(output).get("kind"), Json("duskledger-showdown-archive"));
  EXPECT_EQ(notice(), "Exported " + id + ".duskledger.json");

  // Evidence that carries a Windows account folder fails the privacy scan:
  // nothing is written, the earlier export stays.
  const std::string earlier = dl::test::read_text(output);
  for (const auto& entry : fs::directory_iterator(data / "evidence" / id)) {
    if (entry.path().filename().string().find("-prebattle.json") == std::string::npos) continue;
    Json evidence = load_json_file(entry.path());
    Json player = evidence.get("playerData");
    player.set("trainer_id", "C:\\Users\\Player\\AppData\\Roaming\\trainer");
    evidence.set("playerData", player);
    atomic_write_json(entry.path(), evidence);
  }
  const std::size_t opened_before = opened->urls.size();
  click(export_button_of(id));
  EXPECT_EQ(notice(), "ValueError: Archive contains a private field (local account path)");
  EXPECT_EQ(tone("notice"), "coral");
  EXPECT_EQ(dl::test::read_text(output), earlier);
  EXPECT_EQ(opened->urls.size(), opened_before);
  EXPECT_FALSE(window->busy());

  // A Showdown the journal does not know.
  window->export_archive("showdown-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(notice().rfind("ValueError: ", 0), 0u) << notice();
  EXPECT_FALSE(fs::exists(data / "exports" /
                          "showdown-00000000-0000-4000-8000-000000000000.duskledger.json"));
}

class UpdateCheckTest : public WindowTest {
 protected:
  LoopbackService service{scratch.path()};

  WindowOptions with_manifest_at(const std::string& path) {
    WindowOptions result = options();
    result.update_manifest_url = service.base_url() + path;
    return result;
  }
  void check_and_wait() {
    click("nav_buttons_settings");
    click("check_for_updates_button");
    EXPECT_EQ(text("update_label"), "Checking the DuskLedger release manifest\u2026");
    EXPECT_EQ(tone("update_label"), "cyan");
    ASSERT_TRUE(wait_until([&] { return text("update_label").rfind("Checking", 0) != 0; }, 30));
  }
};

TEST_F(UpdateCheckTest, EachEvaluationStatusHasItsLineAndColour) {
  struct Case {
    std::string version;
    std::string channel;
    bool installer;
    std::string line;
    std::string tone;
  };
  const std::vector<Case> cases = {
      {"0.2.0", "alpha", true, "Recorder 0.2.0 is available.", "amber"},
      {"0.2.0", "alpha", false, "Recorder 0.2.0 is announced; installer pending.", "amber"},
      {"0.1.0-alpha.4", "alpha", true, "You're up to date.", "moss"},
      {"0.1.0-alpha.1", "alpha", true, "This development build is newer than the public release.",
       "amber"},
      {"0.2.0", "stable", true, "The published release uses another update channel.", "amber"},
  };
  open(with_manifest_at("/manifest.json"));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    Json manifest = dl::test::valid_manifest(row.version, row.channel);
    if (!row.installer) manifest.erase("installer");
    service->answer("GET", "/manifest.json", {200, canonical_json(manifest)});
    check_and_wait();
    EXPECT_EQ(text("update_label"), row.line);
    EXPECT_EQ(tone("update_label"), row.tone);
  }
}

TEST_F(UpdateCheckTest, AFailingServiceFallsBackToThePackagedManifestAndThenToTheFailure) {
  service->answer("GET", "/manifest.json", {503, "{\"error\": \"maintenance\"}"});
  open(with_manifest_at("/manifest.json"));
  check_and_wait();
  EXPECT_EQ(text("update_label"), "Online check unavailable. Bundled manifest: up-to-date.");
  EXPECT_EQ(tone("update_label"), "amber");

  // Without a usable packaged manifest the online failure's message shows.
  WindowOptions broken = with_manifest_at("/manifest.json");
  broken.bundled_manifest = scratch / "missing-update-manifest.json";
  window.reset();
  open(broken);
  check_and_wait();
  EXPECT_EQ(text("update_label").rfind("Update check failed: ", 0), 0u) << text("update_label");
  EXPECT_NE(text("update_label").find("503"), std::string::npos) << text("update_label");
  EXPECT_EQ(tone("update_label"), "coral");

  // A manifest that breaks a rule counts as a failed online check too.
  Json invalid = dl::test::valid_manifest();
  invalid.set("releaseChannel", "nightly");
  service->answer("GET", "/manifest.json", {200, canonical_json(invalid)});
  check_and_wait();
  EXPECT_EQ(text("update_label"),
            "Update check failed: Recorder update manifest has an invalid release channel");
  EXPECT_FALSE(window->busy());
}

}  // namespace
}  // namespace dl::desktop::test
