// A whole scripted Showdown: day 0 and every battle day, driven by the seed.
#include <algorithm>

#include "common/sanitize.h"
#include "common/time.h"
#include "failure/failure.h"
#include "tools/game_sim/game_sim.h"
#include "tools/replay_runner/battle.h"

namespace dl::game_sim {
namespace {

const std::vector<std::string> DAY_EVENTS = {"wandering_merchant", "mystery_egg",
                                             "training_grounds", "old_shrine", "rival_challenge"};

// The live opponent of a mismatch day: the slate's entry with one more
// trinket and a stronger first unit, as when the game re-rolls an opponent.
Opponent mismatched(Opponent opponent) {
  opponent.trinket_ids.push_back("trinket_cracked_lens");
  for (auto& slot : opponent.team) {
    if (slot) {
      slot->level += 1;
      break;
    }
  }
  return opponent;
}

}  // namespace

BattleResult stand_in_battle_result(const GameSim& sim) {
  const auto& opponent = sim.state().pending_battle_opponent;
  if (!opponent) throw Failure(kind::ValueError, "No battle is pending");
  // The same inputs the recorder preserves as pre-battle evidence: the
  // sanitized save without its pending opponent and slate, and the
  // sanitized live opponent.
  Json player = sanitize(sim.last_save());
  player.set("pending_battle_opponent", Json::object());
  player.erase("prefetched_slate");
  const Json evidence = Json::object(
      {{"playerData", std::move(player)}, {"opponentData", sanitize(opponent_json(*opponent))}});
  const Json recap = stand_in::play_battle(evidence, utc_now());
  return recap.get("winnerTeamId") == Json(0) ? BattleResult::Victory : BattleResult::Defeat;
}

void play_showdown(GameSim& sim, const ShowdownScript& script) {
  Rng& rng = sim.rng();
  sim.start_showdown();
  sim.choose_event(rng.between(0, 2));
  BattleResult last_result = script.outcome;
  for (int day = 1; day <= script.days; ++day) {
    const bool last = day == script.days;
    sim.begin_day();
    if (day > 1 && rng.chance(35)) {
      sim.offer_event(rng.pick(DAY_EVENTS));
      sim.choose_event(rng.between(0, 2));
    }
    for (int i = 0; i < script.shop_actions_per_day; ++i) sim.random_shop_action();

    std::optional<Opponent> opponent;
    if (script.mismatch_days.count(day) != 0) {
      opponent = mismatched(sim.slate_opponent(day).value_or(sim.generate_opponent(day)));
    }
    sim.pre_battle(std::move(opponent));

    BattleResult result = BattleResult::Victory;
    if (script.battle_results) {
      result = stand_in_battle_result(sim);
    } else if (last) {
      result = script.outcome;
    } else if (sim.state().lives > 1 && rng.chance(35)) {
      result = BattleResult::Defeat;
    }
    last_result = result;
    // Losing the last battle of a lost run ends it: every life left is gone.
    const int lives_lost =
        last && result == BattleResult::Defeat ? std::max(sim.state().lives, 1) : 1;
    std::optional<PendingReward> reward;
    if (result == BattleResult::Victory) reward = sim.make_trinket_reward();
    const bool seen = script.skip_post_battle_days.count(day) == 0;
    sim.post_battle(result, reward, seen, lives_lost);
    if (reward && !reward->options.empty()) sim.choose_reward(rng.pick(reward->options));
    // A run whose battles the stand-in decides ends when no life is left.
    if (script.battle_results && sim.state().lives <= 0) break;
  }
  if (script.end_run) {
    const BattleResult final_result = script.battle_results ? last_result : script.outcome;
    sim.end_run(final_result == BattleResult::Victory ? RunOutcome::Won : RunOutcome::Lost);
  }
}

}  // namespace dl::game_sim
