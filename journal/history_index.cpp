/*
 * Derives a set of `history_*` tables from the journal's own and answers history lists from them.
 * Triggers raise a counter per Showdown in history_index_marks when a source row changes, and a
 * Showdown is stale while its built_changes differs from that counter. ensure_history_index makes
 * tables and triggers and has to run first; catch_up_history_index then reads stale Showdowns
 * through read_facts and stores them through write_rows. query_history pages over the result with
 * cursors, save for the plain newest list, which starts from the journal and takes index rows
 * where they are current.
 */
#include "journal/history_index.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <regex>
#include <set>

#include "common/json.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/history_filter.h"
#include "journal/journal.h"

namespace dl {
namespace {

using Clock = std::chrono::steady_clock;

// More days than any Showdown has; days beyond are not lettered.
constexpr std::int64_t MAX_LETTERED_DAYS = 4096;

// ---- schema ---------------------------------------------------------------------------

// Only the Showdowns whose counter moved since their last build: the catch-up
// finds them without reading the others (the query repeats the condition).
constexpr const char* SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS history_index_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS history_index_marks (
  showdown_id INTEGER PRIMARY KEY,
  changes INTEGER NOT NULL DEFAULT 0,
  built_changes INTEGER
);
CREATE INDEX IF NOT EXISTS history_index_marks_stale ON history_index_marks(showdown_id)
  WHERE built_changes IS NOT changes;
CREATE TABLE IF NOT EXISTS history_showdowns (
  showdown_id INTEGER PRIMARY KEY,
  archive_showdown_id TEXT NOT NULL,
  short_id TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  started_key TEXT NOT NULL,
  seen_key TEXT NOT NULL,
  ended_at TEXT,
  status TEXT NOT NULL,
  days INTEGER NOT NULL,
  result TEXT NOT NULL,
  wins INTEGER,
  wins_key INTEGER NOT NULL,
  lives INTEGER,
  trainer_id TEXT,
  final_team TEXT NOT NULL,
  search_text TEXT NOT NULL,
  capture_completeness TEXT,
  steam_build INTEGER NOT NULL,
  days_replayed INTEGER NOT NULL,
  day_results TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS history_showdowns_seen ON history_showdowns(seen_key, showdown_id);
CREATE INDEX IF NOT EXISTS history_showdowns_wins
  ON history_showdowns(wins_key, seen_key, showdown_id);
CREATE INDEX IF NOT EXISTS history_showdowns_days ON history_showdowns(days, seen_key, showdown_id);
CREATE INDEX IF NOT EXISTS history_showdowns_started ON history_showdowns(started_key);
CREATE INDEX IF NOT EXISTS history_showdowns_trainer ON history_showdowns(trainer_id);
CREATE TABLE IF NOT EXISTS history_days (
  showdown_id INTEGER NOT NULL,
  day INTEGER NOT NULL,
  result TEXT NOT NULL,
  wins_after INTEGER,
  lives_after INTEGER,
  replayed INTEGER NOT NULL,
  PRIMARY KEY (showdown_id, day)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_units (
  showdown_id INTEGER NOT NULL,
  side INTEGER NOT NULL,
  unit_id TEXT NOT NULL,
  battles INTEGER NOT NULL,
  won INTEGER NOT NULL,
  lost INTEGER NOT NULL,
  damage_total REAL NOT NULL,
  damage_battles INTEGER NOT NULL,
  levelled_damage REAL NOT NULL,
  level_total INTEGER NOT NULL,
  PRIMARY KEY (side, unit_id, showdown_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS history_units_showdown ON history_units(showdown_id);
)SQL";

// The tables index_complete demands and drop_objects removes. Their indexes go with them when
// dropped. A table added to SCHEMA_SQL belongs here too, or its old copy would survive a remake,
// as the schema says IF NOT EXISTS.
constexpr std::array<const char*, 5> TABLES = {"history_index_meta", "history_index_marks",
                                               "history_showdowns", "history_days",
                                               "history_units"};

// One AFTER trigger, written out by trigger_sql and looked up by name in index_complete and
// drop_objects. `table` also decides whether it is made: a trigger is created only when the
// journal has that table.
struct Trigger {
  const char* name;
  const char* table;
  const char* event;
  std::array<const char*, 2> showdown_ids;  // the columns whose Showdowns changed
};

// Every change of a Showdown's rows that the index reads raises its counter;
// an update that moves a row to another Showdown raises both.
constexpr Trigger TRIGGERS[] = {
    {"history_marks_showdowns_insert", "showdowns", "INSERT", {"NEW.id", nullptr}},
    {"history_marks_showdowns_update", "showdowns", "UPDATE", {"OLD.id", "NEW.id"}},
    {"history_marks_showdowns_delete", "showdowns", "DELETE", {"OLD.id", nullptr}},
    {"history_marks_events_insert", "events", "INSERT", {"NEW.showdown_id", nullptr}},
    {"history_marks_events_update", "events", "UPDATE", {"OLD.showdown_id", "NEW.showdown_id"}},
    {"history_marks_events_delete", "events", "DELETE", {"OLD.showdown_id", nullptr}},
    {"history_marks_snapshots_insert", "snapshots", "INSERT", {"NEW.showdown_id", nullptr}},
    {"history_marks_summaries_insert", "battle_summaries", "INSERT", {"NEW.showdown_id", nullptr}},
    {"history_marks_summaries_update",
     "battle_summaries",
     "UPDATE",
     {"OLD.showdown_id", "NEW.showdown_id"}},
    {"history_marks_summaries_delete", "battle_summaries", "DELETE", {"OLD.showdown_id", nullptr}},
};

// Each column given becomes one upsert on the marks. An events update that stays within one
// Showdown therefore raises its counter by 2, which does no harm: what counts is that it differs
// from built_changes. A first change inserts changes = 1 with built_changes NULL, which is stale
// as well. The text ends without a semicolon; ensure_history_index adds it.
std::string trigger_sql(const Trigger& trigger) {
  std::string sql = std::string("CREATE TRIGGER IF NOT EXISTS ") + trigger.name + " AFTER " +
                    trigger.event + " ON " + trigger.table + " BEGIN ";
  for (const char* column : trigger.showdown_ids) {
    if (column == nullptr) continue;
    sql += std::string("INSERT INTO history_index_marks (showdown_id, changes) VALUES (") + column +
           ", 1) ON CONFLICT (showdown_id) DO UPDATE SET changes = changes + 1; ";
  }
  return sql + "END";
}

// Reads the names of tables, indexes and triggers at once, so that index_complete needs no query
// for each. The underscores are escaped because LIKE takes a bare one as any character.
std::set<std::string> existing_objects(Database& db) {
  std::set<std::string> names;
  for (const Row& row : db.query(
           "SELECT name FROM sqlite_master WHERE (type IN ('table', 'index') AND name LIKE "
           "'history\\_%' ESCAPE '\\') OR (type = 'trigger' AND name LIKE 'history\\_marks\\_%' "
           "ESCAPE '\\')")) {
    names.insert(row.text("name"));
  }
  return names;
}

// The journal's own tables the index reads that are there: a journal of the
// earlier scheme, migrated, may lack some until the recorder first opens it.
// A table that appears later lacks its trigger, and the index is made anew.
std::set<std::string> source_tables(Database& db) {
  // The names have to match Trigger::table and the tables read_facts passes to rows_of, as both
  // look themselves up in this set.
  std::set<std::string> names;
  for (const Row& row :
       db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('showdowns', "
                "'events', 'snapshots', 'battle_summaries')")) {
    names.insert(row.text("name"));
  }
  return names;
}

// The order matters: the meta table is queried only after the check of TABLES has shown that it
// exists, since SQLite cannot prepare a statement on a missing table.
bool index_complete(Database& db) {
  const std::set<std::string> names = existing_objects(db);
  for (const char* table : TABLES) {
    if (!names.contains(table)) return false;
  }
  const std::set<std::string> sources = source_tables(db);
  for (const Trigger& trigger : TRIGGERS) {
    if (sources.contains(trigger.table) && !names.contains(trigger.name)) return false;
  }
  if (!names.contains("history_index_marks_stale")) return false;
  // Compared as text, because ensure_history_index stores the constant through std::to_string. A
  // changed HISTORY_INDEX_FORM thus makes an existing index count as incomplete and be made anew.
  const auto form = db.query_one("SELECT value FROM history_index_meta WHERE key = 'form'", {});
  return form && form->optional_text("value") == std::to_string(HISTORY_INDEX_FORM);
}

// Triggers go first: one left behind without history_index_marks would make writes to the
// journal's own tables fail. The script commits any open transaction and runs in autocommit, so a
// later rollback does not bring the objects back.
void drop_objects(Database& db) {
  std::string sql;
  for (const Trigger& trigger : TRIGGERS) {
    sql += std::string("DROP TRIGGER IF EXISTS ") + trigger.name + ";";
  }
  for (const char* table : TABLES) sql += std::string("DROP TABLE IF EXISTS ") + table + ";";
  db.execute_script(sql);
}

// One table stands for the index here. True does not mean that index_complete holds or that a
// single Showdown has been built.
bool has_index_tables(Database& db) {
  return db
      .query_one(
          "SELECT 1 AS found FROM sqlite_master WHERE type = 'table' AND name = "
          "'history_showdowns'")
      .has_value();
}

// ---- times as keys ----------------------------------------------------------------------

// Stored times leave out a fraction of zero, and "Z" sorts after ".": keys
// write every fraction out, so that text order is time order.
std::string time_key(const std::string& utc_text) {
  // "12:00:05Z" becomes "12:00:05.000000Z" and so sorts before "12:00:05.250000Z"; as stored it
  // would sort after it. A text that has a fraction already is taken as it is, so correct order
  // rests on fractions of equal width. A text without a closing Z is left alone.
  if (utc_text.find('.') != std::string::npos) return utc_text;
  std::string key = utc_text;
  if (!key.empty() && key.back() == 'Z') key.insert(key.size() - 1, ".000000");
  return key;
}

// ---- facts of one Showdown ----------------------------------------------------------------

std::optional<std::int64_t> integer_member(const Json& payload, std::string_view member) {
  // Absent, of another type or out of range all count as unknown, so one odd member leaves a gap
  // in the facts instead of stopping the build.
  const Json* value = payload.find(member);
  if (value == nullptr || !value->is_integer() || !value->as_integer().fits()) return std::nullopt;
  return value->as_integer().value;
}

// An empty string counts as absent, so it neither blocks the fallbacks in read_facts nor becomes a
// unit id.
std::optional<std::string> string_member(const Json& payload, std::string_view member) {
  const Json* value = payload.find(member);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return value->as_string();
}

// Two spellings of each outcome lead to the same result. Any other text, or none, gives unknown
// and not in_progress, which read_facts keeps for Showdowns without a terminal record.
HistoryResult terminal_history_result(const Json& payload) {
  const Json* outcome = payload.find("outcome");
  if (outcome == nullptr || !outcome->is_string()) return HistoryResult::unknown;
  const std::string& text = outcome->as_string();
  if (text == "won" || text == "victory") return HistoryResult::won;
  if (text == "lost" || text == "defeat") return HistoryResult::lost;
  return HistoryResult::unknown;
}

// The units of a compact team (a terminal record's finalTeam: compact units
// or null) or of a board summary (slot entries whose `identity` is one).
std::vector<TeamUnit> units_of(const Json& list) {
  // Order and duplicates are kept: a team with the same unit twice lists it twice. Anything but an
  // array, null included, gives an empty team, which read_facts takes as leave to try its next
  // source.
  std::vector<TeamUnit> units;
  if (!list.is_array()) return units;
  for (const Json& entry : list.as_array()) {
    const Json* unit = &entry;
    // A board slot holds its unit one step deeper. {"slotIndex": 2, "identity": {"clientId": "x",
    // "level": 3}} gives x at level 3, and a slot whose identity is null is passed over as empty.
    if (entry.is_object() && entry.contains("slotIndex")) unit = entry.find("identity");
    if (unit == nullptr || !unit->is_object()) continue;
    const auto id = string_member(*unit, "clientId");
    if (!id) continue;
    units.push_back({*id, integer_member(*unit, "level")});
  }
  return units;
}

// What the events and the recap of one day amount to. count_units joins `board` with `recap`;
// write_rows stores the other members, so the two payloads live only as long as the build of their
// Showdown.
struct DayFacts {
  std::string result = "unknown";  // the day's newest round result
  std::optional<std::int64_t> wins_after;
  std::optional<std::int64_t> lives_after;
  bool replayed = false;
  std::optional<Json> board;  // the newest pre_battle_board payload
  // The payload of the day's battle_summaries row, set together with `replayed`.
  std::optional<Json> recap;
};

// Totals of one unit on one side. won + lost can be less than battles, since a day of another or
// unknown result raises battles alone. Sums are kept and not averages, because sums of several
// Showdowns can be added up and averages cannot.
struct UnitFacts {
  std::int64_t battles = 0;
  std::int64_t won = 0;
  std::int64_t lost = 0;
  // The damage of the battles that have a replay figure, and of those whose
  // level is known also with the levels summed (damage per level).
  double damage_total = 0;
  std::int64_t damage_battles = 0;
  // A battle of 300 damage at level 3 and one of 100 at an unknown level give damage_total 400,
  // but levelled_damage 300 over level_total 3: 100 a level, not distorted by the battle without a
  // level.
  double levelled_damage = 0;
  std::int64_t level_total = 0;
};

// The result of one reading, held in memory between read_facts and write_rows so that payloads are
// parsed before the write transaction begins. `row` is what a list shows; `days` and `units`
// become history_days and history_units.
struct ShowdownFacts {
  HistoryRow row;
  std::map<std::int64_t, DayFacts> days;
  // (side, unit id) -> what it did over the Showdown
  std::map<std::pair<int, std::string>, UnitFacts> units;
};

// Builds the text that history_filter searches with instr. A unit goes in by id and by name, so
// "fire_mage" is found by "fire_mage" and by "fire mage". The newline after each part keeps a
// match from running across two of them: trainer "ab" before unit "cd" is not found by "abcd".
std::string search_text_of(const HistoryRow& row) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    for (const char c : part)
      text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += '\n';
  };
  if (row.trainer_id) add(*row.trainer_id);
  for (const TeamUnit& unit : row.final_team) {
    add(unit.unit_id);
    add(unit_name(unit.unit_id));
  }
  return text;
}

// Looks a unit up by side and slot and not by id, since the same unit may stand on a board twice.
// The first match decides; when it has no numeric damage the answer is nothing, which count_units
// keeps apart from a damage of 0.
std::optional<double> recap_damage(const Json& recap, int side, std::int64_t slot) {
  const Json* units = recap.find("units");
  if (units == nullptr || !units->is_array()) return std::nullopt;
  for (const Json& unit : units->as_array()) {
    if (!unit.is_object()) continue;
    // An absent member compares unequal to any number, so a unit without teamId or slotIndex is
    // passed over.
    if (integer_member(unit, "teamId") != side || integer_member(unit, "slotIndex") != slot)
      continue;
    const Json* damage = unit.find("damageDealt");
    if (damage == nullptr || !damage->is_number()) return std::nullopt;
    return damage->as_number();
  }
  return std::nullopt;
}

// Joins each day's board with its recap. A level 2 unit in a slot for which the recap gives 50
// damage, on a day of "victory", adds 1 to battles, won and damage_battles, 50 to both damage sums
// and 2 to level_total. A unit standing on a side twice counts as two battles.
void count_units(ShowdownFacts& facts) {
  for (const auto& [day, facts_of_day] : facts.days) {
    if (!facts_of_day.board) continue;
    // These side numbers serve three times: as the key in facts.units, as the teamId recap_damage
    // looks for, and as the `side` column of history_units.
    const std::pair<int, const char*> sides[] = {{0, "playerSlots"}, {1, "opponentSlots"}};
    for (const auto& [side, member] : sides) {
      const Json* slots = facts_of_day.board->find(member);
      if (slots == nullptr || !slots->is_array()) continue;
      for (const Json& slot : slots->as_array()) {
        if (!slot.is_object()) continue;
        const Json* identity = slot.find("identity");
        if (identity == nullptr || !identity->is_object()) continue;
        const auto id = string_member(*identity, "clientId");
        if (!id) continue;
        UnitFacts& unit = facts.units[{side, *id}];
        ++unit.battles;
        // The day's result is counted as it stands for both sides: an opponent's unit on a
        // "victory" day goes under won, not lost.
        if (facts_of_day.result == "victory") ++unit.won;
        if (facts_of_day.result == "defeat") ++unit.lost;
        const auto level = integer_member(*identity, "level");
        const auto slot_index = integer_member(slot, "slotIndex");
        // Battle and result are counted by now; without a recap or a slot number only the damage
        // is left out.
        if (!facts_of_day.recap || !slot_index) continue;
        const auto damage = recap_damage(*facts_of_day.recap, side, *slot_index);
        if (!damage) continue;
        unit.damage_total += *damage;
        ++unit.damage_battles;
        if (level) {
          unit.levelled_damage += *damage;
          unit.level_total += *level;
        }
      }
    }
  }
}

// Everything the index keeps of one Showdown, read from the journal; nothing
// when the Showdown is gone.
std::optional<ShowdownFacts> read_facts(Database& db, const std::set<std::string>& sources,
                                        std::int64_t showdown_id) {
  const auto showdown = db.query_one("SELECT * FROM showdowns WHERE id = ?", {showdown_id});
  // No row means the Showdown was deleted: catch_up_history_index then clears what the index held
  // of it, and latest_page leaves it out.
  if (!showdown) return std::nullopt;
  ShowdownFacts facts;
  HistoryRow& row = facts.row;
  row.showdown_id = showdown_id;
  row.archive_showdown_id = showdown->text("archive_showdown_id");
  row.first_seen_at = showdown->text("first_seen_at");
  row.last_seen_at = showdown->text("last_seen_at");
  row.status = showdown->text("status");
  row.days = showdown->integer("latest_day");
  row.steam_build = showdown->integer("source_steam_build");

  std::optional<Json> terminal;
  std::optional<Json> newest_board;
  // Wins and lives after the latest battle that says them (replays do not).
  std::optional<std::int64_t> round_wins;
  std::optional<std::int64_t> round_lives;
  // Below every day the loop lets through, so the first result that states wins or lives is taken.
  std::int64_t round_day = -1;
  // A source table that is not there gives no rows instead of a failing statement. `showdowns` is
  // read above without this test and so has to exist.
  const auto rows_of = [&](const char* table, std::string_view sql) {
    return sources.contains(table) ? db.query(sql, {showdown_id}) : std::vector<Row>{};
  };
  for (const Row& event :
       rows_of("events",
               "SELECT event_type, day, observed_at, payload_json FROM events WHERE showdown_id "
               "= ? AND event_type IN ('showdown_ended', 'round_result', 'pre_battle_board') "
               "ORDER BY id")) {
    // Rows come in id order, and that is what lets the newest win: a later showdown_ended replaces
    // the terminal record and ended_at, a later board replaces the day's earlier one.
    const std::string& type = event.text("event_type");
    Json payload = parse_json(event.text("payload_json"));
    const std::optional<std::int64_t> day = event.optional_integer("day");
    if (type == "showdown_ended") {
      row.ended_at = event.text("observed_at");
      terminal = std::move(payload);
    } else if (type == "round_result" && day && *day > 0) {
      DayFacts& of_day = facts.days[*day];
      // A result event without a usable text leaves the day's earlier result standing, whereas
      // wins_after and lives_after are replaced even by nothing.
      if (const auto result = string_member(payload, "result")) of_day.result = *result;
      of_day.wins_after = integer_member(payload, "wins");
      of_day.lives_after = integer_member(payload, "lives");
      // Both figures come from one event, that of the highest day stating either, not the one
      // stored last: results of days 4, 5 and again 4 leave those of day 5. An equal day is let
      // through, so a second result of day 5 replaces the first.
      if ((of_day.wins_after || of_day.lives_after) && *day >= round_day) {
        round_day = *day;
        round_wins = of_day.wins_after;
        round_lives = of_day.lives_after;
      }
    } else if (type == "pre_battle_board" && day && *day > 0) {
      // Copied here and moved from on the next line, so these two must keep their order.
      // newest_board follows the order of events, not the highest day.
      newest_board = payload;
      facts.days[*day].board = std::move(payload);
    }
  }
  for (const Row& summary : rows_of(
           "battle_summaries",
           "SELECT day, payload_json FROM battle_summaries WHERE showdown_id = ? ORDER BY day")) {
    const std::int64_t day = summary.integer("day");
    // Counts summary rows. The lookup below makes the day when no event named it; its result then
    // stays "unknown", which day_results_of writes as "u".
    ++row.days_replayed;
    DayFacts& of_day = facts.days[day];
    of_day.replayed = true;
    of_day.recap = parse_json(summary.text("payload_json"));
  }
  // At most one row comes back, that of the highest id; the loop merely unwraps it.
  std::optional<Json> snapshot;
  for (const Row& newest : rows_of("snapshots",
                                   "SELECT payload_json FROM snapshots WHERE showdown_id = ? "
                                   "ORDER BY id DESC LIMIT 1")) {
    snapshot = parse_json(newest.text("payload_json"));
  }

  // From here the sources are tried in a fixed order: terminal record, round results, newest
  // snapshot, newest board. Each fills only what is still empty, member by member. A terminal
  // record that gives wins but no lives keeps its wins and takes the lives of the latest round
  // result.
  if (terminal) {
    row.result = terminal_history_result(*terminal);
    row.wins = integer_member(*terminal, "wins");
    row.lives = integer_member(*terminal, "lives");
    row.trainer_id = string_member(*terminal, "trainerId");
    row.final_team = units_of(terminal->get("finalTeam"));
    row.capture_completeness = string_member(*terminal, "captureCompleteness");
  } else {
    // The lack of a showdown_ended event alone decides this; `status` is not consulted.
    row.result = HistoryResult::in_progress;
  }
  if (!row.wins) row.wins = round_wins;
  if (!row.lives) row.lives = round_lives;
  if (snapshot) {
    if (!row.wins) row.wins = integer_member(*snapshot, "wins");
    if (!row.lives) row.lives = integer_member(*snapshot, "lives");
    if (!row.trainer_id) row.trainer_id = string_member(*snapshot, "trainerId");
    if (row.final_team.empty()) row.final_team = units_of(snapshot->get("playerSlots"));
  }
  // The board is asked last and only for trainer and team. It names the trainer by another member
  // than the snapshot and the terminal record do.
  if (newest_board) {
    if (!row.trainer_id) row.trainer_id = string_member(*newest_board, "playerTrainerId");
    if (row.final_team.empty()) row.final_team = units_of(newest_board->get("playerSlots"));
  }
  // Has to come after both loops: it needs the final result, the board and the recap of each day
  // together.
  count_units(facts);
  return facts;
}

// ---- rows ---------------------------------------------------------------------------------------

Json team_json(const std::vector<TeamUnit>& team) {
  // The stored form of final_team, which team_from_json reads back. An unknown level is written as
  // null, and integer_member turns that into nothing again.
  JsonArray units;
  for (const TeamUnit& unit : team) {
    units.push_back(Json::object(
        {{"unitId", unit.unit_id},
         {"level", unit.level ? Json(static_cast<long long>(*unit.level)) : Json(nullptr)}}));
  }
  return Json(std::move(units));
}

// The inverse of team_json. Entries that are no objects or have no unitId are left out, the others
// are kept in their order.
std::vector<TeamUnit> team_from_json(const std::string& text) {
  std::vector<TeamUnit> team;
  const Json parsed = parse_json(text);
  if (!parsed.is_array()) return team;
  for (const Json& unit : parsed.as_array()) {
    if (!unit.is_object()) continue;
    const auto id = string_member(unit, "unitId");
    if (id) team.push_back({*id, integer_member(unit, "level")});
  }
  return team;
}

// Unknown becomes NULL, so that the index keeps it apart from a known 0.
SqlValue optional_value(const std::optional<std::int64_t>& value) {
  return value ? SqlValue(*value) : SqlValue(nullptr);
}
SqlValue optional_value(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(nullptr);
}

// The last 12 characters: of an id of 36, those from position 24 on. An id of 12 or fewer is its
// own short id. history_filter compares the short id as a whole.
std::string short_id_of(const std::string& archive_showdown_id) {
  return archive_showdown_id.size() > 12
             ? archive_showdown_id.substr(archive_showdown_id.size() - 12)
             : archive_showdown_id;
}

// One letter a day from day 1, for figures by day without reading a row per
// day: "v" victory, "d" defeat, "u" a day with a board or a recap but no known
// result, "-" a day the journal holds nothing of.
std::string day_results_of(const ShowdownFacts& facts) {
  // Letters are placed by day number and gaps filled with "-": a victory on day 1 and a defeat on
  // day 4 give "v--d". The text ends with the last day that has facts.
  std::string letters;
  for (const auto& [day, of_day] : facts.days) {
    // The lower bound keeps the index `day - 1` from going below zero, the upper one keeps a
    // single stray day number from swelling the text.
    if (day < 1 || day > MAX_LETTERED_DAYS) continue;
    if (static_cast<std::int64_t>(letters.size()) < day) {
      letters.resize(static_cast<std::size_t>(day), '-');
    }
    letters[static_cast<std::size_t>(day - 1)] = of_day.result == "victory"  ? 'v'
                                                 : of_day.result == "defeat" ? 'd'
                                                                             : 'u';
  }
  return letters;
}

// Leaves the Showdown's mark in place; catch_up_history_index removes that itself, in the same
// transaction.
void delete_rows(Database& db, std::int64_t showdown_id) {
  db.execute("DELETE FROM history_showdowns WHERE showdown_id = ?", {showdown_id});
  db.execute("DELETE FROM history_days WHERE showdown_id = ?", {showdown_id});
  db.execute("DELETE FROM history_units WHERE showdown_id = ?", {showdown_id});
}

// Inserts a row, or updates the one of its key when a value differs: a row
// that did not change is not written (a Showdown being played is built again
// and again, its earlier days as they were).
void upsert_changed(Database& db, const char* table, const std::vector<const char*>& keys,
                    const std::vector<const char*>& columns, const std::vector<SqlValue>& values) {
  // `values` has to hold the keys' values first and then the columns', in the order of both lists.
  // Keys {a, b} and column {c} of table t give INSERT INTO t (a, b, c) VALUES (?, ?, ?) ON
  // CONFLICT (a, b) DO UPDATE SET c = excluded.c WHERE (c) IS NOT (excluded.c). SQLite accepts the
  // conflict clause only when `keys` are the table's primary key or a unique set.
  std::string names;
  std::string marks;
  for (const auto* list : {&keys, &columns}) {
    for (const char* name : *list) {
      names += (names.empty() ? "" : ", ") + std::string(name);
      marks += marks.empty() ? "?" : ", ?";
    }
  }
  std::string key_list;
  for (const char* key : keys) key_list += (key_list.empty() ? "" : ", ") + std::string(key);
  std::string sets;
  std::string now;
  std::string then;
  for (const char* column : columns) {
    const std::string name(column);
    sets += (sets.empty() ? "" : ", ") + name + " = excluded." + name;
    now += (now.empty() ? "" : ", ") + name;
    then += (then.empty() ? "" : ", ") + std::string("excluded.") + name;
  }
  // IS NOT and not <>, because NULL has to compare like a value here: wins going from NULL to 3 is
  // a change, NULL to NULL is none. Names are pasted into the text and values are bound, so one
  // table's statement keeps the same text and is prepared once.
  db.execute(std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks +
                 ") ON CONFLICT (" + key_list + ") DO UPDATE SET " + sets + " WHERE (" + now +
                 ") IS NOT (" + then + ")",
             values);
}

// Replaces whatever the index held of the Showdown: rows are upserted, then days and units that
// the facts no longer have are deleted. The caller has to have claimed the mark in the same
// transaction, or rows and counter could part.
void write_rows(Database& db, const ShowdownFacts& facts) {
  const HistoryRow& row = facts.row;
  // Names and values pair up by position. wins_key is wins with -1 for unknown: a NULL would drop
  // out of the comparison query_history pages by, while -1 sorts below 0 wins. The two time keys
  // are for ordering and bounds; the times as stored are kept beside them.
  upsert_changed(db, "history_showdowns", {"showdown_id"},
                 {"archive_showdown_id",
                  "short_id",
                  "first_seen_at",
                  "last_seen_at",
                  "started_key",
                  "seen_key",
                  "ended_at",
                  "status",
                  "days",
                  "result",
                  "wins",
                  "wins_key",
                  "lives",
                  "trainer_id",
                  "final_team",
                  "search_text",
                  "capture_completeness",
                  "steam_build",
                  "days_replayed",
                  "day_results"},
                 {row.showdown_id,
                  row.archive_showdown_id,
                  short_id_of(row.archive_showdown_id),
                  row.first_seen_at,
                  row.last_seen_at,
                  time_key(row.first_seen_at),
                  time_key(row.last_seen_at),
                  optional_value(row.ended_at),
                  row.status,
                  row.days,
                  std::string(history_result_text(row.result)),
                  optional_value(row.wins),
                  row.wins.value_or(-1),
                  optional_value(row.lives),
                  optional_value(row.trainer_id),
                  canonical_json(team_json(row.final_team)),
                  search_text_of(row),
                  optional_value(row.capture_completeness),
                  row.steam_build,
                  row.days_replayed,
                  day_results_of(facts)});
  // The days to keep go to the DELETE below as one JSON array, so that it has one statement text
  // however many there are. With no days the array is empty and the Showdown's rows in
  // history_days are all deleted.
  JsonArray days;
  for (const auto& [day, of_day] : facts.days) {
    days.push_back(Json(static_cast<long long>(day)));
    upsert_changed(db, "history_days", {"showdown_id", "day"},
                   {"result", "wins_after", "lives_after", "replayed"},
                   {row.showdown_id, day, of_day.result, optional_value(of_day.wins_after),
                    optional_value(of_day.lives_after), std::int64_t{of_day.replayed ? 1 : 0}});
  }
  db.execute(
      "DELETE FROM history_days WHERE showdown_id = ? AND day NOT IN (SELECT value FROM "
      "json_each(?))",
      {row.showdown_id, canonical_json(Json(std::move(days)))});
  // A unit's key within a Showdown has two parts, joined here as in "0:x" and in the DELETE by the
  // same pattern. As the side is 0 or 1, the first colon separates the parts and two different
  // keys cannot give the same text.
  JsonArray units;
  for (const auto& [key, unit] : facts.units) {
    units.push_back(Json(std::to_string(key.first) + ":" + key.second));
    upsert_changed(
        db, "history_units", {"side", "unit_id", "showdown_id"},
        {"battles", "won", "lost", "damage_total", "damage_battles", "levelled_damage",
         "level_total"},
        {std::int64_t{key.first}, key.second, row.showdown_id, unit.battles, unit.won, unit.lost,
         unit.damage_total, unit.damage_battles, unit.levelled_damage, unit.level_total});
  }
  db.execute(
      "DELETE FROM history_units WHERE showdown_id = ? AND (side || ':' || unit_id) NOT IN "
      "(SELECT value FROM json_each(?))",
      {row.showdown_id, canonical_json(Json(std::move(units)))});
}

// Turns a row of history_showdowns back into what read_facts puts in `row`. A result text it does
// not know becomes unknown instead of failing the page.
HistoryRow row_from_index(const Row& stored) {
  HistoryRow row;
  row.showdown_id = stored.integer("showdown_id");
  row.archive_showdown_id = stored.text("archive_showdown_id");
  row.first_seen_at = stored.text("first_seen_at");
  row.last_seen_at = stored.text("last_seen_at");
  row.ended_at = stored.optional_text("ended_at");
  row.status = stored.text("status");
  row.days = stored.integer("days");
  row.result = parse_history_result(stored.text("result")).value_or(HistoryResult::unknown);
  row.wins = stored.optional_integer("wins");
  row.lives = stored.optional_integer("lives");
  row.trainer_id = stored.optional_text("trainer_id");
  row.final_team = team_from_json(stored.text("final_team"));
  row.capture_completeness = stored.optional_text("capture_completeness");
  row.steam_build = stored.integer("steam_build");
  row.days_replayed = stored.integer("days_replayed");
  return row;
}

// ---- queries ----------------------------------------------------------------------------------

struct SortShape {
  const char* letter;      // the cursor's first part
  const char* key_column;  // the first key, or nothing when the sort is by time alone
  bool descending;
};

// The letter ties a cursor to its sort, so that parse_cursor can refuse one made under another.
// After the key column come seen_key and showdown_id in the same direction; the id gives Showdowns
// seen at the same moment a fixed order, without which pages could repeat or skip them.
SortShape shape_of(HistorySort sort) {
  switch (sort) {
    case HistorySort::newest: return {"n", nullptr, true};
    case HistorySort::oldest: return {"o", nullptr, false};
    case HistorySort::wins: return {"w", "wins_key", true};
    case HistorySort::days: return {"d", "days", true};
  }
  return {"n", nullptr, true};
}

// Sorted newest, Showdowns seen up to a little past now come first, and
// those seen further ahead (a clock that was set forward) after them, as the
// journal's own list of the latest has them: "n" cursors walk the first part,
// "a" cursors the second.
std::string newest_cursor(const std::string& seen_key, std::int64_t showdown_id,
                          const std::string& cutoff) {
  // For Showdown 17 this gives "n", its seen_key and "17" joined by bars, or "a" in front when the
  // key lies past the cutoff. A key equal to the cutoff belongs to "n", in step with the "seen_key
  // <= ?" of query_history.
  return std::string(seen_key > cutoff ? "a" : "n") + "|" + seen_key + "|" +
         std::to_string(showdown_id);
}

// The place of a page's last row, from which the next page goes on. `first` is set exactly when
// the sort has a key column.
struct CursorKey {
  bool ahead = false;  // newest: in the part seen ahead of the clock
  std::optional<std::int64_t> first;
  std::string seen_key;
  std::int64_t showdown_id = 0;
};

[[noreturn]] void invalid_cursor() { throw Failure(kind::ValueError, "Invalid history cursor"); }

// The whole text has to be a number: "12x", an empty part and a value too large for 64 bits are
// refused. A minus sign is accepted, and wins cursors need it, since wins_key is -1 for unknown
// wins.
std::int64_t cursor_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) invalid_cursor();
  return value;
}

// Empty parts are kept, so "n||5" has three parts and fails on its content instead of shifting the
// rest. The parts point into `text`, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// `last` has to be a row of history_showdowns, as its columns are read by name. Sorted by wins,
// Showdown 17 with 7 wins gives "w|7|", its seen_key and "|17".
std::string make_cursor(const SortShape& shape, const Row& last) {
  std::string cursor = shape.letter;
  if (shape.key_column) cursor += "|" + std::to_string(last.integer(shape.key_column));
  return cursor + "|" + last.text("seen_key") + "|" + std::to_string(last.integer("showdown_id"));
}

// Reads what make_cursor and newest_cursor write: three parts, or four when the sort has a key
// column. A wrong count, letter, number or time fails with the same ValueError.
CursorKey parse_cursor(const SortShape& shape, const std::string& cursor) {
  static const std::regex seen_pattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$)");
  const std::vector<std::string_view> parts = split(cursor, '|');
  const std::size_t expected = shape.key_column ? 4 : 3;
  // Only the newest sort has a second letter; "a" is refused for the others.
  const bool ahead = std::string_view(shape.letter) == "n" && !parts.empty() && parts[0] == "a";
  if (parts.size() != expected || (parts[0] != shape.letter && !ahead)) invalid_cursor();
  CursorKey key;
  key.ahead = ahead;
  std::size_t next = 1;
  if (shape.key_column) key.first = cursor_number(parts[next++]);
  key.seen_key = std::string(parts[next++]);
  // The form time_key gives a full UTC time, with six digits of fraction. A key of another width
  // would be compared as text with the stored ones and land in the wrong place.
  if (!std::regex_match(key.seen_key, seen_pattern)) invalid_cursor();
  key.showdown_id = cursor_number(parts[next]);
  return key;
}

// Folds byte by byte as search_text_of does; the two have to stay alike, or a search would miss
// text that is there.
std::string lower(std::string_view text) {
  std::string lowered;
  for (const char c : text)
    lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// A text of blanks alone becomes empty, which history_filter and narrowed() both take as no
// search.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The statement has to call its figure `n`.
std::int64_t count_of(Database& db, const std::string& sql, const std::vector<SqlValue>& params) {
  const auto row = db.query_one(sql, params);
  return row ? row->integer("n") : 0;
}

// Both ways of making a page ask for limit + 1 rows and take the surplus one off, so a limit of at
// least 1 is what leaves a last row to make the cursor from.
void check_limit(const HistoryQuery& query) {
  if (query.limit < 1 || query.limit > HISTORY_PAGE_LIMIT) {
    throw Failure(kind::ValueError,
                  "A history page holds 1 to " + std::to_string(HISTORY_PAGE_LIMIT) + " Showdowns");
  }
}

// The plain list: the journal's own most recently seen Showdowns, each as
// the index has it when it is current, else read from the journal.
HistoryPage latest_page(Database& db, const HistoryQuery& query, SystemTime now) {
  HistoryPage page;
  // No filter applies on this way, so the matching Showdowns are simply all of the journal's.
  page.total = count_of(db, "SELECT COUNT(*) AS n FROM showdowns", {});
  page.matching = page.total;
  const bool indexed = has_index_tables(db);
  const std::set<std::string> sources = source_tables(db);
  // One more than the page, to know whether another follows.
  std::vector<Row> latest = latest_showdown_rows(db, query.limit + 1, now);
  // With a limit of 50, a 51st row says that another page follows; it is dropped here and belongs
  // to that page.
  const bool more = static_cast<int>(latest.size()) > query.limit;
  if (more) latest.pop_back();
  for (const Row& showdown : latest) {
    const std::int64_t id = showdown.integer("id");
    std::optional<Row> stored;
    // The join yields the index's row only when it was built from the latest changes. Other
    // Showdowns are read from the journal on the spot, so this page is up to date even while the
    // catch-up lags behind.
    if (indexed) {
      stored = db.query_one(
          "SELECT h.* FROM history_showdowns h JOIN history_index_marks m USING (showdown_id) "
          "WHERE h.showdown_id = ? AND m.built_changes IS m.changes",
          {id});
    }
    if (stored) {
      page.rows.push_back(row_from_index(*stored));
    } else if (auto facts = read_facts(db, sources, id)) {
      page.rows.push_back(std::move(facts->row));
    }
  }
  if (more && !page.rows.empty()) {
    const HistoryRow& last = page.rows.back();
    // Made with time_key from the journal's own time, since the row may not be in the index. The
    // following pages compare it with seen_key, which write_rows makes with the same function.
    const std::string key = time_key(last.last_seen_at);
    page.next = newest_cursor(key, last.showdown_id, seen_cutoff_key(now));
  }
  return page;
}

}  // namespace

std::string history_time_key(const std::string& utc_text) { return time_key(utc_text); }

std::string history_bound_key(const std::string& utc_text) {
  // Parsing and formatting first gives the bound the one form format_utc writes, before its
  // fraction is filled in and it is compared as text with started_key.
  return time_key(format_utc(parse_utc(utc_text)));
}

// Conditions are joined by AND to the opening "1", so a query without filters matches every row.
// Values have to be added in the order of their question marks. A filter added here also belongs
// in HistoryQuery::narrowed().
HistoryFilter history_filter(const HistoryQuery& query) {
  HistoryFilter where;
  const std::string search = lower(trimmed(query.search));
  // An id has to be given whole, long or short, while search_text matches on any part. instr takes
  // "%" and "_" as plain characters, which LIKE would not.
  if (!search.empty()) {
    where.add("(archive_showdown_id = ? OR short_id = ? OR instr(search_text, ?) > 0)",
              {search, search, search});
  }
  if (query.result) where.add("result = ?", {std::string(history_result_text(*query.result))});
  // The start is included and the end is not, so a Showdown that began exactly on the bound
  // between two adjoining ranges is found in one of them, not in both.
  if (query.since) where.add("started_key >= ?", {history_bound_key(*query.since)});
  if (query.until) where.add("started_key < ?", {history_bound_key(*query.until)});
  if (query.trainer_id) where.add("trainer_id = ?", {*query.trainer_id});
  return where;
}

bool history_index_made(Database& db) { return has_index_tables(db); }

// ---- words
// ---------------------------------------------------------------------------------------

std::string_view history_result_text(HistoryResult result) {
  // These texts are stored in history_showdowns and compared in history_filter. Changing one calls
  // for a new HISTORY_INDEX_FORM, or rows built earlier would no longer match and would be read as
  // unknown.
  switch (result) {
    case HistoryResult::won: return "won";
    case HistoryResult::lost: return "lost";
    case HistoryResult::in_progress: return "in-progress";
    case HistoryResult::unknown: return "unknown";
  }
  return "unknown";
}

// Compares with the texts of history_result_text, so both directions share one set of words. A new
// result has to be added to this list as well, or its text will not parse.
std::optional<HistoryResult> parse_history_result(std::string_view text) {
  for (const HistoryResult result : {HistoryResult::won, HistoryResult::lost,
                                     HistoryResult::in_progress, HistoryResult::unknown}) {
    if (history_result_text(result) == text) return result;
  }
  return std::nullopt;
}

std::string_view history_sort_text(HistorySort sort) {
  switch (sort) {
    case HistorySort::newest: return "newest";
    case HistorySort::oldest: return "oldest";
    case HistorySort::wins: return "wins";
    case HistorySort::days: return "days";
  }
  return "newest";
}

// Exact and case-sensitive, like parse_history_result; an unknown word gives nothing and leaves
// the choice of a default to the caller.
std::optional<HistorySort> parse_history_sort(std::string_view text) {
  for (const HistorySort sort :
       {HistorySort::newest, HistorySort::oldest, HistorySort::wins, HistorySort::days}) {
    if (history_sort_text(sort) == text) return sort;
  }
  return std::nullopt;
}

// True when history_filter would add a condition. The two have to agree: query_history sends a
// query that is not narrowed to latest_page, which applies no filter, so a member left out here
// would be ignored on the first page.
bool HistoryQuery::narrowed() const {
  return !trimmed(search).empty() || result || since || until || trainer_id;
}

// "fire_MAGE" becomes "Fire Mage": each underscore turns into a space and starts a new word, whose
// first letter is raised and the others lowered. The result is part of the stored search_text, so
// a change here reaches a Showdown when it is next built.
std::string unit_name(std::string_view unit_id) {
  std::string name;
  bool word_start = true;
  for (const char c : unit_id) {
    if (c == '_') {
      name += ' ';
      word_start = true;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    name += static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    word_start = false;
  }
  return name;
}

// ---- the index
// ------------------------------------------------------------------------------------

void ensure_history_index(Database& db) {
  // A complete index costs a few reads and no write, so repeated calls are cheap.
  if (index_complete(db)) return;
  // Made anew whole: changes made while a trigger was missing were not counted.
  drop_objects(db);
  std::string script = SCHEMA_SQL;
  const std::set<std::string> sources = source_tables(db);
  for (const Trigger& trigger : TRIGGERS) {
    // SQLite refuses a trigger on a table that does not exist, hence the test.
    if (sources.contains(trigger.table)) script += trigger_sql(trigger) + ";\n";
  }
  // Runs in autocommit, so the triggers count before the marks are written. A Showdown that
  // another connection changes in between has its mark from the trigger, and the upsert below
  // merely raises it once more.
  db.execute_script(script);
  // Every Showdown marked once the triggers count, and the form written last
  // in the same transaction: an index whose making was cut short has no form
  // and is made anew by the next call.
  db.execute(
      "INSERT INTO history_index_marks (showdown_id, changes) SELECT id, 1 FROM showdowns "
      "WHERE true ON CONFLICT (showdown_id) DO UPDATE SET changes = changes + 1");
  db.execute("INSERT OR REPLACE INTO history_index_meta (key, value) VALUES ('form', ?)",
             {std::to_string(HISTORY_INDEX_FORM)});
  // The two inserts opened the implicit transaction; without this the marks and the form would be
  // rolled back at closing.
  db.commit();
}

HistoryIndexState history_index_state(Database& db) {
  HistoryIndexState state;
  // Counted in the journal and not in the index, so the total is right before anything has been
  // built.
  state.total = count_of(db, "SELECT COUNT(*) AS n FROM showdowns", {});
  if (!has_index_tables(db)) return state;
  // Those never built yet, found through the index of the stale marks (a
  // count over the whole history would cost every reading of the list).
  const std::int64_t never_built = count_of(
      db,
      "SELECT COUNT(*) AS n FROM history_index_marks WHERE built_changes IS NOT changes AND "
      "built_changes IS NULL",
      {});
  // A Showdown that changed since its last build still counts as indexed: of 100 with 4 never
  // built and 3 outdated, 96 are. The floor is for Showdowns deleted before they were first built,
  // whose marks remain while the total no longer has them: 3 in total and 5 such marks would give
  // -2.
  state.indexed = std::max<std::int64_t>(0, state.total - never_built);
  return state;
}

// Works in rounds: takes a batch of stale marks, reads the facts of them all, then writes them in
// short transactions. Reading first keeps the write lock free while payloads are parsed. It ends
// when nothing usable is stale, when `most` are built or when a stop is asked for. What is
// committed stays, and the next call goes on from the marks.
HistoryIndexState catch_up_history_index(Database& db, const HistoryCatchUp& options) {
  std::int64_t built = 0;
  // A Showdown that changes again while it is read is read again, a few
  // times per call at most: a live one must not keep the catch-up going.
  std::map<std::int64_t, int> retried;
  constexpr int MOST_RETRIES = 3;
  const std::set<std::string> sources = source_tables(db);
  while (!options.stop.stop_requested() && (!options.most || built < *options.most)) {
    // `changes` is the counter as it stood before the facts were read; the claim further down
    // compares with it.
    struct Stale {
      std::int64_t id;
      std::int64_t changes;
    };
    std::vector<Stale> stale;
    // The highest ids come first. The limit grows with the number of retried Showdowns, so that
    // those given up on cannot crowd out others: a batch of 20 with 2 retried asks for 22 marks,
    // of which at least 20 are usable if that many are stale.
    for (const Row& row :
         db.query("SELECT showdown_id, changes FROM history_index_marks WHERE built_changes IS NOT "
                  "changes ORDER BY showdown_id DESC LIMIT ?",
                  {static_cast<std::int64_t>(options.batch + retried.size())})) {
      const std::int64_t id = row.integer("showdown_id");
      if (retried.contains(id) && retried[id] >= MOST_RETRIES) continue;
      if (stale.size() < options.batch) stale.push_back({id, row.integer("changes")});
    }
    // Also empty when only Showdowns that have used up their retries are left; these stay stale
    // for a later call.
    if (stale.empty()) break;
    std::vector<std::pair<Stale, std::optional<ShowdownFacts>>> read;
    for (const Stale& showdown : stale) {
      // Leaves the reading alone: what has been read so far is still written below, and the outer
      // loop ends after that.
      if (options.stop.stop_requested()) break;
      // Those read but not yet written count too. With `most` at 10 and 8 built, reading ends
      // after 2 more, whatever the batch size.
      if (options.most && built + static_cast<std::int64_t>(read.size()) >= *options.most) break;
      read.emplace_back(showdown, read_facts(db, sources, showdown.id));
    }
    // Timed from here because the reading above takes no write lock.
    Clock::time_point slice_start = Clock::now();
    for (const auto& [showdown, facts] : read) {
      // Written only when nothing changed the Showdown since its marks were
      // read: the facts are then those of the counter recorded with them.
      const std::int64_t claimed = db.execute(
          "UPDATE history_index_marks SET built_changes = changes WHERE showdown_id = ? "
          "AND changes = ?",
          {showdown.id, showdown.changes});
      // The counter moved, or the mark was removed, after it was read, so the facts may be
      // outdated and are dropped. A mark that is still there remains stale, and the next round
      // reads the Showdown again.
      if (claimed == 0) {
        ++retried[showdown.id];
        continue;
      }
      // The claim has to come before the rows: its UPDATE opens the write transaction, so no other
      // connection can change the Showdown between the claim and the commit.
      if (facts) {
        write_rows(db, *facts);
      } else {
        // The Showdown is gone from the journal; its mark goes along with its rows, so that marks
        // of deleted Showdowns do not pile up.
        delete_rows(db, showdown.id);
        db.execute("DELETE FROM history_index_marks WHERE showdown_id = ?", {showdown.id});
      }
      ++built;
      // Checked between Showdowns and not within one, so a commit holds a claim together with the
      // rows it vouches for. Ending the transaction after each slice lets other writers of the
      // journal have their turn.
      if (Clock::now() - slice_start >= options.write_slice) {
        db.commit();
        slice_start = Clock::now();
      }
    }
    // Without this the next round would read and parse with the write lock still held.
    db.commit();
  }
  return history_index_state(db);
}

HistoryPage query_history(Database& db, const HistoryQuery& query, SystemTime now) {
  check_limit(query);
  // Only the first page of the plain list is made from the journal. Its later pages carry a cursor
  // and come from history_showdowns, which shows a Showdown as it was last built.
  if (!query.narrowed() && query.sort == HistorySort::newest && !query.after) {
    return latest_page(db, query, now);
  }
  const SortShape shape = shape_of(query.sort);
  HistoryPage page;
  page.total = count_of(db, "SELECT COUNT(*) AS n FROM showdowns", {});
  if (!has_index_tables(db)) {
    // Parsed for the check alone, so that an invalid cursor fails in the same way whether or not
    // the index has been made.
    if (query.after) parse_cursor(shape, *query.after);
    return page;
  }
  const HistoryFilter where = history_filter(query);
  // Counted without the cursor, so the figure covers the whole list and not just what is left
  // after this page.
  page.matching =
      count_of(db, "SELECT COUNT(*) AS n FROM history_showdowns WHERE " + where.sql, where.params);
  const std::optional<CursorKey> cursor =
      query.after ? std::optional<CursorKey>(parse_cursor(shape, *query.after)) : std::nullopt;
  const char* direction = shape.descending ? "DESC" : "ASC";
  // The columns compared with the cursor and those in ORDER BY have to be the same in the same
  // sequence, or pages would skip or repeat rows. Sorted by wins, the key is "wins_key, seen_key,
  // showdown_id" and the order names the same three, each with DESC.
  std::string key = shape.key_column ? std::string(shape.key_column) + ", " : std::string();
  key += "seen_key, showdown_id";
  std::string order;
  if (shape.key_column) order += std::string(shape.key_column) + " " + direction + ", ";
  order += std::string("seen_key ") + direction + ", showdown_id " + direction;
  // Rows of the filter (and of `part`, a condition of its own) beyond the
  // cursor, when it is one of theirs; at most `most`.
  const auto rows_after = [&](const std::string& part, const std::vector<SqlValue>& part_params,
                              bool past_cursor, std::size_t most) {
    // A copy, because `where` may serve two calls. Parameters have to be appended in the order of
    // their question marks: filter, part, cursor, limit.
    HistoryFilter of = where;
    if (!part.empty()) of.add(part, part_params);
    if (cursor && past_cursor) {
      std::vector<SqlValue> values;
      if (cursor->first) values.emplace_back(*cursor->first);
      values.emplace_back(cursor->seen_key);
      values.emplace_back(cursor->showdown_id);
      // A comparison of whole rows: after a cursor with 7 wins come those with 7 wins seen
      // earlier, then those with fewer. It is strict, so the cursor's own row does not appear
      // again.
      of.add("(" + key + ") " + (shape.descending ? "<" : ">") +
                 (shape.key_column ? " (?, ?, ?)" : " (?, ?)"),
             std::move(values));
    }
    of.params.emplace_back(static_cast<std::int64_t>(most));
    return db.query(
        "SELECT * FROM history_showdowns WHERE " + of.sql + " ORDER BY " + order + " LIMIT ?",
        of.params);
  };
  // One more than the page, to know whether another follows.
  const auto wanted = static_cast<std::size_t>(query.limit) + 1;
  std::vector<Row> rows;
  const std::string cutoff = seen_cutoff_key(now);
  if (query.sort == HistorySort::newest) {
    // An "a" cursor has the part up to the cutoff behind it, so this part is read only for an "n"
    // cursor or none.
    if (!cursor || !cursor->ahead) rows = rows_after("seen_key <= ?", {cutoff}, true, wanted);
    // The page is filled up from the part beyond the cutoff: with 51 wanted and 30 found, 21 more
    // are asked for. An "n" cursor must not apply here, since these keys are all greater than its
    // own and the "<" would shut every one of them out.
    if (rows.size() < wanted) {
      for (Row& row :
           rows_after("seen_key > ?", {cutoff}, cursor && cursor->ahead, wanted - rows.size())) {
        rows.push_back(std::move(row));
      }
    }
  } else {
    rows = rows_after("", {}, true, wanted);
  }
  const bool more = rows.size() == wanted;
  if (more) rows.pop_back();
  for (const Row& row : rows) page.rows.push_back(row_from_index(row));
  if (more) {
    // The surplus row is off by now, so the cursor names the last row shown; made from the surplus
    // row, it would make the next page skip that one.
    page.next = query.sort == HistorySort::newest
                    ? newest_cursor(rows.back().text("seen_key"),
                                    rows.back().integer("showdown_id"), cutoff)
                    : make_cursor(shape, rows.back());
  }
  return page;
}

// Reads the index alone, so a trainer appears once a Showdown of theirs has been built; before the
// index is made the list is empty.
std::vector<std::string> history_trainers(Database& db) {
  std::vector<std::string> trainers;
  if (!has_index_tables(db)) return trainers;
  for (const Row& row : db.query("SELECT DISTINCT trainer_id FROM history_showdowns WHERE "
                                 "trainer_id IS NOT NULL ORDER BY trainer_id")) {
    trainers.push_back(row.text("trainer_id"));
  }
  return trainers;
}

// Takes the triggers away with the tables, so later writes to the journal no longer raise
// counters. The next ensure_history_index makes the index anew and marks every Showdown for
// building.
void drop_history_index(Database& db) { drop_objects(db); }

}  // namespace dl
