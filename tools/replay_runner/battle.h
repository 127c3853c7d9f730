// The stand-in runner's battle: a small deterministic fight between the
// player's board (team 0, `playerData.team` of the pre-battle evidence) and the
// opponent's board (team 1, `opponentData.team`).
//
// Every unit gets a role from its species and stats from its level: strikers
// hit hard, guardians shield the weakest ally and their trainer, healers mend
// the most wounded ally, and pyro, venom and storm units inflict burn, poison
// and shock. The clock advances in 100 ms ticks; in each tick the standing
// units count down their cooldowns and cast in order of level (highest
// first), then slot. Attacks go to the first standing enemy, front row first;
// a side without standing units takes the hits on its trainer. Burn and
// poison hurt once a second (burn fades by one stack, poison stays), shock
// slows cooldowns by a tenth per stack and fades by one stack a second.
// The battle ends when a trainer falls, when no unit stands on either side,
// or after 60 s, when the trainer with more hit points left wins (a tie is a
// draw, winnerTeamId -1).
//
// Integer arithmetic only, no clock and no randomness: the same evidence
// always gives the same recap, apart from its `observedAt` members.
#pragma once

#include <string>

#include "common/json.h"

namespace dl::stand_in {

inline constexpr int TICK_MS = 100;
inline constexpr int BATTLE_LIMIT_MS = 60000;

// Plays the battle of a pre-battle evidence object and returns the recap;
// every `observedAt` member holds `observed_at`. Fails with ValueError when the
// evidence lacks `playerData` or `opponentData` objects.
Json play_battle(const Json& evidence, const std::string& observed_at);

}  // namespace dl::stand_in
