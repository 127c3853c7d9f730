#include "desktop_app/window/journal_reads.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.h"

#include "journal/database.h"
#include "journal/journal.h"

namespace dl::desktop {
namespace {

// A plain reader: the busy wait of the window's reads, no schema work, and
// read-only so that a missing journal is never created by looking at it.
Database open_reader(const std::filesystem::path& database) {
  OpenOptions options;
  options.busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  options.read_only = true;
  return Database::open(database, options);
}

std::optional<std::int64_t> integer_member(const Json& payload, std::string_view member) {
  const Json* value = payload.find(member);
  if (value == nullptr || !value->is_integer() || !value->as_integer().fits()) return std::nullopt;
  return value->as_integer().value;
}

// The terminal result as the terminal pass reads the game's outcome.
std::string terminal_outcome(const Json& payload) {
  const Json* outcome = payload.find("outcome");
  if (outcome == nullptr || !outcome->is_string()) return "unknown";
  const std::string& text = outcome->as_string();
  if (text == "won" || text == "victory") return "victory";
  if (text == "lost" || text == "defeat") return "defeat";
  return "unknown";
}

// How the Showdown ended, or where it stands: the terminal record's result,
// wins and lives; else the wins and lives after the latest battle seen.
void read_standing(Database& db, std::int64_t id, ShowdownSummary& summary) {
  if (const auto ended =
          db.query_one("SELECT payload_json FROM events WHERE showdown_id = ? AND event_type = "
                       "'showdown_ended' ORDER BY id DESC LIMIT 1",
                       {id})) {
    const Json payload = parse_json(ended->text("payload_json"));
    summary.ended = true;
    summary.outcome = terminal_outcome(payload);
    // Replays bring the account up to date in place: it is read each time.
    if (const Json* account = payload.find("captureCompleteness");
        account && account->is_string()) {
      summary.completeness = account->as_string();
    }
    summary.wins = integer_member(payload, "wins");
    summary.lives = integer_member(payload, "lives");
    if (summary.wins && summary.lives) return;
  }
  // Round results from the replay carry no wins or lives: the newest that does.
  for (const Row& row : db.query("SELECT payload_json FROM events WHERE showdown_id = ? AND "
                                 "event_type = 'round_result' ORDER BY day DESC, id DESC",
                                 {id})) {
    const Json payload = parse_json(row.text("payload_json"));
    const auto wins = integer_member(payload, "wins");
    const auto lives = integer_member(payload, "lives");
    if (!wins && !lives) continue;
    if (!summary.wins) summary.wins = wins;
    if (!summary.lives) summary.lives = lives;
    return;
  }
}

}  // namespace

std::vector<ShowdownListRow> latest_rows(const std::filesystem::path& database, int limit) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return {};
  Database db = open_reader(database);
  std::vector<ShowdownListRow> result;
  for (const Row& row : latest_showdown_rows(db, limit)) {
    ShowdownListRow item;
    item.id = row.integer("id");
    item.summary.archive_showdown_id = row.text("archive_showdown_id");
    item.summary.status = row.text("status");
    item.summary.latest_day = row.integer("latest_day");
    item.summary.first_seen_at = row.text("first_seen_at");
    read_standing(db, item.id, item.summary);
    result.push_back(std::move(item));
  }
  db.close();
  return result;
}

HistoryRow history_row_of(const ShowdownSummary& summary, std::int64_t showdown_id) {
  HistoryRow row;
  row.showdown_id = showdown_id;
  row.archive_showdown_id = summary.archive_showdown_id;
  row.first_seen_at = summary.first_seen_at;
  row.status = summary.status;
  row.days = summary.latest_day;
  row.result = !summary.ended                 ? HistoryResult::in_progress
               : summary.outcome == "victory" ? HistoryResult::won
               : summary.outcome == "defeat"  ? HistoryResult::lost
                                              : HistoryResult::unknown;
  row.wins = summary.wins;
  row.lives = summary.lives;
  if (!summary.completeness.empty()) row.capture_completeness = summary.completeness;
  row.ended_at = summary.ended_at;
  return row;
}

std::optional<HealthProblem> health_problem(const std::filesystem::path& database) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return std::nullopt;
  Database db = open_reader(database);
  // Each family: its error, and the entries that say it works again. A run's
  // end removes the save files, so a pass may fail just before the terminal
  // record closes the Showdown: "showdown-ended" clears that failure too.
  struct Family {
    const char* failed;
    std::vector<std::string> fine;
  };
  const Family families[] = {{"replay-failed", {"replay-ok"}},
                             {"capture-failed", {"capture-ok", "showdown-ended"}}};
  // The newest entry of each code, through the index on (code, id): a log
  // without any of them is not read through.
  const auto newest = [&db](const std::string& code) {
    return db.query_one(
        "SELECT id, code, detail FROM health_events WHERE code = ? ORDER BY id DESC LIMIT 1",
        {code});
  };
  std::optional<HealthProblem> found;
  for (const Family& family : families) {
    const auto failure = newest(family.failed);
    if (!failure) continue;
    const bool fine_since =
        std::any_of(family.fine.begin(), family.fine.end(), [&](const auto& code) {
          const auto row = newest(code);
          return row && row->integer("id") > failure->integer("id");
        });
    if (!fine_since) {
      found = HealthProblem{failure->text("code"), failure->text("detail")};
      break;
    }
  }
  db.close();
  return found;
}

std::int64_t showdown_count(const std::filesystem::path& database) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return 0;
  Database db = open_reader(database);
  const auto row = db.query_one("SELECT COUNT(*) AS n FROM showdowns");
  const std::int64_t count = row ? row->integer("n") : 0;
  db.close();
  return count;
}

Json game_day_results(const std::filesystem::path& database,
                      const std::string& archive_showdown_id) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return Json(JsonArray{});
  Database db = open_reader(database);
  std::map<std::int64_t, Json> days;
  for (const Row& row : db.query(
           "SELECT e.day, e.payload_json FROM events e JOIN showdowns s ON s.id = e.showdown_id "
           "WHERE s.archive_showdown_id = ? AND e.event_type = 'round_result' AND e.day > 0 "
           "ORDER BY e.day, e.id",
           {archive_showdown_id})) {
    const Json payload = parse_json(row.text("payload_json"));
    const auto wins = integer_member(payload, "wins");
    const auto lives = integer_member(payload, "lives");
    if (!wins && !lives) continue;
    const Json* result = payload.find("result");
    const std::int64_t day = row.integer("day");
    // The newest of the day's saves wins.
    days[day] = Json::object({{"day", Json(static_cast<long long>(day))},
                              {"result", result && result->is_string() ? *result : Json()},
                              {"wins", wins ? Json(static_cast<long long>(*wins)) : Json()},
                              {"lives", lives ? Json(static_cast<long long>(*lives)) : Json()}});
  }
  db.close();
  JsonArray found;
  for (auto& [day, value] : days) found.push_back(std::move(value));
  return Json(std::move(found));
}

std::int64_t battle_count(const std::filesystem::path& database, std::int64_t showdown_id) {
  Database db = open_reader(database);
  const auto row = db.query_one("SELECT COUNT(*) AS n FROM battle_summaries WHERE showdown_id = ?",
                                {showdown_id});
  const std::int64_t count = row ? row->integer("n") : 0;
  db.close();
  return count;
}

}  // namespace dl::desktop
