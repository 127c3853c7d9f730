// The simulated game: one run of Quorvel Showdown and the saves it writes.
#include "tools/game_sim/game_sim.h"

#include <algorithm>
#include <cstdio>

#include "common/time.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::game_sim {
namespace {

// Plays one game run in memory and writes it out as a save file, a backup and a journal of ended
// runs. A run opens with start_showdown; shop, event, battle and reward actions then check their
// preconditions, change state_ and call save, which numbers the document, writes the backup before
// the current file and reports a step to the hook. A battle needs pre_battle before post_battle,
// and end_run removes both save files before it appends to the journal. Random choices come from
// seeded generators, with separate streams for opponents and filler. The rest writes deliberately
// broken saves and rewrites a file from a background thread.
const std::vector<std::string> SPECIES = {
    "emberfox",  "tidecrab", "mossling",   "voltwing",   "stonehorn", "duskmoth",
    "frostpup",  "sparkbug", "briarcat",   "glimmerfin", "cinderbat", "thornback",
    "puddlekit", "galeowl",  "rustbeetle", "shadeling",  "sunmane",   "coralisk"};
const std::vector<std::string> TRAINERS = {"trainer_wren",    "trainer_odile", "trainer_basso",
                                           "trainer_kestrel", "trainer_mirel", "trainer_tamsin"};
const std::vector<std::string> TRINKETS = {
    "trinket_iron_charm",   "trinket_ember_locket", "trinket_tide_pearl",  "trinket_sage_leaf",
    "trinket_storm_bell",   "trinket_lucky_coin",   "trinket_bone_flute",  "trinket_moon_prism",
    "trinket_thorn_collar", "trinket_quartz_eye",   "trinket_owl_feather", "trinket_ash_ring"};
const std::vector<std::string> ITEMS = {"item_berry", "item_candy", "item_whetstone"};
const std::vector<std::string> EVENTS = {"wandering_merchant", "mystery_egg", "training_grounds",
                                         "old_shrine", "rival_challenge"};
const std::vector<std::string> NAMES = {"Juniper", "Rook", "Sable", "Marlo", "Ivy", "Pax", "Quill"};

// Saved times come from this step, not from the wall clock: save 4 is stamped 60 seconds after
// clock_start_unix.
constexpr std::int64_t SECONDS_PER_SAVE = 15;
constexpr int UNIT_COST = 3;
constexpr int ITEM_COST = 2;

// Fills from the last digit backwards, so short values get leading zeros and bits beyond the asked
// width are dropped: hex_of(0x1A3, 2) gives "a3".
std::string hex_of(std::uint64_t value, int digits) {
  static const char* HEX = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = HEX[value & 0xF];
    value >>= 4;
  }
  return out;
}

// A run id in the form the game uses: a UUID-like hex text.
std::string uuid_text(Rng& rng) {
  // Two draws give 128 bits: the first fills the 8-4-4 groups, the second the 4-12 groups.
  const std::uint64_t a = rng.next();
  const std::uint64_t b = rng.next();
  return hex_of(a >> 32, 8) + "-" + hex_of((a >> 16) & 0xFFFF, 4) + "-" + hex_of(a & 0xFFFF, 4) +
         "-" + hex_of(b >> 48, 4) + "-" + hex_of(b & 0xFFFFFFFFFFFFULL, 12);
}

// Returns the lowest free index, or -1 for a full team, so callers must test the result before
// indexing.
int first_empty(const Team& team) {
  for (int i = 0; i < 6; ++i) {
    if (!team[static_cast<std::size_t>(i)]) return i;
  }
  return -1;
}

int count_units(const Team& team) {
  return static_cast<int>(
      std::count_if(team.begin(), team.end(), [](const Slot& s) { return s.has_value(); }));
}

void check_slot(int slot) {
  if (slot < 0 || slot > 5)
    throw Failure(kind::ValueError, "Team slot out of range: " + std::to_string(slot));
}

std::string format_unix(std::int64_t seconds) {
  return format_utc(SystemTime(std::chrono::seconds(seconds)));
}

}  // namespace

// --- Rng ---

std::uint64_t Rng::next() {
  // This is the SplitMix64 generator. The additions and multiplications rely on unsigned
  // wraparound, and a change to any constant changes every run made from a given seed.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t Rng::below(std::uint64_t bound) {
  // A zero bound would divide by zero below. Other bounds give 0 to bound - 1.
  if (bound == 0) throw Failure(kind::ValueError, "Empty range");
  return next() % bound;
}

// Both ends are included: between(1, 6) draws 0 to 5 and adds 1. Callers must pass low no greater
// than high.
int Rng::between(int low, int high) {
  return low + static_cast<int>(below(static_cast<std::uint64_t>(high - low + 1)));
}

// The draw is 0 to 99, so chance(4) is true for 0 to 3, chance(0) is never true and chance(100)
// always is.
bool Rng::chance(int percent) { return static_cast<int>(below(100)) < percent; }

// --- GameSim ---

GameSim::GameSim(SimOptions options) : options_(std::move(options)), rng_(options_.seed) {
  // The seed is read from options_, because the constructor's parameter has been moved from by
  // then. start_showdown replaces state_ and has to set lives and gold again.
  state_.lives = options_.starting_lives;
  state_.gold = options_.starting_gold;
}

std::filesystem::path GameSim::account_dir() const {
  return options_.userdata_dir / "accounts" / options_.account;
}
std::filesystem::path GameSim::save_path() const { return account_dir() / "run_save.json"; }
std::filesystem::path GameSim::backup_path() const { return account_dir() / "run_save.bak.json"; }
std::filesystem::path GameSim::journal_path() const {
  return account_dir() / "offline_journal.json";
}

Unit GameSim::new_unit(const std::string& species, int level) {
  Unit unit;
  unit.species_id = species;
  unit.level = level;
  unit.is_shiny = rng_.chance(4);
  // The counter lives outside RunState, so start_showdown does not restart it and uids stay
  // distinct across the runs of one simulator.
  unit.uid = next_uid_++;
  return unit;
}

std::vector<ShopEntry> GameSim::roll_shop() {
  std::vector<ShopEntry> shop;
  // Integer division gives three units at rank 1 and four from rank 2 upwards. The rank also caps
  // unit levels and must be at least 1, or the level draw has an empty range.
  const int units = 3 + std::min(state_.shop_rank, 3) / 2;
  for (int i = 0; i < units; ++i) {
    shop.emplace_back(new_unit(rng_.pick(SPECIES), rng_.between(1, state_.shop_rank)));
  }
  shop.emplace_back(rng_.pick(ITEMS));
  return shop;
}

// The result depends only on the seed and the day, so an opponent generated late equals the one
// the slate would have held for that day.
Opponent GameSim::generate_opponent(int day) const {
  // Its own stream per day, so a day's opponent does not depend on how much
  // of the main stream the run has used.
  Rng rng(options_.seed * 0x100000001B3ULL + static_cast<std::uint64_t>(day) * 7919 + 17);
  Opponent opponent;
  opponent.round = day;
  opponent.trainer_id = rng.pick(TRAINERS);
  opponent.display_name = rng.pick(NAMES) + "#" + std::to_string(rng.between(1000, 9999));
  opponent.ghost_run_id = uuid_text(rng);
  opponent.rating = rng.between(900, 1400);
  // Day 1 brings one trinket and three units; trinkets stop growing at three on day 3 and units at
  // six on day 4. The same trinket can be drawn twice.
  const int trinkets = std::min(day, 3);
  for (int i = 0; i < trinkets; ++i) opponent.trinket_ids.push_back(rng.pick(TRINKETS));
  const int units = std::min(day + 2, 6);
  std::vector<int> slots = {0, 1, 2, 3, 4, 5};
  for (int i = 0; i < units; ++i) {
    // A partial shuffle: step i swaps position i with one from i to 5, so slots already handed out
    // are not drawn again. For i = 2 the draw is 0 to 3 and the position 2 to 5.
    const auto at = static_cast<std::size_t>(i) + rng.below(static_cast<std::uint64_t>(6 - i));
    std::swap(slots[static_cast<std::size_t>(i)], slots[at]);
    Unit unit;
    unit.species_id = rng.pick(SPECIES);
    unit.level = rng.between(1, day + 1);
    unit.is_shiny = rng.chance(5);
    // The index stays below 10, so days cannot share a uid: day 3, unit 2 gets 500032.
    unit.uid = 500000 + day * 10 + i;
    opponent.team[static_cast<std::size_t>(slots[static_cast<std::size_t>(i)])] = unit;
  }
  return opponent;
}

// Returns a copy, or nothing when the day has not been prefetched; pre_battle then generates the
// opponent instead.
std::optional<Opponent> GameSim::slate_opponent(int day) const {
  for (const auto& [slate_day, opponent] : state_.prefetched_slate) {
    if (slate_day == day) return opponent;
  }
  return std::nullopt;
}

void GameSim::start_showdown() {
  // Replacing the whole state drops everything from an earlier run, including its save_seq and any
  // pending battle or reward.
  state_ = RunState{};
  state_.run_id = uuid_text(rng_);
  state_.account_id = "acct-" + hex_of(rng_.next(), 12);
  state_.display_name = rng_.pick(NAMES) + "#" + std::to_string(rng_.between(1000, 9999));
  state_.trainer_id = rng_.pick(TRAINERS);
  state_.lives = options_.starting_lives;
  state_.gold = options_.starting_gold;
  state_.is_ranked = options_.ranked;
  std::vector<int> slots = {0, 1, 2, 3, 4, 5};
  for (int i = 0; i < 3; ++i) {
    // The same partial shuffle as in generate_opponent, here on the main stream, puts three
    // starters in distinct slots.
    const auto at = static_cast<std::size_t>(i) + rng_.below(static_cast<std::uint64_t>(6 - i));
    std::swap(slots[static_cast<std::size_t>(i)], slots[at]);
    state_.team[static_cast<std::size_t>(slots[static_cast<std::size_t>(i)])] =
        new_unit(rng_.pick(SPECIES), 1);
  }
  state_.shop_content = roll_shop();
  for (int day = 1; day <= options_.slate_days; ++day) {
    state_.prefetched_slate.emplace_back(day, generate_opponent(day));
  }
  state_.slate_prefetch_complete = options_.slate_complete;
  state_.pending_event_id = "starter_choice";
  run_started_ = true;
  // Comes after the state is filled, because the filler is sized by measuring a save of the
  // current state.
  padding_ = options_.realistic_size ? padding_members() : Json();
  // A null last save makes write_save put this run's first document in both files instead of
  // backing up leftovers from an earlier run.
  last_save_ = Json();
  save("showdown-start");
}

// Opens the next day: the per-day counters restart and an unfought battle is dropped. An
// unanswered event or reward is left pending.
void GameSim::begin_day() {
  state_.round += 1;
  state_.gold += 5;
  state_.items_bought_this_round = 0;
  state_.round_action_seq = 0;
  state_.pending_battle_opponent.reset();
  state_.shop_content = roll_shop();
  if (!state_.slate_prefetch_complete) {
    // The game finishes fetching the slate in the background: one more day,
    // and the slate is then complete.
    const int next_day =
        state_.prefetched_slate.empty() ? 1 : state_.prefetched_slate.back().first + 1;
    // Continues from the last day in the slate: after day 4 it adds day 5, and an empty slate
    // starts at day 1.
    state_.prefetched_slate.emplace_back(next_day, generate_opponent(next_day));
    state_.slate_prefetch_complete = true;
  }
  save("day-start");
}

void GameSim::shop_reroll() {
  // As in the other shop actions, the check comes before any change, so a refused action leaves
  // the state and the files as they were.
  if (state_.gold < 1) throw Failure(kind::ValueError, "Not enough gold to reroll the shop");
  state_.gold -= 1;
  // Counts rerolls over the whole run; begin_day resets round_action_seq but not this.
  state_.shop_roll_seq += 1;
  state_.round_action_seq += 1;
  state_.shop_content = roll_shop();
  save("shop");
}

void GameSim::shop_buy(std::size_t shop_index) {
  if (shop_index >= state_.shop_content.size()) {
    throw Failure(kind::ValueError, "No shop entry " + std::to_string(shop_index));
  }
  ShopEntry& entry = state_.shop_content[shop_index];
  if (const auto* unit = std::get_if<Unit>(&entry)) {
    if (state_.gold < UNIT_COST) throw Failure(kind::ValueError, "Not enough gold to buy a unit");
    const int slot = first_empty(state_.team);
    if (slot >= 0) {
      state_.team[static_cast<std::size_t>(slot)] = *unit;
    } else {
      // The bench is used only once the team is full.
      auto free =
          std::find_if(state_.bench.begin(), state_.bench.end(), [](const Slot& s) { return !s; });
      if (free == state_.bench.end()) throw Failure(kind::ValueError, "Team and bench are full");
      *free = *unit;
    }
    state_.gold -= UNIT_COST;
  } else if (std::holds_alternative<std::string>(entry)) {
    if (state_.gold < ITEM_COST) throw Failure(kind::ValueError, "Not enough gold to buy an item");
    auto target = std::find_if(state_.team.begin(), state_.team.end(),
                               [](const Slot& s) { return s.has_value(); });
    // The item goes to the first filled slot and adds one level, whichever item it is.
    if (target == state_.team.end()) throw Failure(kind::ValueError, "No unit to use the item on");
    (*target)->level += 1;
    state_.gold -= ITEM_COST;
  } else {
    throw Failure(kind::ValueError,
                  "Shop entry " + std::to_string(shop_index) + " was already bought");
  }
  // Marks the entry as bought but keeps it in the list, so the other indexes stay valid. The unit
  // pointer above points into this entry, so the copy to the team must happen first.
  entry = std::monostate{};
  state_.items_bought_this_round += 1;
  state_.round_action_seq += 1;
  save("shop");
}

void GameSim::shop_sell(int team_slot) {
  check_slot(team_slot);
  Slot& slot = state_.team[static_cast<std::size_t>(team_slot)];
  if (!slot) throw Failure(kind::ValueError, "No unit in team slot " + std::to_string(team_slot));
  // The refund is the unit's level, so a level 1 unit bought for 3 gold returns 1. It has to be
  // read before the slot is emptied.
  state_.gold += slot->level;
  slot.reset();
  state_.round_action_seq += 1;
  save("shop");
}

void GameSim::move_unit(int from_slot, int to_slot) {
  check_slot(from_slot);
  check_slot(to_slot);
  if (!state_.team[static_cast<std::size_t>(from_slot)]) {
    throw Failure(kind::ValueError, "No unit in team slot " + std::to_string(from_slot));
  }
  // A swap covers both cases: an occupied target trades places, an empty one leaves the source
  // slot empty. Moving to the same slot changes nothing but still counts as an action and a save.
  std::swap(state_.team[static_cast<std::size_t>(from_slot)],
            state_.team[static_cast<std::size_t>(to_slot)]);
  state_.round_action_seq += 1;
  save("shop");
}

void GameSim::shop_rank_up() {
  // Going from rank 1 to 2 costs 5 gold, and each further rank one more. There is no upper limit
  // here; the cap of 5 applies only to random play.
  const int cost = 4 + state_.shop_rank;
  if (state_.gold < cost) throw Failure(kind::ValueError, "Not enough gold to raise the shop rank");
  state_.gold -= cost;
  state_.shop_rank += 1;
  state_.round_action_seq += 1;
  save("shop");
}

// Lists the actions whose preconditions hold now, then draws one and calls its public method. The
// conditions must stay in step with the checks in those methods, or random play could throw.
void GameSim::random_shop_action() {
  enum Action { Reroll, BuyUnit, BuyItem, Sell, Move, RankUp };
  std::vector<Action> possible;
  std::vector<std::size_t> unit_entries;
  std::vector<std::size_t> item_entries;
  for (std::size_t i = 0; i < state_.shop_content.size(); ++i) {
    if (std::holds_alternative<Unit>(state_.shop_content[i])) unit_entries.push_back(i);
    if (std::holds_alternative<std::string>(state_.shop_content[i])) item_entries.push_back(i);
  }
  const int units = count_units(state_.team);
  // Mirrors shop_buy: a unit fits in a free team slot or, when the team is full, on the bench.
  const bool room = units < 6 || std::any_of(state_.bench.begin(), state_.bench.end(),
                                             [](const Slot& s) { return !s; });
  if (state_.gold >= 1) possible.push_back(Reroll);
  if (state_.gold >= UNIT_COST && room && !unit_entries.empty()) {
    possible.push_back(BuyUnit);
    possible.push_back(BuyUnit);  // the common move, twice as likely
  }
  if (state_.gold >= ITEM_COST && units > 0 && !item_entries.empty()) possible.push_back(BuyItem);
  // With this floor, a random sale leaves at least two units on the team.
  if (units >= 3) possible.push_back(Sell);
  if (units > 0) possible.push_back(Move);
  if (state_.gold >= 4 + state_.shop_rank && state_.shop_rank < 5) possible.push_back(RankUp);
  if (possible.empty()) {
    // Nothing to afford and nothing to move: the player only looks around,
    // which the game still counts as an action.
    state_.round_action_seq += 1;
    save("shop");
    return;
  }
  std::vector<int> filled;
  for (int i = 0; i < 6; ++i) {
    if (state_.team[static_cast<std::size_t>(i)]) filled.push_back(i);
  }
  switch (possible[rng_.below(possible.size())]) {
    case Reroll: shop_reroll(); break;
    case BuyUnit: shop_buy(rng_.pick(unit_entries)); break;
    case BuyItem: shop_buy(rng_.pick(item_entries)); break;
    case Sell: shop_sell(rng_.pick(filled)); break;
    case Move: {
      const int from = rng_.pick(filled);
      int to = rng_.between(0, 4);
      // Skips the unit's own slot while keeping the other five equally likely: from slot 2, draws
      // 0 and 1 stay and 2, 3 and 4 become 3, 4 and 5.
      if (to >= from) to += 1;
      move_unit(from, to);
      break;
    }
    case RankUp: shop_rank_up(); break;
  }
}

void GameSim::offer_event(const std::string& event_id) {
  // Replaces an event that is still waiting; the replaced one does not enter the history.
  state_.pending_event_id = event_id;
  save("event-offered");
}

void GameSim::choose_event(int choice_index) {
  if (state_.pending_event_id.empty())
    throw Failure(kind::ValueError, "No event is waiting for a choice");
  // Recorded before the pending id is cleared, since the history entry needs it.
  state_.event_history.push_back({state_.pending_event_id, choice_index, state_.round});
  if (state_.pending_event_id == "starter_choice") {
    // The starter choice adds a level 1 unit, or nothing if the team is full. The index wraps over
    // the 18 species, so choice 20 gives the same species as choice 2.
    const int slot = first_empty(state_.team);
    if (slot >= 0)
      state_.team[static_cast<std::size_t>(slot)] =
          new_unit(SPECIES[static_cast<std::size_t>(choice_index) % SPECIES.size()], 1);
  } else {
    // Other events pay by choice: index 0 gives 1 gold, index 2 gives 3.
    state_.gold += 1 + choice_index;
  }
  state_.pending_event_id.clear();
  save("event-chosen");
}

void GameSim::pre_battle(std::optional<Opponent> opponent) {
  if (state_.round < 1) throw Failure(kind::ValueError, "There is no battle on day 0");
  // The caller's opponent wins, then the slate, then a generated one. value_or evaluates its
  // argument even on a slate hit, which has no side effect because generate_opponent leaves the
  // main random stream alone.
  Opponent chosen = opponent
                        ? std::move(*opponent)
                        : slate_opponent(state_.round).value_or(generate_opponent(state_.round));
  // Overwrites the round of a supplied opponent so the save agrees with the current day.
  chosen.round = state_.round;
  state_.pending_battle_opponent = std::move(chosen);
  save("pre-battle");
}

void GameSim::post_battle(BattleResult result, std::optional<PendingReward> reward, bool observable,
                          std::optional<int> lives_lost) {
  if (!state_.pending_battle_opponent) throw Failure(kind::ValueError, "No battle is pending");
  // Must read the opponent before it is reset below.
  state_.faced_run_ids.push_back(state_.pending_battle_opponent->ghost_run_id);
  if (result == BattleResult::Victory) {
    state_.wins += 1;
  } else {
    // Every result other than a victory costs lives, one unless the caller says otherwise.
    // Reaching zero does not end the run; the caller has to call end_run.
    state_.lives -= lives_lost.value_or(1);
  }
  for (auto& slot : state_.team) {
    if (slot) slot->xp += result == BattleResult::Victory ? 12 : 5;
  }
  state_.gold += 1;
  state_.pending_battle_opponent.reset();
  // Replaces the previous reward, so passing none also discards one that was never chosen.
  state_.pending_reward = std::move(reward);
  // The flag only travels with the reported step; both files are written either way.
  save("post-battle", observable);
}

PendingReward GameSim::make_trinket_reward() {
  PendingReward reward;
  std::vector<std::string> pool;
  for (const auto& trinket : TRINKETS) {
    // Trinkets already owned stay out of the pool. Each pick is then erased from it, so no option
    // repeats, and fewer than three are offered when the pool runs short.
    if (std::find(state_.trinket_ids.begin(), state_.trinket_ids.end(), trinket) ==
        state_.trinket_ids.end()) {
      pool.push_back(trinket);
    }
  }
  for (int i = 0; i < 3 && !pool.empty(); ++i) {
    const auto at = rng_.below(pool.size());
    reward.options.push_back(pool[at]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<std::string> species;
  for (const auto& slot : state_.team) {
    if (slot) species.push_back(slot->species_id);
  }
  // Empty when the team has no units. Two units of one species make that species twice as likely.
  reward.monster_id = species.empty() ? std::string() : rng_.pick(species);
  return reward;
}

void GameSim::choose_reward(const std::string& option) {
  if (!state_.pending_reward) throw Failure(kind::ValueError, "No reward is waiting for a choice");
  // A reference into the pending reward, so the trinkets must be copied out before the reset
  // below.
  const auto& options = state_.pending_reward->options;
  if (std::find(options.begin(), options.end(), option) == options.end()) {
    throw Failure(kind::ValueError, "Reward option was not offered: " + option);
  }
  // With take_all, naming any one offered option grants the whole list.
  if (state_.pending_reward->take_all) {
    state_.trinket_ids.insert(state_.trinket_ids.end(), options.begin(), options.end());
  } else {
    state_.trinket_ids.push_back(option);
  }
  state_.pending_reward.reset();
  save("reward-chosen");
}

Json GameSim::terminal_record(RunOutcome outcome, const TerminalOptions& terminal) const {
  // The run ends 10 seconds after its last save: with save_seq 4, that is 70 seconds after the
  // clock start.
  const std::int64_t ended = options_.clock_start_unix + state_.save_seq * SECONDS_PER_SAVE + 10;
  return terminal_record_from_save(save_json(), outcome, format_unix(ended), terminal);
}

void GameSim::end_run(RunOutcome outcome, const TerminalOptions& terminal) {
  if (!run_started_) throw Failure(kind::ValueError, "No run is in progress");
  // Built before any file is touched, so a failure here leaves the saves in place and the run
  // still open.
  const Json record = terminal_record(outcome, terminal);
  // The current save goes first: a reader then finds no run at all rather
  // than a save without its backup.
  std::error_code error;
  // A file that is already missing is not an error: remove then returns false with the error code
  // clear.
  std::filesystem::remove(save_path(), error);
  if (error) throw platform::failure_for(error, save_path());
  std::filesystem::remove(backup_path(), error);
  if (error) throw platform::failure_for(error, backup_path());
  append_terminal_record(journal_path(), record);
  run_started_ = false;
  report({"run-ended", state_.round, state_.save_seq, true});
}

void GameSim::save(const std::string& kind, bool observable) {
  // Raised before the document is built, so the number and the timestamp in the file belong to
  // this save.
  state_.save_seq += 1;
  write_save(save_json(), kind, observable);
}

// Does not advance save_seq, so terminal_record can call it and get the same number and time as
// the latest save.
Json GameSim::save_json() const {
  return save_document(state_, options_.clock_start_unix + state_.save_seq * SECONDS_PER_SAVE,
                       padding_);
}

void GameSim::write_save(const Json& document, const std::string& kind, bool observable) {
  const std::string text = indented_json(document) + "\n";
  std::string previous = text;
  // On the first save both files get the same text; afterwards the backup trails the current file
  // by one save. The bytes are taken from disk, so a malformed current file is carried into the
  // backup too, and the remembered document fills in only if the file is gone.
  if (!last_save_.is_null()) {
    // The game copies its current file over the backup before rewriting it.
    previous = std::filesystem::exists(save_path()) ? read_file_bytes(save_path())
                                                    : indented_json(last_save_) + "\n";
  }
  // The previous bytes are already in memory, and the backup is written first so they are on disk
  // before the current file is overwritten.
  write_in_place(backup_path(), previous);
  write_in_place(save_path(), text);
  last_save_ = document;
  report({kind, state_.round, state_.save_seq, observable});
}

void GameSim::report(Step step) {
  // Recorded before the hook runs, so the hook finds its own step already in steps_. It is called
  // synchronously, after the files for that step are written.
  steps_.push_back(step);
  if (hook_) hook_(steps_.back());
}

Json GameSim::padding_members() const {
  // What a real save carries besides the run: the player's collection,
  // tutorial flags, cosmetics, a friend list. None of it is read by the
  // recorder; it only gives the files their real size.
  Rng rng(options_.seed ^ 0xA5A5A5A5DEADBEEFULL);
  Json tutorials = Json::object();
  for (const char* flag :
       {"shop_intro", "battle_intro", "trinkets", "events", "merges", "ranked"}) {
    tutorials.set(flag, rng.chance(80));
  }
  JsonArray cosmetics;
  for (int i = 0; i < 12; ++i) cosmetics.emplace_back("cosmetic_" + hex_of(rng.next(), 6));
  JsonArray friends;
  for (int i = 0; i < 3; ++i) {
    friends.push_back(Json::object(
        {{"friend_code", hex_of(rng.next(), 10)},
         {"display_name", rng.pick(NAMES)},
         {"last_played_unix",
          Json(static_cast<long long>(options_.clock_start_unix - rng.between(0, 900000)))}}));
  }
  Json padding = Json::object({{"tutorial_flags", std::move(tutorials)},
                               {"cosmetics_owned", Json(std::move(cosmetics))},
                               {"friends", Json(std::move(friends))},
                               {"collection", Json::array()}});

  // Grow the collection until the whole save reaches the target size,
  // estimating the entries still needed from the size of those added so far.
  const auto size_now = [&] { return indented_json(save_document(state_, 0, padding)).size(); };
  // Each measurement serialises the whole save, which is why entries are added in batches rather
  // than measured one at a time.
  std::size_t size = size_now();
  std::size_t per_entry = 400;
  int counter = 0;
  // With a gap of 4000 bytes at 400 per entry, 10 entries are added; if they take 3000 bytes, the
  // estimate drops to 300 and the next batch is 3. At least one entry is added per pass, so the
  // loop ends at or a little above the target.
  while (size < options_.target_save_bytes) {
    const std::size_t wanted =
        std::max<std::size_t>(1, (options_.target_save_bytes - size) / per_entry);
    Json* collection = padding.find("collection");
    // The counter runs on across batches, so species and variant pairs do not repeat: entry 20 is
    // species index 2, variant 1.
    for (std::size_t i = 0; i < wanted; ++i, ++counter) {
      collection->push_back(Json::object({
          {"species_id", SPECIES[static_cast<std::size_t>(counter) % SPECIES.size()]},
          {"variant", counter / static_cast<int>(SPECIES.size())},
          {"times_seen", rng.between(1, 400)},
          {"times_fielded", rng.between(0, 120)},
          {"best_level", rng.between(1, 9)},
          {"shiny_seen", rng.chance(10)},
          {"first_seen_unix",
           Json(static_cast<long long>(options_.clock_start_unix - rng.between(0, 9000000)))},
          {"win_rate", static_cast<double>(rng.between(0, 1000)) / 1000.0},
      }));
    }
    const std::size_t grown = size_now();
    // The lower bound of 1 keeps the division at the top of the loop from dividing by zero.
    per_entry = std::max<std::size_t>(1, (grown - size) / wanted);
    size = grown;
  }
  return padding;
}

// --- malformed files ---

void GameSim::write_pair(const Json& current, const Json& backup) {
  // Same order as a normal save, backup first. Neither last_save_ nor the step list changes, so
  // the hook does not hear of these writes.
  write_in_place(backup_path(), indented_json(backup) + "\n");
  write_in_place(save_path(), indented_json(current) + "\n");
}

void GameSim::write_terminal_journal(const Json& journal) {
  // Replaces the whole journal, whereas end_run appends a record to it.
  write_in_place(journal_path(), indented_json(journal) + "\n");
}

void GameSim::write_malformed_pair(Malformation kind) {
  // Built from the next save the game would write; the model itself is left alone.
  RunState next = state_;
  // Only the copy is advanced, so the next real save uses this same number.
  next.save_seq += 1;
  const auto saved_at = options_.clock_start_unix + next.save_seq * SECONDS_PER_SAVE;
  Json current = save_document(next, saved_at, padding_);
  // Before the first save there is nothing to back up, so both files start from the same document.
  Json backup = last_save_.is_null() ? current : last_save_;
  switch (kind) {
    case Malformation::MissingBackup: {
      // Returns early because write_pair at the end would create the backup again.
      write_in_place(save_path(), indented_json(current) + "\n");
      std::error_code error;
      std::filesystem::remove(backup_path(), error);
      if (error) throw platform::failure_for(error, backup_path());
      return;
    }
    // Still valid JSON, but the top level is a one-element array instead of an object.
    case Malformation::CurrentNotObject: current = Json(JsonArray{current}); break;
    case Malformation::BackupNotObject: backup = Json(JsonArray{backup}); break;
    case Malformation::CurrentTruncated: {
      // Half the text is not valid JSON and cannot be held in a Json value, so this case writes
      // its files itself.
      const std::string text = indented_json(current);
      write_in_place(backup_path(), indented_json(backup) + "\n");
      write_in_place(save_path(), text.substr(0, text.size() / 2));
      return;
    }
    case Malformation::DifferentRuns: {
      // A generator with a shifted seed yields another run id without using up the main stream.
      Rng other(options_.seed + 1000003);
      backup.set("run_id", uuid_text(other));
      break;
    }
    case Malformation::MissingRunId: current.erase("run_id"); break;
    case Malformation::EmptyRunId: current.set("run_id", ""); break;
    // The right number in the wrong type: day 3 is written as the text "3".
    case Malformation::DayNotInteger: current.set("round", std::to_string(next.round)); break;
    case Malformation::NegativeDay: current.set("round", -1); break;
    case Malformation::MissingSaveSeq: current.erase("save_seq"); break;
    case Malformation::SaveSeqNotInteger:
      // Stays a number but not a whole one: 7 becomes 7.5.
      current.set("save_seq", static_cast<double>(next.save_seq) + 0.5);
      break;
    case Malformation::TeamNotSixSlots: current.find("team")->as_array().pop_back(); break;
    case Malformation::TeamSlotNotObject: current.find("team")->as_array()[0] = Json("x"); break;
    case Malformation::OpponentTeamNotSixSlots: {
      // Day 0 has no battle, so at least day 1 is used. The same day goes into the save and the
      // opponent, which leaves the five-slot team as the only mismatch between them.
      const int day = std::max(next.round, 1);
      Json opponent = opponent_json(slate_opponent(day).value_or(generate_opponent(day)));
      opponent.set("round", day);
      opponent.find("team")->as_array().pop_back();
      current.set("round", day);
      current.set("pending_battle_opponent", std::move(opponent));
      break;
    }
  }
  write_pair(current, backup);
}

// --- UnstableFileWriter ---

UnstableFileWriter::UnstableFileWriter(std::filesystem::path path, Json document,
                                       std::chrono::microseconds interval, std::size_t rewrites,
                                       RewriteMode mode)
    : path_(std::move(path)),
      document_(std::move(document)),
      interval_(interval),
      rewrites_(rewrites),
      mode_(mode) {
  // The first content is on disk before the constructor returns, so a reader
  // started right after never finds the file missing.
  write_in_place(path_, indented_json(document_) + "\n");
  // The constructor's write counts towards the limit: rewrites of 3 means this one and two from
  // the thread, and 0 means run until stopped.
  writes_ = 1;
  // The thread works on this object's members through the captured pointer, so it starts only
  // after the path, document and write count are set.
  thread_ = std::thread([this] {
    std::size_t counter = 1;
    while (!stop_.load() && (rewrites_ == 0 || writes_.load() < rewrites_)) {
      std::this_thread::sleep_for(interval_);
      // Each round starts from the original document, so ticks replace one another instead of
      // piling up and each version differs from the last.
      Json changed = document_;
      if (changed.is_object()) {
        changed.set("autosave_tick", Json(static_cast<long long>(counter)));
      } else {
        // A document that is not an object cannot take a member, so it is wrapped in an array
        // together with the counter.
        changed = Json(JsonArray{document_, Json(static_cast<long long>(counter))});
      }
      ++counter;
      try {
        if (mode_ == RewriteMode::Replace) {
          atomic_write_json(path_, changed);
        } else {
          write_in_place(path_, indented_json(changed) + "\n");
        }
      } catch (const Failure&) {
        // A reader holding the file (on Windows) makes a write fail now and
        // then; the game simply tries again at its next tick.
      }
      // Failed writes count as well, so a limited writer still finishes when a reader keeps
      // blocking it.
      writes_ += 1;
    }
  });
}

// Destroying a std::thread that is still joinable terminates the program, so the thread is joined
// here if the caller did not stop it.
UnstableFileWriter::~UnstableFileWriter() { stop(); }

void UnstableFileWriter::stop() {
  // The flag must be set before the join, or an unlimited writer would never end. The join can
  // wait for the current sleep and write to finish, and a second call finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace dl::game_sim
