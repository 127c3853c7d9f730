// The game's documents built from the model: units, opponents, the save and
// the terminal journal record, with members in the order the game writes them.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "failure/failure.h"
#include "platform/platform.h"
#include "tools/game_sim/game_sim.h"

namespace dl::game_sim {
namespace {

// An empty list becomes an empty array, not null, so the member keeps one type in every save.
Json string_array(const std::vector<std::string>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return Json(std::move(out));
}

Json reward_json(const std::optional<PendingReward>& reward) {
  if (!reward) return Json::object();
  return Json::object({{"reward_type", reward->reward_type},
                       {"monster_id", reward->monster_id},
                       {"options", string_array(reward->options)},
                       {"take_all", reward->take_all}});
}

// A bought entry matches neither alternative and becomes null. It keeps its place in the array, so
// the indexes of the remaining shop entries do not shift.
Json shop_entry_json(const ShopEntry& entry) {
  if (const auto* unit = std::get_if<Unit>(&entry)) return unit_json(*unit);
  if (const auto* item = std::get_if<std::string>(&entry)) return Json(*item);
  return Json();
}

// Tells whether a team slot read from a save counts as empty: null, false, zero, empty text and an
// empty array or object all do. It lets terminal_record_from_save pass over such slots before
// looking for a species.
bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return !value.as_bool();
    // An integer that does not fit cannot be zero, so its value is read only after the fits()
    // test.
    case Json::Type::Integer: return value.as_integer().fits() && value.as_integer().value == 0;
    case Json::Type::Float: return value.as_float() == 0.0;
    case Json::Type::String: return value.as_string().empty();
    case Json::Type::Array:
    case Json::Type::Object: return value.size() == 0;
  }
  return true;
}

}  // namespace

// The model has no held item, so held_item_id is written as null for every unit.
Json unit_json(const Unit& unit) {
  return Json::object({{"uid", Json(static_cast<long long>(unit.uid))},
                       {"species_id", unit.species_id},
                       {"level", unit.level},
                       {"is_shiny", unit.is_shiny},
                       {"xp", unit.xp},
                       {"held_item_id", Json()}});
}

Json slot_json(const Slot& slot) { return slot ? unit_json(*slot) : Json(); }

// An empty slot is written as null instead of being left out, so the array has six elements and an
// index still names the same slot.
Json team_json(const Team& team) {
  JsonArray slots;
  for (const auto& slot : team) slots.push_back(slot_json(slot));
  return Json(std::move(slots));
}

// The run_id written here is that of the run the opponent came from, not the run_id at the top of
// the save that contains it.
Json opponent_json(const Opponent& opponent) {
  return Json::object({{"run_id", opponent.ghost_run_id},
                       {"trainer_id", opponent.trainer_id},
                       {"display_name", opponent.display_name},
                       {"rating", opponent.rating},
                       {"trinket_ids", string_array(opponent.trinket_ids)},
                       {"team", team_json(opponent.team)},
                       {"round", opponent.round}});
}

// Only reads the state: round and save_seq are written as they stand, so a caller must advance
// them before building the next save.
Json save_document(const RunState& state, std::int64_t saved_at_unix, const Json& padding) {
  JsonArray bench;
  for (const auto& slot : state.bench) bench.push_back(slot_json(slot));
  JsonArray shop;
  for (const auto& entry : state.shop_content) shop.push_back(shop_entry_json(entry));
  JsonArray history;
  for (const auto& choice : state.event_history) {
    history.push_back(Json::object({{"event_id", choice.event_id},
                                    {"choice_index", choice.choice_index},
                                    {"round", choice.round}}));
  }
  // JSON member names are text, so day 2 becomes the key "2". Entries are added in the order the
  // state lists them, without sorting by day.
  Json slate = Json::object();
  for (const auto& [day, opponent] : state.prefetched_slate) {
    slate.set(std::to_string(day), opponent_json(opponent));
  }

  // The bench, shop and history arrays and the slate are moved into the document and must not be
  // used below this point. save_version, music_track and the settings are fixed values with no
  // field in RunState behind them.
  Json save = Json::object({
      {"save_version", 7},
      {"run_id", state.run_id},
      {"account_id", state.account_id},
      {"display_name", state.display_name},
      {"saved_at_unix", Json(static_cast<long long>(saved_at_unix))},
      {"round", state.round},
      {"save_seq", Json(static_cast<long long>(state.save_seq))},
      {"wins", state.wins},
      {"lives", state.lives},
      {"gold", state.gold},
      {"shop_rank", state.shop_rank},
      {"trainer_id", state.trainer_id},
      {"trinket_ids", string_array(state.trinket_ids)},
      {"used_trinket_ids", string_array(state.used_trinket_ids)},
      {"team", team_json(state.team)},
      {"bench", Json(std::move(bench))},
      {"shop_content", Json(std::move(shop))},
      {"blackboard", Json::object({{"shop_roll_seq", state.shop_roll_seq},
                                   {"round_action_seq", state.round_action_seq},
                                   {"items_bought_this_round", state.items_bought_this_round},
                                   {"music_track", "market_theme"}})},
      {"event_history", Json(std::move(history))},
      {"pending_reward", reward_json(state.pending_reward)},
      {"pending_battle_opponent", state.pending_battle_opponent
                                      ? opponent_json(*state.pending_battle_opponent)
                                      : Json::object()},
      {"pending_event_id", state.pending_event_id},
      {"queued_event_id", state.queued_event_id},
      {"prefetched_slate", std::move(slate)},
      {"slate_prefetch_complete", state.slate_prefetch_complete},
      {"is_ranked", state.is_ranked},
      {"is_endless_mode", state.is_endless_mode},
      {"is_curated_run", state.is_curated_run},
      {"faced_run_ids", string_array(state.faced_run_ids)},
      {"settings", Json::object({{"music_volume", 0.8},
                                 {"sfx_volume", 0.65},
                                 {"battle_speed", 2},
                                 {"show_damage_numbers", true}})},
  });
  // Extra members go in after the known ones and before the padding. A value that is not an object
  // is skipped.
  if (state.extra.is_object()) {
    for (const auto& [name, value] : state.extra.as_object()) save.set(name, value);
  }
  // A null padding, which is what a default-constructed Json holds, adds nothing; this is how a
  // caller asks for a save without padding.
  if (padding.is_object()) {
    for (const auto& [name, value] : padding.as_object()) save.set(name, value);
  }
  return save;
}

// Works from a save document and not from RunState, so that a file read back from disk can be used
// too. For that reason the event history, team and trinkets are checked for their type before use,
// and the other members are copied as found.
Json terminal_record_from_save(const Json& save, RunOutcome outcome, const std::string& ended_at,
                               const TerminalOptions& terminal) {
  // The override changes only the text; it appears both in match_entry and, when present, in the
  // top-level outcome.
  const std::string outcome_text =
      terminal.outcome_text.value_or(outcome == RunOutcome::Won ? "won" : "lost");
  const Json& team = save.get("team");

  JsonArray picks;
  if (save.get("event_history").is_array()) {
    for (const auto& entry : save.get("event_history").as_array()) {
      // An entry without a text event_id is left out. The round is dropped as well: event "a" with
      // choice 1 in round 0 becomes event_id "a" and choice_index 1.
      if (!entry.get("event_id").is_string()) continue;
      picks.push_back(Json::object(
          {{"event_id", entry.get("event_id")}, {"choice_index", entry.get("choice_index")}}));
    }
  }
  JsonArray species;
  if (team.is_array()) {
    for (const auto& slot : team.as_array()) {
      // Empty slots are left out here, so a team of three units and three nulls gives three ids.
      // Two units of one species give that id twice.
      if (!is_falsy(slot) && slot.get("species_id").is_string())
        species.push_back(slot.get("species_id"));
    }
  }
  Json trinkets = save.get("trinket_ids").is_array() ? save.get("trinket_ids") : Json::array();

  // Unlike the species list, the team is copied whole with its empty slots. A team that is not an
  // array becomes an empty one.
  Json match_entry = Json::object({{"run_id", save.get("run_id")},
                                   {"outcome", outcome_text},
                                   {"round", save.get("round")},
                                   {"wins", save.get("wins")},
                                   {"lives", save.get("lives")},
                                   {"is_ranked", save.get("is_ranked")},
                                   {"trainer_id", save.get("trainer_id")},
                                   {"team", team.is_array() ? team : Json::array()}});
  Json analytics = Json::object({{"event_picks", Json(std::move(picks))},
                                 {"trinket_ids", trinkets},
                                 {"monster_species_ids", Json(std::move(species))}});
  // In this form run_id, outcome, round, wins and lives are found only inside match_entry;
  // ended_at and analytics stay at the top.
  if (terminal.match_entry_only) {
    return Json::object({{"ended_at", ended_at},
                         {"match_entry", std::move(match_entry)},
                         {"analytics", std::move(analytics)}});
  }
  // The same win count has two names: total_wins at the top level and wins inside match_entry.
  return Json::object({{"run_id", save.get("run_id")},
                       {"ended_at", ended_at},
                       {"outcome", outcome_text},
                       {"round", save.get("round")},
                       {"total_wins", save.get("wins")},
                       {"lives", save.get("lives")},
                       {"is_ranked", save.get("is_ranked")},
                       {"trainer_id", save.get("trainer_id")},
                       {"match_entry", std::move(match_entry)},
                       {"analytics", std::move(analytics)}});
}

void write_in_place(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent, and asking for an empty path to be created would be an error.
  // Folders that already exist are not an error.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw platform::failure_for(error, path.parent_path());
  }
  // Deliberately no temporary file: the game truncates and rewrites its saves,
  // and readers must cope with catching one half-written.
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (file == nullptr) throw platform::last_error_failure(path);
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  // errno is taken before fclose, which may change it. EIO stands in when the write came up short
  // but errno was left at 0, so that a short write is still reported.
  const int write_error = written == bytes.size() ? 0 : (errno != 0 ? errno : EIO);
  // Buffered bytes may reach the disk only on close, so a full disk can show up here first. The
  // file is closed whether or not the write succeeded, and an earlier write error takes precedence
  // over one from closing.
  if (std::fclose(file) != 0 && write_error == 0) throw platform::last_error_failure(path);
  if (write_error != 0)
    throw platform::failure_for(std::error_code(write_error, std::generic_category()), path);
}

// The whole journal is read, extended in memory and written out again, because a record has to go
// inside the JSON array and not after the end of the file.
void append_terminal_record(const std::filesystem::path& journal_path, const Json& record) {
  Json journal;
  if (std::filesystem::exists(journal_path)) {
    try {
      journal = load_json_file(journal_path);
    } catch (const Failure& failure) {
      // A journal the game cannot read is started afresh, as the game does
      // with its own unreadable files.
      if (failure.is(kind::OSError)) throw;
      journal = Json();
    }
  }
  // Covers three cases at once: no file yet, a file that did not parse, and a document that is not
  // an object. Each starts a new journal with no records.
  if (!journal.is_object())
    journal = Json::object({{"journal_version", 2}, {"records", Json::array()}});
  Json* records = journal.find("records");
  // An object without a usable records array gets an empty one. The pointer is looked up again
  // because the earlier one was null or pointed to the replaced value.
  if (records == nullptr || !records->is_array()) {
    journal.set("records", Json::array());
    records = journal.find("records");
  }
  // The pointer refers into journal, so this changes the document that is written next.
  records->push_back(record);
  write_in_place(journal_path, indented_json(journal) + "\n");
}

void end_run_from_files(const std::filesystem::path& account_dir, std::optional<RunOutcome> outcome,
                        const std::string& ended_at) {
  const auto save_path = account_dir / "run_save.json";
  if (!std::filesystem::exists(save_path))
    throw platform::failure_for(std::make_error_code(std::errc::no_such_file_or_directory),
                                save_path);
  const Json save = load_json_file(save_path);
  if (!save.is_object()) throw Failure(kind::ValueError, "Expected object in run_save.json");
  // Lives of 0 or less mean lost, and 3 means won. Lives that are missing or not a number also
  // count as won, because only a number can show that none are left.
  if (!outcome) {
    const Json& lives = save.get("lives");
    const bool out_of_lives = lives.is_number() && lives.as_number() <= 0;
    outcome = out_of_lives ? RunOutcome::Lost : RunOutcome::Won;
  }
  // The record is built before anything is removed, so a save that cannot be read or is not an
  // object leaves the files as they were.
  const Json record = terminal_record_from_save(save, *outcome, ended_at);
  std::error_code error;
  std::filesystem::remove(save_path, error);
  if (error) throw platform::failure_for(error, save_path);
  // Removing a file that does not exist is not an error for std::filesystem::remove, so a run
  // without a backup can be ended as well.
  std::filesystem::remove(account_dir / "run_save.bak.json", error);
  if (error) throw platform::failure_for(error, (account_dir / "run_save.bak.json"));
  append_terminal_record(account_dir / "offline_journal.json", record);
}

}  // namespace dl::game_sim
