// A data directory with a simulated game observed by the real capture code,
// so that replay jobs, evidence files and events are the ones the recorder
// itself makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/json.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "replay/replay.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl::replay_test {

using dl::test::failure_of;

namespace fs = std::filesystem;
using game_sim::BattleResult;
using game_sim::GameSim;
using game_sim::Opponent;
using game_sim::SimOptions;

// Sets an environment variable for the stand-in runner while in scope.
class EnvSwitch {
 public:
  EnvSwitch(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvSwitch() { ::unsetenv(name_.c_str()); }
  EnvSwitch(const EnvSwitch&) = delete;
  EnvSwitch& operator=(const EnvSwitch&) = delete;

 private:
  std::string name_;
};

// "kind: message" of what an action throws, or "no failure".
// What an observation pass needs, and the two game folders a replay worker gets.
struct FixtureArgs : ObserveArgs {
  std::optional<fs::path> isolated_game_dir;
  std::optional<fs::path> native_lib_dir;
};

class ReplayFixture : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  FixtureArgs args;
  std::unique_ptr<GameSim> sim;

  void SetUp() override {
    args.meta = dl::test::journal_meta();
    args.userdata_dir = dir / "userdata";
    args.data_dir = dir / "data";
    args.database = dir / "data" / "recorder.sqlite3";
    args.isolated_game_dir = dir / "isolated-game-build";
    args.native_lib_dir = dir / "game";
    args.steam_build = 20251201;
    args.exe_sha256 = std::string(64, 'e');
    args.pack_sha256 = std::string(64, 'p');
    fs::create_directories(*args.isolated_game_dir);
    fs::create_directories(*args.native_lib_dir);
  }

  ReplayOptions options(bool retry_failed = false) const {
    ReplayOptions o;
    o.data_dir = args.data_dir;
    o.database = args.database;
    o.isolated_game_dir = *args.isolated_game_dir;
    o.native_lib_dir = *args.native_lib_dir;
    o.retry_failed = retry_failed;
    o.meta = args.meta;
    return o;
  }

  void start(int slate_days = 3, std::uint64_t seed = 11) {
    SimOptions sim_options;
    sim_options.userdata_dir = args.userdata_dir;
    sim_options.seed = seed;
    sim_options.slate_days = slate_days;
    sim = std::make_unique<GameSim>(sim_options);
    sim->start_showdown();
    pass();
  }

  Json pass() {
    return observe(args, [](std::chrono::duration<double>) {});
  }

  TerminalArgs terminal() const {
    return {args.userdata_dir, args.data_dir, args.database, args.meta};
  }

  // One day seen before and after its battle: its replay job is "ready".
  void play_day(BattleResult result = BattleResult::Victory,
                std::optional<Opponent> opponent = std::nullopt) {
    sim->begin_day();
    pass();
    sim->pre_battle(opponent);
    pass();
    sim->post_battle(result);
    pass();
  }

  // An opponent with an empty board: the player's units win by hitting the trainer.
  Opponent empty_board_opponent() const {
    Opponent o = sim->generate_opponent(sim->state().round + 1);
    for (auto& slot : o.team) slot.reset();
    return o;
  }

  Database db() const { return connect_database(args.database, dl::test::journal_meta()); }

  ShowdownRow showdown() const {
    Database d = db();
    return showdown_from_row(*d.query_one("SELECT * FROM showdowns"));
  }

  Row job(std::int64_t day) const {
    Database d = db();
    auto row = d.query_one("SELECT * FROM replay_jobs WHERE day = ? ORDER BY id DESC", {day});
    if (!row) throw Failure(kind::LookupError, "no job for day " + std::to_string(day));
    return *row;
  }

  void set_job(std::int64_t day, const std::string& assignments,
               const std::vector<SqlValue>& params) const {
    Database d = db();
    std::vector<SqlValue> all = params;
    all.push_back(day);
    d.execute("UPDATE replay_jobs SET " + assignments + " WHERE day = ?", all);
    d.commit();
  }

  std::int64_t count(const std::string& sql, const std::vector<SqlValue>& params = {}) const {
    Database d = db();
    return d.query_one(sql, params)->integer(d.query_one(sql, params)->columns()[0]);
  }

  fs::path replay_file(std::int64_t day, int run) const {
    return replay_output_dir(args.data_dir, showdown().archive_showdown_id, day) /
           ("showdown-" + std::to_string(run) + ".json");
  }

  // Every column of every job row, for "left exactly as it was" checks.
  std::vector<std::vector<SqlValue>> job_rows() const {
    Database d = db();
    std::vector<std::vector<SqlValue>> rows;
    for (const Row& row : d.query("SELECT * FROM replay_jobs ORDER BY id")) {
      std::vector<SqlValue> values;
      for (std::size_t i = 0; i < row.size(); ++i) values.push_back(row.at(i));
      rows.push_back(values);
    }
    return rows;
  }
};

}  // namespace dl::replay_test
