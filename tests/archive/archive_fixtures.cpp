/*
 * Fills a journal database by playing scripted Showdowns in a game simulator and running the
 * capture code on the saves it writes. ArchiveJournal keeps one set of paths in args_, which the
 * simulator, the observation passes and the database helpers share. play must come first, since
 * the other helpers look up the newest Showdown and the evidence files that its observations leave
 * behind. recap_for then turns a day's evidence into a made-up recap, which store_summary writes
 * to the journal. Writers open their own connection and commit before returning, so a connection
 * opened later sees the change.
 */
#include "tests/archive/archive_fixtures.h"

#include <chrono>

#include "capture/evidence.h"
#include "capture/terminal.h"
#include "common/time.h"
#include "failure/failure.h"
#include "replay/replay.h"

namespace fs = std::filesystem;

namespace dl::archive_test {
namespace {

// Tests do not sleep between the two reads of a stable read.
const StableReadWait NO_WAIT = [](std::chrono::duration<double>) {};

// The base number differs for each day, team and slot, so a value taken from the wrong unit shows
// up in damageDealt. Day 2, team 1, slot 3 gives base 213: damage 639, healing 9, shield 4.
Json recap_unit(int team, int slot, std::int64_t day) {
  const long long base = day * 100 + team * 10 + slot;
  return Json::object({{"teamId", team},
                       {"slotIndex", slot},
                       {"damageDealt", Json(base * 3)},
                       {"healingDone", Json(base % 17)},
                       {"shieldGranted", Json(base % 11)},
                       {"burnInflicted", Json(base % 5)},
                       {"poisonInflicted", Json(base % 7)},
                       {"shockInflicted", Json(base % 3)},
                       {"castCount", Json(static_cast<long long>(slot + 1))},
                       // Whole seconds on even slots, fractions on odd ones.
                       {"effectiveCooldownSecondsAtEnd",
                        slot % 2 == 0 ? Json(2) : Json(1.5 + static_cast<double>(day) / 4)},
                       {"isKnockedOutAtEnd", Json(slot % 3 == 0)},
                       {"observedAt", utc_now()}});
}

// The loser ends at 0 and the winner between 12 and 18, below the lowest possible start of 26. On
// day 3 a winner starts at 27 and ends at 15.
Json recap_team(int team, std::int64_t day, bool winner) {
  return Json::object({{"teamId", team},
                       {"maxTrainerHp", 30},
                       {"startTrainerHp", Json(static_cast<long long>(30 - day % 5))},
                       {"endTrainerHp", Json(winner ? 12LL + day % 7 : 0LL)},
                       {"endShield", Json(static_cast<long long>(team * 2))},
                       {"directDamageDealt", Json(40LL + day + team)},
                       {"statusDamageDealt", Json(5LL + team)},
                       {"endBurn", Json(team)},
                       {"endPoison", Json(1 - team)},
                       {"endShock", 0}});
}

}  // namespace

// Catches what derives from std::exception and asks failure_kind for its name; anything else
// thrown passes through to the test.
std::string failure_kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return failure_kind(error);
  }
  return "";
}

// The kinds are matched through kind_is_a rather than by equality, so a more specific kind is
// accepted under its parent.
bool outbox_skips(const std::string& kind) {
  return kind_is_a(kind, kind::ValueError) || kind_is_a(kind, kind::OSError) ||
         kind_is_a(kind, kind::SqliteError);
}

Json recap_for(const Json& evidence, std::int64_t day, int winner_team_id) {
  JsonArray units;
  const Json* sides[] = {&evidence.get("playerData"), &evidence.get("opponentData")};
  for (int team = 0; team < 2; ++team) {
    const Json& slots = sides[team]->get("team");
    // A side without a team array adds no units, but its entry in "teams" is still written.
    if (!slots.is_array()) continue;
    for (int slot = 0; slot < 6 && static_cast<std::size_t>(slot) < slots.size(); ++slot) {
      const Json& unit = slots.as_array()[static_cast<std::size_t>(slot)];
      // Null and empty objects count as free slots. Units after a gap keep their own slot index,
      // so a team of null and one unit yields a single recap unit with slotIndex 1.
      if (unit.is_object() && unit.size() > 0) units.push_back(recap_unit(team, slot, day));
    }
  }
  return Json::object({{"winnerTeamId", winner_team_id},
                       {"durationMs", Json(20000LL + day * 250)},
                       {"units", Json(std::move(units))},
                       {"teams", Json(JsonArray{recap_team(0, day, winner_team_id == 0),
                                                recap_team(1, day, winner_team_id == 1)})},
                       {"observedAt", utc_now()}});
}

ArchiveJournal::ArchiveJournal(const fs::path& root, std::uint64_t seed, bool ranked) {
  args_.userdata_dir = root / "userdata";
  args_.data_dir = root / "data";
  args_.database = root / "data" / "recorder.sqlite3";
  // Fixed source values that the record tests look for. The executable digest is in upper case on
  // purpose: the record is expected to carry it in lower case.
  args_.steam_build = 24681357;
  args_.exe_sha256 = std::string(64, 'A');
  args_.pack_sha256 = std::string(64, 'b');
  args_.meta = dl::test::journal_meta();
  game_sim::SimOptions options;
  // The simulator writes its saves where the observation passes read them, so both must use the
  // same folder.
  options.userdata_dir = args_.userdata_dir;
  options.seed = seed;
  options.ranked = ranked;
  sim_ = std::make_unique<game_sim::GameSim>(options);
}

void ArchiveJournal::play(const game_sim::ShowdownScript& script) {
  // The hook observes in the middle of play, because a later save replaces what an earlier
  // observation would have seen. It waits until both files of the pair exist and leaves the end of
  // the run to the terminal pass below.
  sim_->set_step_hook([this](const game_sim::Step& step) {
    if (step.observable && step.kind != "run-ended" && fs::exists(sim_->save_path()) &&
        fs::exists(sim_->backup_path())) {
      observe_now();
    }
  });
  game_sim::play_showdown(*sim_, script);
  // Cleared so that later direct use of sim() does not observe by itself.
  sim_->set_step_hook({});
  if (script.end_run) observe_terminal_now();
}

Json ArchiveJournal::observe_now() { return observe(args_, NO_WAIT); }

Json ArchiveJournal::observe_terminal_now() {
  return observe_terminal({args_.userdata_dir, args_.data_dir, args_.database, args_.meta});
}

ShowdownRow ArchiveJournal::showdown() {
  Database db = open_plain_connection(args_.database);
  // The query result is dereferenced without a check, so an observation must have recorded a
  // Showdown before this is called, also through id(), evidence() or add().
  return showdown_from_row(*db.query_one("SELECT * FROM showdowns ORDER BY id DESC LIMIT 1"));
}

fs::path ArchiveJournal::evidence_file(std::int64_t day) {
  return prebattle_evidence_path(args_.data_dir, showdown(), day);
}

Json ArchiveJournal::evidence(std::int64_t day) { return load_json_file(evidence_file(day)); }

void ArchiveJournal::store_summary(std::int64_t day, const Json& recap) {
  const ShowdownRow row = showdown();
  Database db = connect_database(args_.database, dl::test::journal_meta());
  store_battle_summary(db, {row.id, row.archive_showdown_id}, day, recap);
  db.commit();
}

void ArchiveJournal::summarize_all_days() {
  const std::int64_t latest = showdown().latest_day;
  for (std::int64_t day = 1; day <= latest; ++day) {
    // The opponent wins on days divisible by three, so a three-day Showdown has recap winners 0, 0
    // and 1. These follow the day number and not the played outcome. A latest day of 0 stores
    // nothing.
    store_summary(day, recap_for(evidence(day), day, day % 3 == 0 ? 1 : 0));
  }
}

void ArchiveJournal::add(const std::string& key_suffix, const std::string& type,
                         std::optional<std::int64_t> day, const Json& payload) {
  const ShowdownRow row = showdown();
  Database db = connect_database(args_.database, dl::test::journal_meta());
  // The Showdown's id is put before the suffix, which is why tests find these rows again with
  // patterns such as '%:note:1'.
  add_event(db, row.id, row.archive_showdown_id + ":" + key_suffix, type, day, "observed", "high",
            payload);
  db.commit();
}

void ArchiveJournal::sql(const std::string& statement, const std::vector<SqlValue>& params) {
  Database db = connect_database(args_.database, dl::test::journal_meta());
  db.execute(statement, params);
  db.commit();
}

}  // namespace dl::archive_test
