// A journal with Showdowns written the way the recorder writes them, for the
// history index's and the figures' tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "journal/history_index.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"

namespace dl::test {

inline Json unit(const std::string& id, int level) {
  return Json::object({{"clientId", id}, {"level", level}, {"form", "normal"}});
}

// Writes six slots however many ids are given; a slot past the end of ids keeps a default Json as
// its identity, and a seventh id would be dropped. The level follows the slot: {"emberfox",
// "tidecrab"} puts emberfox at level 1 in slot 0 and tidecrab at level 2 in slot 1.
inline Json board(const std::vector<std::string>& ids) {
  JsonArray slots;
  for (std::size_t slot = 0; slot < 6; ++slot) {
    slots.push_back(Json::object(
        {{"slotIndex", static_cast<int>(slot)},
         {"identity", slot < ids.size() ? unit(ids[slot], static_cast<int>(slot) + 1) : Json()}}));
  }
  return Json(std::move(slots));
}

class HistoryJournal {
 public:
  HistoryJournal()
      : path_(dir_ / "recorder.sqlite3"), db_(connect_database(path_, test::journal_meta())) {}

  Database& db() { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // The digest comes from the name alone, so the same name in one journal finds the same row
  // again, and each Showdown that should stand apart needs its own name.
  ShowdownRow showdown(const std::string& name, std::int64_t day) {
    return ensure_showdown(db_, sha256_bytes(name), day, 24681357, std::string(64, 'a'),
                           std::string(64, 'b'));
  }
  // The running number makes each key new. add_event drops an event whose key is already stored,
  // so without it a second "round_result" of one Showdown would be lost. add_event leaves its
  // transaction open, hence the commit.
  void event(const ShowdownRow& showdown, const std::string& type, std::optional<std::int64_t> day,
             const Json& payload) {
    add_event(db_, showdown.id,
              showdown.archive_showdown_id + ":" + type + ":" + std::to_string(++events_), type,
              day, "observed", "high", payload);
    db_.commit();
  }
  void round(const ShowdownRow& showdown, std::int64_t day, const std::string& result,
             std::optional<int> wins, std::optional<int> lives) {
    Json payload = Json::object({{"result", result}});
    // A count that is not given leaves its key out of the payload altogether, rather than writing
    // a null.
    if (wins) payload.set("wins", *wins);
    if (lives) payload.set("lives", *lives);
    event(showdown, "round_result", day, payload);
  }
  void pre_battle(const ShowdownRow& showdown, std::int64_t day, const std::string& trainer,
                  const std::vector<std::string>& player,
                  const std::vector<std::string>& opponent) {
    event(showdown, "pre_battle_board", day,
          Json::object({{"playerTrainerId", trainer},
                        {"opponentTrainerId", "trainer_rival"},
                        {"playerSlots", board(player)},
                        {"opponentSlots", board(opponent)}}));
  }
  // Writes the event and the status in two commits, the event first. The outcome is a Json and not
  // a string, so a test can store values of other types too. Units of the final team are all at
  // level 3, whatever their level on an earlier board.
  void ended(const ShowdownRow& showdown, const Json& outcome, std::int64_t day, int wins,
             int lives, const std::string& trainer, const std::vector<std::string>& team) {
    JsonArray final_team;
    for (const std::string& id : team) final_team.push_back(unit(id, 3));
    event(showdown, "showdown_ended", day,
          Json::object({{"endedAt", "2026-05-01T10:00:00Z"},
                        {"outcome", outcome},
                        {"day", static_cast<long long>(day)},
                        {"wins", wins},
                        {"lives", lives},
                        {"trainerId", trainer},
                        {"finalTeam", Json(std::move(final_team))},
                        {"captureCompleteness", "partial"}}));
    db_.execute("UPDATE showdowns SET status = 'complete' WHERE id = ?", {showdown.id});
    db_.commit();
  }
  // Credits the damage to team 0, slot 0 only. Whichever unit the player's board of that day holds
  // in its first slot gets the figure; units in later slots get none.
  void summary(const ShowdownRow& showdown, std::int64_t day, double damage_of_slot0) {
    const Json recap = Json::object(
        {{"units", Json(JsonArray{Json::object(
                       {{"teamId", 0}, {"slotIndex", 0}, {"damageDealt", damage_of_slot0}})})}});
    db_.execute(
        "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, '2026-05-01T10:00:00Z')",
        {showdown.id, day, std::string(64, 'c'), canonical_json(recap)});
    db_.commit();
  }
  // Writes a row straight into the table without an event, so a Showdown known from its snapshot
  // alone can be set up.
  void snapshot(const ShowdownRow& showdown, std::int64_t day, const std::string& trainer, int wins,
                int lives, const std::vector<std::string>& team) {
    const Json payload = Json::object({{"day", static_cast<long long>(day)},
                                       {"wins", wins},
                                       {"lives", lives},
                                       {"trainerId", trainer},
                                       {"playerSlots", board(team)}});
    db_.execute(
        "INSERT INTO snapshots (showdown_id, captured_at, save_seq, day, stage, content_sha256, "
        "payload_json) VALUES (?, '2026-05-01T10:00:00Z', 1, ?, 'showdown-active', ?, ?)",
        {showdown.id, day, canonical_digest(payload), canonical_json(payload)});
    db_.commit();
  }
  // Replaces the times that ensure_showdown took from the clock, so figures by week or month can
  // be expected as fixed numbers. Call it after showdown() with the same name, since that
  // refreshes last_seen_at.
  void seen(const ShowdownRow& showdown, const std::string& first, const std::string& last) {
    db_.execute("UPDATE showdowns SET first_seen_at = ?, last_seen_at = ? WHERE id = ?",
                {first, last, showdown.id});
    db_.commit();
  }

  // IS NOT also counts a mark whose built_changes is NULL, which a plain <> would pass over.
  std::int64_t stale() {
    return db_
        .query_one(
            "SELECT COUNT(*) AS n FROM history_index_marks WHERE built_changes IS "
            "NOT changes")
        ->integer("n");
  }
  HistoryIndexState catch_up() {
    ensure_history_index(db_);
    return catch_up_history_index(db_);
  }
  // Every indexed row and the index's own tables, as text, for comparisons.
  std::string dump() {
    std::string text;
    for (const char* table : {"history_showdowns", "history_days", "history_units"}) {
      // Sorting by the first three columns keeps the text independent of the order in which rows
      // were inserted.
      for (const Row& row :
           db_.query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2, 3")) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          const SqlValue& value = row.at(i);
          // A NULL matches none of the three types and adds only its separator, so it reads the
          // same as an empty text. Reals are printed with six decimals, and smaller differences do
          // not show.
          if (const auto* s = std::get_if<std::string>(&value)) text += *s;
          if (const auto* n = std::get_if<std::int64_t>(&value)) text += std::to_string(*n);
          if (const auto* d = std::get_if<double>(&value)) text += std::to_string(*d);
          text += "|";
        }
        text += "\n";
      }
    }
    return text;
  }

 private:
  // The order of these members matters: path_ is built from dir_ and db_ is opened at path_. On
  // destruction the order turns round, so the connection goes before its folder.
  ScratchDir dir_;
  std::filesystem::path path_;
  Database db_;
  // Shared by all Showdowns of the journal and never reset.
  int events_ = 0;
};

}  // namespace dl::test
