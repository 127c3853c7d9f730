/*
 * Plays one deterministic fight between two boards read from JSON and turns the result into a
 * recap. The Battle constructor builds the trainers and units, run() advances the clock, and
 * recap() reads the state left behind, so they go in that order. Within a tick, casts come first,
 * then the once-a-second status damage, then the recording of knockouts. Casts change the shared
 * units and trainers in place, so the outcome depends on who acts first.
 */
#include "tools/replay_runner/battle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "failure/failure.h"

namespace dl::stand_in {
namespace {

// The enumerator order is the index into both arrays below and is matched by the species hash
// modulo six, so adding or reordering roles changes the role of existing species and needs both
// arrays changed alike.
enum class Role { Striker, Guardian, Healer, Pyro, Venom, Storm };
constexpr std::array<const char*, 6> ROLE_NAMES = {"striker", "guardian", "healer",
                                                   "pyro",    "venom",    "storm"};
constexpr std::array<int, 6> ROLE_COOLDOWN_MS = {2200, 2800, 2600, 2400, 2500, 2000};

struct Fighter {
  int team = 0;
  int slot = 0;
  std::string species;
  int level = 1;
  bool shiny = false;
  Role role = Role::Striker;
  int max_hp = 0;
  int hp = 0;
  int shield = 0;
  int power = 0;
  int base_cooldown_ms = 0;
  int cooldown_left_ms = 0;
  int burn = 0;
  int poison = 0;
  int shock = 0;
  bool knocked_out = false;
  // Tallies for the recap.
  int damage_dealt = 0;
  int healing_done = 0;
  int shield_granted = 0;
  int burn_inflicted = 0;
  int poison_inflicted = 0;
  int shock_inflicted = 0;
  int casts = 0;
  // Multiplying before dividing keeps the tenths: 2500 ms with 3 stacks gives 2500 * 13 / 10 =
  // 3250 ms, and ten stacks double the cooldown.
  int effective_cooldown_ms() const { return base_cooldown_ms * (10 + shock) / 10; }
  // Down from the moment its hit points run out; counted as knocked out at the
  // end of the tick.
  bool down() const { return knocked_out || hp <= 0; }
};

struct Trainer {
  Json trainer_id;
  int max_hp = 0;
  int hp = 0;
  int shield = 0;
  int burn = 0;
  int poison = 0;
  int shock = 0;
  int direct_damage_dealt = 0;  // by this side's units on the other trainer
  int status_damage_dealt = 0;  // by statuses this side inflicted
};

struct Knockout {
  int at_ms = 0;
  int team = 0;
  int slot = 0;
};

// FNV-1a: a role that depends on the species alone, on every platform.
std::uint32_t species_hash(const std::string& species) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : species) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// A value that is not an integer, or does not fit, gives the fallback; one that fits is clamped.
// For a level, 12 becomes 9, -3 becomes 1 and the text "5" becomes 1.
int small_int(const Json& value, int fallback, int low, int high) {
  if (!value.is_integer() || !value.as_integer().fits()) return fallback;
  return static_cast<int>(std::clamp<std::int64_t>(value.as_int64(), low, high));
}

// Returns nothing for a slot that is not an object or has no species, so it adds no unit. A level
// 3 guardian gets 30 + 54 + 10 = 94 hit points and power 4 + 9 = 13, or 15 when shiny, as 13 / 5
// rounds down to 2.
std::optional<Fighter> fighter_from_slot(const Json& slot, int team, int index) {
  if (!slot.is_object()) return std::nullopt;
  const Json& species = slot.get("species_id");
  if (!species.is_string() || species.as_string().empty()) return std::nullopt;
  Fighter f;
  f.team = team;
  f.slot = index;
  f.species = species.as_string();
  f.level = small_int(slot.get("level"), 1, 1, 9);
  f.shiny = slot.get("is_shiny").is_bool() && slot.get("is_shiny").as_bool();
  f.role = static_cast<Role>(species_hash(f.species) % ROLE_NAMES.size());
  f.max_hp = 30 + 18 * f.level + (f.role == Role::Guardian ? 10 : 0);
  f.hp = f.max_hp;
  f.power = 4 + 3 * f.level;
  if (f.shiny) f.power += f.power / 5;
  f.base_cooldown_ms =
      std::max(1000, ROLE_COOLDOWN_MS[static_cast<std::size_t>(f.role)] - 100 * (f.level - 1));
  // Units come off the bench staggered by slot.
  f.cooldown_left_ms = f.base_cooldown_ms / 2 + 100 * index;
  return f;
}

Trainer trainer_from_side(const Json& side) {
  Trainer trainer;
  trainer.trainer_id = side.get("trainer_id");
  const Json& trinkets = side.get("trinket_ids");
  const int trinket_count = trinkets.is_array() ? static_cast<int>(trinkets.size()) : 0;
  trainer.max_hp = 60 + 5 * std::min(trinket_count, 8);
  trainer.hp = trainer.max_hp;
  return trainer;
}

class Battle {
 public:
  Battle(const Json& player, const Json& opponent) {
    trainers_[0] = trainer_from_side(player);
    trainers_[1] = trainer_from_side(opponent);
    add_team(player.get("team"), 0);
    add_team(opponent.get("team"), 1);
  }

  void run() {
    while (!over()) {
      elapsed_ms_ += TICK_MS;
      // The order is fixed for the tick, but down() is tested at each turn, so a unit felled
      // earlier in the same tick does not cast.
      for (Fighter* f : action_order()) {
        if (f->down()) continue;
        f->cooldown_left_ms -= TICK_MS;
        if (f->cooldown_left_ms <= 0) {
          cast(*f);
          // Adding to the remainder instead of overwriting it keeps the pace exact. An unshocked
          // level 1 venom unit in slot 0 starts at 1250 ms, casts at 1300 with -50 left, reloads
          // to 2450 and casts again at 3800, 2500 ms later. Shock counts only at this reload and
          // does not stretch a countdown already running.
          f->cooldown_left_ms += f->effective_cooldown_ms();
        }
        // A fallen trainer stops the casting at once, yet this tick's status damage and knockouts
        // still follow, so the other trainer can fall in the same tick and the battle can end in a
        // draw.
        if (trainer_fallen()) break;
      }
      if (elapsed_ms_ % 1000 == 0) status_tick();
      record_knockouts();
    }
  }

  Json recap(const Json& evidence, const std::string& observed_at) const {
    JsonArray units;
    for (const Fighter& f : fighters_) {
      units.push_back(Json::object({
          {"teamId", f.team},
          {"slotIndex", f.slot},
          {"speciesId", f.species},
          {"level", f.level},
          {"role", ROLE_NAMES[static_cast<std::size_t>(f.role)]},
          {"maxHp", f.max_hp},
          {"endHp", std::max(0, f.hp)},
          {"damageDealt", f.damage_dealt},
          {"healingDone", f.healing_done},
          {"shieldGranted", f.shield_granted},
          {"burnInflicted", f.burn_inflicted},
          {"poisonInflicted", f.poison_inflicted},
          {"shockInflicted", f.shock_inflicted},
          {"castCount", f.casts},
          {"effectiveCooldownSecondsAtEnd", f.effective_cooldown_ms() / 1000.0},
          {"isKnockedOutAtEnd", f.knocked_out},
      }));
    }
    JsonArray teams;
    for (int team = 0; team < 2; ++team) {
      const Trainer& t = trainers_[team];
      teams.push_back(Json::object({
          {"teamId", team},
          {"trainerId", t.trainer_id},
          {"maxTrainerHp", t.max_hp},
          {"startTrainerHp", t.max_hp},
          {"endTrainerHp", std::max(0, t.hp)},
          {"endShield", t.shield},
          {"directDamageDealt", t.direct_damage_dealt},
          {"statusDamageDealt", t.status_damage_dealt},
          {"endBurn", t.burn},
          {"endPoison", t.poison},
          {"endShock", t.shock},
          {"observedAt", observed_at},
      }));
    }
    JsonArray knockouts;
    for (const Knockout& k : knockouts_) {
      knockouts.push_back(Json::object({{"atMs", k.at_ms},
                                        {"teamId", k.team},
                                        {"slotIndex", k.slot},
                                        {"observedAt", observed_at}}));
    }
    return Json::object({
        {"schemaVersion", 1},
        {"runner", Json::object({{"name", "duskledger-stand-in-replay-runner"},
                                 {"battleModel", 1},
                                 {"observedAt", observed_at}})},
        {"showdownId", evidence.get("showdownId")},
        {"day", evidence.get("day")},
        {"inputSha256",
         canonical_digest(Json::object({{"playerData", evidence.get("playerData")},
                                        {"opponentData", evidence.get("opponentData")}}))},
        {"winnerTeamId", winner()},
        {"durationMs", elapsed_ms_},
        {"units", Json(std::move(units))},
        {"teams", Json(std::move(teams))},
        {"knockouts", Json(std::move(knockouts))},
        {"observedAt", observed_at},
    });
  }

 private:
  void add_team(const Json& team, int side) {
    if (!team.is_array()) return;
    const JsonArray& slots = team.as_array();
    for (std::size_t i = 0; i < slots.size() && i < 6; ++i) {
      // A skipped slot leaves a gap instead of moving later units up, since the slot number
      // decides stagger, turn order and who is hit first.
      if (auto f = fighter_from_slot(slots[i], side, static_cast<int>(i))) fighters_.push_back(*f);
    }
  }

  bool trainer_fallen() const { return trainers_[0].hp <= 0 || trainers_[1].hp <= 0; }

  bool side_standing(int team) const {
    return std::any_of(fighters_.begin(), fighters_.end(),
                       [&](const Fighter& f) { return f.team == team && !f.down(); });
  }

  // A board without units does not end the battle while the other still has one; two empty boards
  // end it at 0 ms, before any tick.
  bool over() const {
    return trainer_fallen() || elapsed_ms_ >= BATTLE_LIMIT_MS ||
           (!side_standing(0) && !side_standing(1));
  }

  // Clamping at zero makes trainers at -7 and 0 equal, so overshoot does not decide a battle in
  // which both fell.
  int winner() const {
    const int hp0 = std::max(0, trainers_[0].hp);
    const int hp1 = std::max(0, trainers_[1].hp);
    if (hp0 > hp1) return 0;
    if (hp1 > hp0) return 1;
    return -1;
  }

  // Highest level first, then slot; the side that goes first on equal terms
  // alternates from tick to tick so that neither board is favoured.
  std::vector<Fighter*> action_order() {
    // The pointers lead into fighters_, which grows only during construction; adding units in the
    // middle of a tick could move its storage and leave them dangling.
    std::vector<Fighter*> order;
    for (Fighter& f : fighters_) order.push_back(&f);
    // The clock has already moved when this runs: at 100 ms the quotient is 1, so the opponent
    // goes first in the first tick and the player in the second.
    const bool player_first = (elapsed_ms_ / TICK_MS) % 2 == 0;
    std::stable_sort(order.begin(), order.end(), [&](const Fighter* a, const Fighter* b) {
      if (a->level != b->level) return a->level > b->level;
      if (a->slot != b->slot) return a->slot < b->slot;
      return player_first ? a->team < b->team : a->team > b->team;
    });
    return order;
  }

  // The first standing enemy, front row (slots 0-2) before back row.
  Fighter* enemy_target(int team) {
    Fighter* best = nullptr;
    for (Fighter& f : fighters_) {
      if (f.team == team || f.down()) continue;
      if (best == nullptr || f.slot < best->slot) best = &f;
    }
    return best;
  }

  // The caster counts too, so a guardian, which casts only while standing, always finds an ally
  // and cast() can use the result without a null test. With 20 of 50 as best and 30 of 100 as
  // candidate, 30 * 50 = 1500 is below 20 * 100 = 2000, so the candidate wins.
  Fighter* weakest_ally(int team) {
    Fighter* best = nullptr;
    for (Fighter& f : fighters_) {
      if (f.team != team || f.down()) continue;
      // Lowest share of hit points; compared without division.
      if (best == nullptr || f.hp * best->max_hp < best->hp * f.max_hp) best = &f;
    }
    return best;
  }

  // Picks by hit points missing, not by share, and returns null when no standing ally is hurt.
  // Fallen units are left out, so healing cannot raise one.
  Fighter* most_wounded_ally(int team) {
    Fighter* best = nullptr;
    for (Fighter& f : fighters_) {
      if (f.team != team || f.down() || f.hp >= f.max_hp) continue;
      if (best == nullptr || f.max_hp - f.hp > best->max_hp - best->hp) best = &f;
    }
    return best;
  }

  // Uses up the shield and returns the damage that gets past it: a shield of 5 against 8 drops to
  // 0 and lets 3 through.
  static int absorb(int& shield, int amount) {
    const int taken = std::min(shield, amount);
    shield -= taken;
    return amount - taken;
  }

  // An attack with optional statuses on the first enemy, or on the enemy
  // trainer when no enemy unit stands.
  void strike(Fighter& attacker, int damage, int burn, int poison, int shock) {
    const int enemy = 1 - attacker.team;
    // The unit's tally takes the full damage before shields, whereas the trainer's direct damage
    // below counts only what passes the shield.
    attacker.damage_dealt += damage;
    attacker.burn_inflicted += burn;
    attacker.poison_inflicted += poison;
    attacker.shock_inflicted += shock;
    if (Fighter* target = enemy_target(attacker.team)) {
      target->hp -= absorb(target->shield, damage);
      target->burn += burn;
      target->poison += poison;
      target->shock += shock;
      return;
    }
    Trainer& trainer = trainers_[enemy];
    const int through = absorb(trainer.shield, damage);
    trainer.hp -= through;
    trainers_[attacker.team].direct_damage_dealt += through;
    trainer.burn += burn;
    trainer.poison += poison;
    trainer.shock += shock;
  }

  void cast(Fighter& f) {
    ++f.casts;
    switch (f.role) {
      case Role::Striker: strike(f, 2 * f.power, 0, 0, 0); break;
      case Role::Guardian: {
        Fighter* ally = weakest_ally(f.team);
        const int amount = 2 * f.power;
        ally->shield += amount;
        trainers_[f.team].shield += f.level;
        f.shield_granted += amount + f.level;
        strike(f, f.power / 2, 0, 0, 0);
        break;
      }
      case Role::Healer:
        if (Fighter* ally = most_wounded_ally(f.team)) {
          // The cap keeps hp within max_hp and the tally to what was restored: power 7 offers 14,
          // but an ally missing 5 gets 5.
          const int healed = std::min(2 * f.power, ally->max_hp - ally->hp);
          ally->hp += healed;
          f.healing_done += healed;
        } else {
          strike(f, f.power, 0, 0, 0);
        }
        break;
      case Role::Pyro: strike(f, f.power, 1 + f.level / 2, 0, 0); break;
      case Role::Venom: strike(f, f.power / 2, 0, 1 + f.level / 3, 0); break;
      case Role::Storm: strike(f, f.power, 0, 0, 2); break;
    }
  }

  // Once a second: burn and poison hurt (past shields), burn and shock fade.
  void status_tick() {
    for (Fighter& f : fighters_) {
      if (f.down()) continue;
      // Damage is taken before burn fades, so 3 burn and 2 poison cost 5, then 4, 3 and 2 a
      // second. The other side gets the credit because strike() puts statuses only on enemies.
      const int hurt = f.burn + f.poison;
      f.hp -= hurt;
      trainers_[1 - f.team].status_damage_dealt += hurt;
      f.burn = std::max(0, f.burn - 1);
      f.shock = std::max(0, f.shock - 1);
    }
    for (int team = 0; team < 2; ++team) {
      Trainer& t = trainers_[team];
      const int hurt = t.burn + t.poison;
      t.hp -= hurt;
      trainers_[1 - team].status_damage_dealt += hurt;
      t.burn = std::max(0, t.burn - 1);
      t.shock = std::max(0, t.shock - 1);
    }
  }

  void record_knockouts() {
    for (Fighter& f : fighters_) {
      // The flag makes each unit count once. Clearing shock below also means that a fallen unit's
      // cooldown in the recap is its base one.
      if (f.knocked_out || f.hp > 0) continue;
      f.knocked_out = true;
      f.hp = 0;
      f.shield = 0;
      f.burn = f.poison = f.shock = 0;
      knockouts_.push_back({elapsed_ms_, f.team, f.slot});
    }
  }

  std::array<Trainer, 2> trainers_;
  std::vector<Fighter> fighters_;
  std::vector<Knockout> knockouts_;
  int elapsed_ms_ = 0;
};

}  // namespace

Json play_battle(const Json& evidence, const std::string& observed_at) {
  const Json& player = evidence.get("playerData");
  const Json& opponent = evidence.get("opponentData");
  // Only these two objects are required; a side whose team is not an array fights with its trainer
  // alone.
  if (!player.is_object() || !opponent.is_object()) {
    throw Failure(kind::ValueError, "Pre-battle evidence lacks playerData or opponentData");
  }
  Battle battle(player, opponent);
  battle.run();
  return battle.recap(evidence, observed_at);
}

}  // namespace dl::stand_in
