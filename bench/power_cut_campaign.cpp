// Power cuts while Showdowns are recorded: the stand-in game plays Showdowns
// while the real watch loop records them in this process, with private sync
// on and the replays run in this process too, every file and journal write
// going through the power-cut doubles (tools/power_cut). Each start of the
// loop has the power cut at a random operation; the disk is then put in the
// state a strict POSIX cut leaves, and the data folder is checked:
// - every snapshot the loop reported and every replay reported complete is
//   still in the journal;
// - every file a journal row stands for (pre-battle, latest-player, slate and
//   terminal evidence, the replay job's evidence, both recaps of a battle
//   summary) is there and parses, and is the file the row means;
// - no evidence file under its final name is half-written;
// - the next start opens the journal and goes on: each Showdown ends complete
//   with every day replayed.
// Prints "N power cuts, 0 lost" and exits 0, or names each loss and exits 1.
//
//   power_cut_campaign [--cuts N] [--seed S] [--days D]
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/digest.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "migration/migration.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "private_sync/outbox.h"
#include "recorder/config.h"
#include "recorder/watch.h"
#include "replay/replay.h"
#include "replay/replay_runner.h"
#include "tools/game_sim/game_sim.h"
#include "tools/power_cut/power_cut.h"

namespace {

namespace fs = std::filesystem;
using namespace dl;

struct Settings {
  int cuts = 500;
  std::uint64_t seed = 3301;
  int days = 3;
};

Settings parse_settings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--cuts") {
      settings.cuts = std::stoi(value);
    } else if (name == "--seed") {
      settings.seed = std::stoull(value);
    } else if (name == "--days") {
      settings.days = std::stoi(value);
    } else {
      std::cerr << "usage: power_cut_campaign [--cuts N] [--seed S] [--days D]\n";
      std::exit(2);
    }
  }
  return settings;
}

// Passes after the game's end within which the journal must settle.
constexpr long long GIVE_UP_PASSES = 4000;

bool is_journal_file(const fs::path& path) {
  return path.filename().string().starts_with(DATABASE_FILE_NAME);
}

// The game side: each save waits until the loop has gone round twice with
// the power on after it, so that no save is written while nobody watches.
class Pace {
 public:
  void pass_done() {
    const std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  void wait_for_passes(int count) {
    std::unique_lock lock(mutex_);
    const long long until = passes_ + count;
    changed_.wait(lock, [&] { return passes_ >= until; });
  }
  long long passes() {
    const std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long long passes_ = 0;
};

class Campaign {
 public:
  explicit Campaign(const Settings& settings)
      : settings_(settings),
        root_(fs::temp_directory_path() /
              ("power-cut-campaign-" + std::to_string(platform::current_process_id()))),
        data_(root_ / "data"),
        database_(data_ / DATABASE_FILE_NAME),
        rng_(settings.seed) {
    fs::remove_all(root_);
    fs::create_directories(data_);
    fs::create_directories(root_ / "isolated-game-build");
    fs::create_directories(root_ / "game");
    const fs::path bin = platform::executable_path().parent_path();
    meta_ = journal_meta(load_recorder_config(bin / "recorder-version.json"));
    files_ = std::make_unique<power_cut::PowerCutFileSystem>(data_, power_, is_journal_file);
    files_->on_folder_flushed = [this](const fs::path& folder) { vfs_.folder_flushed(folder); };
    replay_.data_dir = data_;
    replay_.database = database_;
    replay_.isolated_game_dir = root_ / "isolated-game-build";
    replay_.native_lib_dir = root_ / "game";
    replay_.runner = replay_runner_path(bin);
    replay_.meta = meta_;
  }
  ~Campaign() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  int run() {
    const platform::ScopedFileSystem use(*files_);
    {
      Database db = connect_database(database_, meta_);
      set_private_sync_enabled(db, true);
      db.commit();
    }
    game_sim::SimOptions sim_options;
    sim_options.userdata_dir = root_ / "userdata";
    sim_options.seed = settings_.seed;
    game_sim::GameSim sim(sim_options);
    sim.set_step_hook([this](const game_sim::Step&) { pace_.wait_for_passes(2); });
    // Operations per start drawn up to about what one Showdown takes, so that
    // cuts fall everywhere in it: learnt from the first Showdown played.
    std::uint64_t budget = 400;
    int showdowns = 0;
    while (cuts_ < settings_.cuts) {
      const std::uint64_t before = power_.operations();
      play_one(sim, budget);
      ++showdowns;
      if (showdowns == 1) budget = std::max<std::uint64_t>(50, power_.operations() - before);
    }
    std::cout << cuts_ << " power cuts, " << losses_ << " lost\n";
    std::cerr << showdowns << " Showdowns, " << starts_ << " starts, " << lost_file_data_
              << " files lost unflushed data, " << journal_resets_
              << " journal files put back at a cut\n";
    return losses_ == 0 ? 0 : 1;
  }

 private:
  void play_one(game_sim::GameSim& sim, std::uint64_t budget) {
    std::atomic<bool> done{false};
    std::thread game([&] {
      game_sim::ShowdownScript script;
      script.days = settings_.days;
      script.end_run = true;
      game_sim::play_showdown(sim, script);
      done = true;
    });
    std::string showdown_id;
    give_up_ = false;
    while ((!done || !settled()) && !give_up_) {
      if (cuts_ < settings_.cuts) power_.cut_after(1 + rng_.below(budget));
      start(done);
      if (power_.is_off()) {
        ++cuts_;
        after_cut();
      } else {
        power_.cut_after(0);
      }
    }
    game.join();
    check_whole_showdowns();
  }

  // Every Showdown played so far is complete and every job replayed.
  bool settled() {
    try {
      OpenOptions options;
      options.read_only = true;
      Database db = Database::open(database_, options);
      const auto open_work = db.query_one(
          "SELECT (SELECT COUNT(*) FROM showdowns WHERE status != 'complete') + "
          "(SELECT COUNT(*) FROM replay_jobs WHERE status != 'complete') AS n");
      return open_work && open_work->integer("n") == 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  // One start of the watch loop, until the power goes or the game is done
  // and the journal settled.
  void start(const std::atomic<bool>& game_done) {
    ++starts_;
    WatchOptions options;
    options.observe.userdata_dir = root_ / "userdata";
    options.observe.data_dir = data_;
    options.observe.database = database_;
    options.observe.steam_build = 24681357;
    options.observe.exe_sha256 = std::string(64, 'a');
    options.observe.pack_sha256 = std::string(64, 'b');
    options.observe.meta = meta_;
    options.observe.save_settle_time = std::chrono::milliseconds(0);
    options.interval = 0.005;
    options.version_information = Json::object();
    options.enqueue_syncable_showdowns = [](const fs::path& database, const fs::path& data_dir,
                                            std::stop_token stop) {
      private_sync::OutboxPassOptions pass;
      pass.stop = std::move(stop);
      return private_sync::enqueue_syncable_showdowns(database, data_dir, pass);
    };
    // No service here: queued uploads stay queued.
    options.start_sync_worker = [](const WatchOptions&) { return platform::ChildProcess(); };
    long long idle_passes = 0;
    long long passes_after_game = 0;
    options.after_pass = [&] {
      if (power_.is_off()) return false;
      replay_ready_jobs();
      if (power_.is_off()) return false;
      pace_.pass_done();
      if (!game_done) return true;
      if (settled()) return ++idle_passes < 3;
      // A Showdown the loop cannot finish: counted as lost, not waited for.
      if (++passes_after_game > GIVE_UP_PASSES) {
        loss("the Showdown did not settle after the game ended");
        give_up_ = true;
        return false;
      }
      return true;
    };
    // The next start begins as every start does: with the migration check.
    try {
      migration::migrate(data_, database_);
    } catch (const std::exception& error) {
      if (!power_.is_off()) loss("the migration check failed after a cut: " + failure_text(error));
      return;
    }
    std::ostringstream lines;
    std::streambuf* previous = std::cout.rdbuf(lines.rdbuf());
    std::ostringstream errors;
    std::streambuf* previous_errors = std::cerr.rdbuf(errors.rdbuf());
    try {
      watch(options);
    } catch (const std::exception& error) {
      std::cout.rdbuf(previous);
      std::cerr.rdbuf(previous_errors);
      if (!power_.is_off()) loss("the watch loop stopped: " + failure_text(error));
      return;
    }
    std::cout.rdbuf(previous);
    std::cerr.rdbuf(previous_errors);
    for (const std::string& line : split_lines(lines.str())) {
      const Json value = parse_json(line);
      if (value.get("snapshotInserted") == Json(true)) {
        reported_snapshots_.insert(value.get("snapshotSha256").as_string());
      }
    }
    if (!power_.is_off() && errors.str().find("\"error\"") != std::string::npos) {
      loss("a start without a cut reported errors: " + errors.str().substr(0, 400));
    }
  }

  void replay_ready_jobs() {
    try {
      const Json result = process_ready(replay_);
      if (result.get("status") == Json("complete")) {
        reported_replays_.insert(result.get("showdownId").as_string() + ":" +
                                 canonical_json(result.get("day")));
      }
    } catch (const std::exception& error) {
      // A failed replay after a cut is recorded as failed; one without a cut
      // is a fault of its own.
      if (!power_.is_off()) loss("a replay failed without a cut: " + failure_text(error));
    }
  }

  void after_cut() {
    const std::uint64_t seed = rng_.next();
    const power_cut::CutReport journal = vfs_.apply_power_cut(seed);
    const power_cut::CutReport files = files_->apply_power_cut(seed);
    journal_resets_ += journal.journal_files_reset;
    lost_file_data_ += files.files_lost_data;
    power_.restore();
    check_after_cut();
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  void loss(const std::string& what) {
    ++losses_;
    if (losses_ <= 20) std::cerr << "lost (cut " << cuts_ << "): " << what << "\n";
  }

  // The file must be there and hold a JSON object; returns it (null when not).
  Json parsed_file(const fs::path& path, const std::string& why) {
    try {
      Json value = load_json_file(path);
      if (value.is_object()) return value;
      loss(why + ": not an object: " + path.string());
    } catch (const std::exception& error) {
      loss(why + ": " + failure_text(error));
    }
    return Json();
  }

  void check_after_cut() {
    Database db = [&] {
      try {
        return connect_database(database_, meta_);
      } catch (const std::exception& error) {
        loss("the journal does not open after the cut: " + failure_text(error));
        throw;
      }
    }();
    for (const std::string& digest : reported_snapshots_) {
      if (!db.query_one("SELECT 1 FROM snapshots WHERE content_sha256 = ?", {digest})) {
        loss("a reported snapshot is gone: " + digest);
      }
    }
    for (const std::string& replay : reported_replays_) {
      const auto colon = replay.rfind(':');
      if (!db.query_one(
              "SELECT 1 FROM battle_summaries b JOIN showdowns s ON s.id = b.showdown_id "
              "WHERE s.archive_showdown_id = ? AND b.day = ?",
              {replay.substr(0, colon), std::int64_t{std::stoll(replay.substr(colon + 1))}})) {
        loss("a reported battle summary is gone: " + replay);
      }
    }
    for (const Row& job :
         db.query("SELECT j.day, j.evidence_path, s.archive_showdown_id FROM replay_jobs j "
                  "JOIN showdowns s ON s.id = j.showdown_id")) {
      const Json evidence =
          parsed_file(platform::utf8_to_path(job.text("evidence_path")), "replay job evidence");
      if (evidence.is_object() &&
          (evidence.get("showdownId") != Json(job.text("archive_showdown_id")) ||
           evidence.get("day") != Json(job.integer("day")))) {
        loss("a replay job's evidence is another file: " + job.text("evidence_path"));
      }
    }
    for (const Row& row :
         db.query("SELECT DISTINCT s.archive_showdown_id AS id, n.day FROM snapshots n "
                  "JOIN showdowns s ON s.id = n.showdown_id")) {
      parsed_file(latest_player_evidence_path(data_, row.text("id"), row.integer("day")),
                  "latest-player evidence of a snapshot");
    }
    for (const Row& row :
         db.query("SELECT s.archive_showdown_id AS id, e.event_type, e.day FROM events e "
                  "JOIN showdowns s ON s.id = e.showdown_id WHERE e.event_type IN "
                  "('pre_battle_board', 'opponent_slate_prefetched', 'showdown_ended')")) {
      const std::string type = row.text("event_type");
      const std::string id = row.text("id");
      if (type == "pre_battle_board") {
        parsed_file(prebattle_evidence_path(data_, id, row.integer("day")), "pre-battle evidence");
      } else if (type == "opponent_slate_prefetched") {
        parsed_file(evidence_dir(data_, id) / "prefetched-slate.json", "slate evidence");
      } else {
        parsed_file(evidence_dir(data_, id) / "showdown-terminal.json", "terminal evidence");
      }
    }
    for (const Row& row : db.query(
             "SELECT s.archive_showdown_id AS id, b.day, b.recap_sha256 FROM battle_summaries b "
             "JOIN showdowns s ON s.id = b.showdown_id")) {
      const fs::path folder = replay_output_dir(data_, row.text("id"), row.integer("day"));
      for (const char* name : {"showdown-1.json", "showdown-2.json"}) {
        const Json recap = parsed_file(folder / name, "recap of a battle summary");
        if (recap.is_object() &&
            canonical_digest(without_observation_time(recap)) != row.text("recap_sha256")) {
          loss("a battle summary's recap is another file: " + (folder / name).string());
        }
      }
    }
    db.close();
    // Evidence is written whole or not at all under its final name.
    std::error_code error;
    const fs::path evidence = data_ / EVIDENCE_FOLDER;
    for (auto it = fs::recursive_directory_iterator(evidence, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file() && it->path().extension() == ".json") {
        parsed_file(it->path(), "evidence under its final name");
      }
    }
  }

  // The Showdowns played so far: all complete, every day replayed.
  void check_whole_showdowns() {
    Database db = connect_database(database_, meta_);
    for (const Row& row : db.query(
             "SELECT s.archive_showdown_id AS id, s.status, "
             "(SELECT COUNT(DISTINCT day) FROM battle_summaries b WHERE b.showdown_id = s.id) AS "
             "summaries, (SELECT COUNT(DISTINCT day) FROM snapshots n WHERE n.showdown_id = s.id) "
             "AS days FROM showdowns s")) {
      if (!checked_showdowns_.insert(row.text("id")).second) continue;
      if (row.text("status") != "complete" || row.integer("summaries") != settings_.days ||
          row.integer("days") != settings_.days + 1) {
        std::string days;
        for (const Row& day : db.query(
                 "SELECT n.day, (SELECT COUNT(*) FROM replay_jobs j WHERE j.showdown_id = "
                 "n.showdown_id AND j.day = n.day) AS jobs, (SELECT group_concat(event_type) FROM "
                 "events e WHERE e.showdown_id = n.showdown_id AND e.day = n.day) AS events, "
                 "group_concat(n.stage) AS stages FROM snapshots n JOIN showdowns s ON s.id = "
                 "n.showdown_id WHERE s.archive_showdown_id = ? GROUP BY n.day",
                 {row.text("id")})) {
          days += "\n  day " + std::to_string(day.integer("day")) + ": jobs " +
                  std::to_string(day.integer("jobs")) + ", stages " +
                  day.optional_text("stages").value_or("") + ", events " +
                  day.optional_text("events").value_or("");
        }
        loss("a Showdown was not recorded whole: " + row.text("id") + " " + row.text("status") +
             ", days " + std::to_string(row.integer("days")) + ", summaries " +
             std::to_string(row.integer("summaries")) + days);
      }
    }
    db.close();
  }

  Settings settings_;
  fs::path root_, data_, database_;
  game_sim::Rng rng_;
  JournalMeta meta_;
  power_cut::PowerSwitch power_;
  power_cut::PowerCutVfs vfs_{power_};
  std::unique_ptr<power_cut::PowerCutFileSystem> files_;
  ReplayOptions replay_;
  Pace pace_;
  std::set<std::string> reported_snapshots_;
  std::set<std::string> reported_replays_;
  std::set<std::string> checked_showdowns_;
  bool give_up_ = false;
  int cuts_ = 0, losses_ = 0, starts_ = 0, lost_file_data_ = 0, journal_resets_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse_settings(argc, argv);
  try {
    Campaign campaign(settings);
    return campaign.run();
  } catch (const std::exception& error) {
    std::cerr << "power_cut_campaign: " << dl::failure_text(error) << "\n";
    return 1;
  }
}
