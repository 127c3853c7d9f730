// Journals for the archive tests, built the way the system builds them: the
// game stand-in writes save pairs, observation passes record them after every
// save, the terminal pass closes the run, and battle summaries are stored as
// the replay worker stores them (row, battle_summary event, replay round
// result and the completeness refresh in one commit) from recaps made from
// each day's pre-battle evidence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/observe.h"
#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/game_sim.h"

namespace dl::archive_test {

inline Json J(const std::string& text) { return parse_json(text); }

using test::failure_of;
// The kind of the failure an action raises, or "" when none.
std::string failure_kind_of(const std::function<void()>& action);
// Whether the upload outbox would skip a Showdown whose build failed with `kind`.
bool outbox_skips(const std::string& kind);

// A battle recap of the replay runner's form for a day's pre-battle evidence:
// one unit per occupied slot of both teams, both teams, the winner, the
// duration and observation times. Values follow from the day and the slot.
Json recap_for(const Json& evidence, std::int64_t day, int winner_team_id);

// One data directory with one game account, and the operations that fill it.
class ArchiveJournal {
 public:
  explicit ArchiveJournal(const std::filesystem::path& root, std::uint64_t seed = 7,
                          bool ranked = false);

  const std::filesystem::path& data_dir() const { return args_.data_dir; }
  const std::filesystem::path& database() const { return args_.database; }
  const ObserveArgs& observe_args() const { return args_; }
  game_sim::GameSim& sim() { return *sim_; }

  // Plays a scripted Showdown, observing after every save the recorder can see
  // and running the terminal pass when the run ends.
  void play(const game_sim::ShowdownScript& script);
  // Observes the current save pair once.
  Json observe_now();
  // The terminal pass (the watch loop's call once the save pair is gone).
  Json observe_terminal_now();

  // The newest Showdown (highest row id).
  ShowdownRow showdown();
  std::string id() { return showdown().archive_showdown_id; }
  std::filesystem::path evidence_file(std::int64_t day);
  Json evidence(std::int64_t day);

  // Stores one day's battle summary as the replay worker does.
  void store_summary(std::int64_t day, const Json& recap);
  // Stores a summary for every day from 1 to the latest, from the evidence.
  void summarize_all_days();

  // Inserts an event for the newest Showdown and commits.
  void add(const std::string& key_suffix, const std::string& type, std::optional<std::int64_t> day,
           const Json& payload);
  // Runs one statement with parameters and commits.
  void sql(const std::string& statement, const std::vector<SqlValue>& params = {});

 private:
  ObserveArgs args_;
  std::unique_ptr<game_sim::GameSim> sim_;
};

}  // namespace dl::archive_test
