// game_sim: a stand-in for Quorvel Showdown that writes the game's own files
// (the save pair and the terminal journal) for scripted Showdowns.
//
// Tests, benchmarks and the demo use it instead of writing save files by hand.
//
// Overview
// --------
// A `GameSim` holds a small model of one run (`RunState`: run id, day, save
// sequence, wins, lives, gold, the six team slots, bench, shop, trinkets,
// event history, pending reward, pending opponent, prefetched slate, ...) and
// one account folder `<userdata>/accounts/<account>/`. Each moment of the game
// is one call that changes the model and writes what the game writes then:
//
//   SimOptions options;
//   options.userdata_dir = dir;    // the game's userdata folder
//   options.seed = 7;              // everything the run does follows from it
//   GameSim sim(options);
//   sim.start_showdown();          // day 0, slate for days 1..slate_days (complete)
//   sim.choose_event(1);           // the day-0 starter event is resolved
//   sim.begin_day();               // day 1 starts, fresh shop
//   sim.shop_reroll();             // shop changes inside the day (same round)
//   sim.pre_battle();              // pending_battle_opponent = slate entry of the day
//   sim.post_battle(BattleResult::Victory, sim.make_trinket_reward());
//   sim.choose_reward(sim.state().pending_reward->options[1]);
//   sim.begin_day();               // day 2 ...
//   sim.end_run(RunOutcome::Won);  // save pair removed, record appended to offline_journal.json
//
// Every save works as the game's does: save_seq grows by one, the previous
// content of run_save.json becomes run_save.bak.json, and both files are
// rewritten in place (open, truncate, write; not atomically), so a reader can
// catch a file half-written. The first save of a run writes the same content
// to both files. The run ends by removing run_save.json, then
// run_save.bak.json, then appending to offline_journal.json.
//
// Every write is reported to the step hook (`set_step_hook`) with its kind,
// day and save_seq; `observable` is false for a save that the game overwrites
// at once (a skipped post-battle save), so a test that observes after each
// step, or the command line that pauses between steps, can leave it unseen.
//
// `play_showdown(sim, script)` plays a whole scripted Showdown of N days;
// with the same seed and script it writes byte-identical files. Battle
// results, shop actions, events and reward picks come from the seed; the
// last battle's result is `script.outcome`. `SimOptions::realistic_size`
// pads every save with the kind of members the game carries but the recorder
// does not read, to about `target_save_bytes` (50 KB by default).
//
// For failure tests, `write_malformed_pair(Malformation)` writes a broken pair
// built from the current state (missing backup, not an object, half-written,
// two different runs, bad run id, bad day or save_seq, team not six slots,
// ...), `write_pair` writes any two documents, `write_terminal_journal`
// writes any journal, and `UnstableFileWriter` keeps rewriting a file so that
// no stable read ever settles.
//
// Types in the written files follow the game: integers for round, save_seq,
// wins, lives, gold, shop_rank, level; booleans for is_shiny and the mode
// flags; empty slots are null; an absent pending reward or opponent is {}.
// Saves also carry private members (account_id, display_name,
// faced_run_ids, ...) that the recorder must drop from every copy.
//
// Failures are dl::Failure: ValueError for a move the game would not allow
// (buying from an empty shop slot, a reward option that was not offered, ...),
// OSError kinds for file errors. A GameSim is not thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace dl::game_sim {

// Deterministic pseudo-random numbers (splitmix64): the same seed gives the
// same sequence on every machine and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, bound); bound must be above 0.
  std::uint64_t below(std::uint64_t bound);
  // Uniform in [low, high].
  int between(int low, int high);
  // True with the given probability in percent.
  bool chance(int percent);
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

struct Unit {
  std::string species_id;
  int level = 1;
  bool is_shiny = false;
  std::int64_t uid = 0;  // the game's own unit id; not read by the recorder
  int xp = 0;
};
using Slot = std::optional<Unit>;  // nullopt is written as null
using Team = std::array<Slot, 6>;

struct Opponent {
  int round = 0;
  std::string trainer_id;
  std::vector<std::string> trinket_ids;
  Team team;
  std::string display_name;  // private; sanitized copies must not hold it
  std::string ghost_run_id;  // the run this opponent was recorded from; written as run_id (private)
  int rating = 1000;
};

// A shop entry: bought (null), a unit, or an item id string.
using ShopEntry = std::variant<std::monostate, Unit, std::string>;

struct EventChoice {
  std::string event_id;
  int choice_index = 0;
  int round = 0;
};

struct PendingReward {
  std::string reward_type = "trinket";
  std::string monster_id;  // species the reward comes from
  std::vector<std::string> options;
  bool take_all = false;
};

// The model of one run; save_json() turns it into the game's save document.
struct RunState {
  std::string run_id;
  std::string account_id;    // private; sanitized copies must not hold it
  std::string display_name;  // private
  std::string trainer_id;
  int round = 0;
  std::int64_t save_seq = 0;
  int wins = 0;
  int lives = 3;
  int gold = 10;
  int shop_rank = 1;
  std::vector<std::string> trinket_ids;
  std::vector<std::string> used_trinket_ids;
  Team team;
  std::vector<Slot> bench = std::vector<Slot>(4);
  std::vector<ShopEntry> shop_content;
  int shop_roll_seq = 0;
  int round_action_seq = 0;
  int items_bought_this_round = 0;
  std::vector<EventChoice> event_history;
  std::optional<PendingReward> pending_reward;
  std::optional<Opponent> pending_battle_opponent;
  std::string pending_event_id;                            // "" when none
  std::string queued_event_id;                             // "" when none
  std::vector<std::pair<int, Opponent>> prefetched_slate;  // in the game's order
  bool slate_prefetch_complete = false;
  bool is_ranked = false;
  bool is_endless_mode = false;
  bool is_curated_run = false;
  std::vector<std::string> faced_run_ids;  // private; one per battle fought
  // Further members written after the known ones (tests may add any).
  Json extra = Json::object();
};

struct SimOptions {
  std::filesystem::path userdata_dir;
  std::string account = "player-1";
  std::uint64_t seed = 1;
  int starting_lives = 3;
  int starting_gold = 10;
  int slate_days = 3;          // days prefetched at day 0
  bool slate_complete = true;  // slate_prefetch_complete at day 0
  bool ranked = false;
  bool realistic_size = false;  // pad saves to about target_save_bytes
  std::size_t target_save_bytes = 50 * 1024;
  // Simulated clock for the game's own time members (saved_at, ended_at):
  // seconds since the epoch of the first save, advanced per save.
  std::int64_t clock_start_unix = 1772366400;  // 2026-03-01T12:00:00Z
};

enum class BattleResult { Victory, Defeat };
enum class RunOutcome { Won, Lost };

// One write of the game, as the step hook sees it.
struct Step {
  std::string kind;  // "day-start", "shop", "pre-battle", "post-battle", "run-ended", ...
  int day = 0;
  std::int64_t save_seq = 0;
  bool observable = true;  // false: the game overwrites this save at once
};
using StepHook = std::function<void(const Step&)>;

struct TerminalOptions {
  // Written as the record's outcome instead of "won"/"lost" (e.g. "victory").
  std::optional<std::string> outcome_text;
  // Leave the top-level summary members out, so that readers must fall back
  // to match_entry.
  bool match_entry_only = false;
};

enum class Malformation {
  MissingBackup,            // run_save.json alone
  CurrentNotObject,         // run_save.json holds a JSON array
  BackupNotObject,          // run_save.bak.json holds a JSON array
  CurrentTruncated,         // run_save.json cut off mid-write (invalid JSON)
  DifferentRuns,            // the backup belongs to another run
  MissingRunId,             // run_id absent from run_save.json
  EmptyRunId,               // run_id ""
  DayNotInteger,            // round "2" (text)
  NegativeDay,              // round -1
  MissingSaveSeq,           // save_seq absent
  SaveSeqNotInteger,        // save_seq 4.5
  TeamNotSixSlots,          // five team slots
  TeamSlotNotObject,        // a team slot holding text
  OpponentTeamNotSixSlots,  // the pending opponent's team has five slots
};

class GameSim {
 public:
  explicit GameSim(SimOptions options);

  const SimOptions& options() const { return options_; }
  RunState& state() { return state_; }
  const RunState& state() const { return state_; }
  Rng& rng() { return rng_; }

  std::filesystem::path account_dir() const;
  std::filesystem::path save_path() const;     // run_save.json
  std::filesystem::path backup_path() const;   // run_save.bak.json
  std::filesystem::path journal_path() const;  // offline_journal.json

  void set_step_hook(StepHook hook) { hook_ = std::move(hook); }
  const std::vector<Step>& steps() const { return steps_; }

  // --- moments of a run; each writes one save unless said otherwise ---

  // A new run at day 0: fresh run id, trainer, three starter units, the
  // prefetched slate and a pending starter event.
  void start_showdown();
  // Next day: round + 1, gold income, a fresh shop, no pending opponent.
  void begin_day();
  void shop_reroll();
  // Buys a shop entry: a unit goes to the first free team slot (else the
  // bench), an item levels up the first unit.
  void shop_buy(std::size_t shop_index);
  void shop_sell(int team_slot);
  void move_unit(int from_slot, int to_slot);
  void shop_rank_up();
  // One of the shop actions above that is possible now, chosen by the seed.
  void random_shop_action();
  void offer_event(const std::string& event_id);
  void choose_event(int choice_index);
  // Sets the pending opponent: the slate entry of the day, else a generated
  // one, or the given opponent (its round is set to the day).
  void pre_battle(std::optional<Opponent> opponent = {});
  // Clears the pending opponent and counts the battle: a victory adds a win,
  // a defeat costs `lives_lost` lives (default 1). A reward, when given,
  // is pending in the same save. observable=false marks the save as
  // overwritten at once (the recorder never sees it).
  void post_battle(BattleResult result, std::optional<PendingReward> reward = {},
                   bool observable = true, std::optional<int> lives_lost = {});
  // Resolves the pending reward: the option is added to trinket_ids (all
  // options when take_all), the pending reward becomes {}.
  void choose_reward(const std::string& option);
  // Three trinket options from the seed, from a unit of the team.
  PendingReward make_trinket_reward();
  // Removes the save pair and appends the run's record to offline_journal.json.
  void end_run(RunOutcome outcome, const TerminalOptions& terminal = {});
  // Writes the state as it is (after direct edits of state()) as the next save.
  void save(const std::string& kind, bool observable = true);

  // --- documents ---

  // The save document the game would write for the current state.
  Json save_json() const;
  // The slate entry for a day, when the slate holds one.
  std::optional<Opponent> slate_opponent(int day) const;
  // A generated opponent for a day (deterministic by seed and day).
  Opponent generate_opponent(int day) const;
  // The terminal journal record for the run as it stands.
  Json terminal_record(RunOutcome outcome, const TerminalOptions& terminal = {}) const;
  // Content of the last save written, and of the one before it (the backup).
  const Json& last_save() const { return last_save_; }

  // --- deliberately broken files for failure tests ---

  void write_malformed_pair(Malformation kind);
  // Writes any two documents as the pair (in place; backup first).
  void write_pair(const Json& current, const Json& backup);
  // Replaces offline_journal.json with any document.
  void write_terminal_journal(const Json& journal);

 private:
  void write_save(const Json& document, const std::string& kind, bool observable);
  void report(Step step);
  Unit new_unit(const std::string& species, int level);
  std::vector<ShopEntry> roll_shop();
  Json padding_members() const;

  SimOptions options_;
  RunState state_;
  Rng rng_;
  std::int64_t next_uid_ = 1000;
  bool run_started_ = false;
  Json last_save_;
  Json padding_;  // built once per run when realistic_size is on
  StepHook hook_;
  std::vector<Step> steps_;
};

// --- documents without a GameSim ---

Json unit_json(const Unit& unit);
Json slot_json(const Slot& slot);
Json team_json(const Team& team);
Json opponent_json(const Opponent& opponent);
// The save document of a state (members in the game's order); `padding`
// members, when an object, are appended at the end.
Json save_document(const RunState& state, std::int64_t saved_at_unix, const Json& padding);
// The terminal record built from a save document (as written by the game,
// e.g. read back from run_save.json): used by `game_sim end`.
Json terminal_record_from_save(const Json& save, RunOutcome outcome, const std::string& ended_at,
                               const TerminalOptions& terminal = {});
// Appends a record to `<account_dir>/offline_journal.json`, creating it when
// absent, rewriting it in place.
void append_terminal_record(const std::filesystem::path& journal_path, const Json& record);
// Ends the run of an account folder from its files: removes the pair and
// appends the record. The outcome defaults to lost when lives are 0 or less.
// Fails with FileNotFoundError when the account has no run_save.json.
void end_run_from_files(const std::filesystem::path& account_dir, std::optional<RunOutcome> outcome,
                        const std::string& ended_at);

// Writes bytes to a file the way the game does: open, truncate, write, close
// (no temporary file, no rename). Creates missing folders.
void write_in_place(const std::filesystem::path& path, const std::string& bytes);

// --- scripted Showdowns ---

struct ShowdownScript {
  int days = 3;
  BattleResult outcome = BattleResult::Victory;  // result of the last day's battle
  // Post-battle save overwritten at once by the next save (the reward choice
  // or the next day). On the last day only end_run follows it, which removes
  // the pair; without end_run it stays on disk and will be seen.
  std::set<int> skip_post_battle_days;
  std::set<int> mismatch_days;  // live opponent differs from the slate
  int shop_actions_per_day = 2;
  bool end_run = false;  // end the run after the last day
  // Every battle is fought by the replay runner stand-in's battle
  // (dl::stand_in::play_battle) between the board of the pre-battle save and
  // the pending opponent, so the game's results are the ones a replay
  // finds. `outcome` is then not used; a defeat costs one life, the run
  // stops early when no life is left, and a defeat on the last day costs
  // every remaining life.
  bool battle_results = false;
};

// The result the stand-in battle gives for the battle pending now (player
// board of the last save against its pending opponent): Victory when the
// player's team wins, Defeat on a loss or a draw. Fails with ValueError when
// no battle is pending.
BattleResult stand_in_battle_result(const GameSim& sim);

// Plays day 0 and days 1..days. Days before the last win or lose by the seed
// but never run out of lives; the last day's battle has `script.outcome`,
// and a defeat there costs every remaining life (unless `battle_results`
// lets the stand-in battle decide every battle). A victory brings a trinket
// reward that is chosen in the next save.
void play_showdown(GameSim& sim, const ShowdownScript& script);

// How UnstableFileWriter puts each version on disk.
enum class RewriteMode {
  // Temporary file and rename: every read sees one whole version, so two
  // reads a moment apart always differ and never fail to parse.
  Replace,
  // Open, truncate, write, as the game does: reads also catch the file empty
  // or half-written (which then fail to parse).
  InPlace,
};

// Keeps rewriting a file with ever-changing content (the document with a
// counter member "autosave_tick") on a thread of its own, so that two reads a
// moment apart never agree. Stops after `rewrites` writes (0: until stopped)
// and leaves the last content, a whole document.
class UnstableFileWriter {
 public:
  UnstableFileWriter(std::filesystem::path path, Json document,
                     std::chrono::microseconds interval = std::chrono::microseconds(500),
                     std::size_t rewrites = 0, RewriteMode mode = RewriteMode::Replace);
  ~UnstableFileWriter();
  UnstableFileWriter(const UnstableFileWriter&) = delete;
  UnstableFileWriter& operator=(const UnstableFileWriter&) = delete;
  void stop();
  std::size_t writes() const { return writes_.load(); }

 private:
  std::filesystem::path path_;
  Json document_;
  std::chrono::microseconds interval_;
  std::size_t rewrites_;
  RewriteMode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> writes_{0};
  std::thread thread_;
};

}  // namespace dl::game_sim
