/*
 * Builds the status report by querying the journal for its latest Showdown and turning the rows
 * found into one JSON object. The row id of that Showdown drives the later queries, except the one
 * for health events, which spans the whole journal. Optional rows pass through helpers that turn a
 * missing row into JSON null, so the members stay present in the report. A journal without any
 * Showdown gives a shorter report and skips those queries.
 */
#include "recorder/status.h"

#include "journal/journal.h"
#include "journal/sync_state.h"
#include "recorder/config.h"

namespace dl {
namespace {

// Keeps the stored type, so integers are not turned into reals; a value that is none of the three
// becomes JSON null.
Json sql_json(const SqlValue& value) {
  if (auto* integer = std::get_if<std::int64_t>(&value)) return Json(*integer);
  if (auto* real = std::get_if<double>(&value)) return Json(*real);
  if (auto* text = std::get_if<std::string>(&value)) return Json(*text);
  return Json();
}

// The named columns of a row as an object, or null when there is no row.
Json row_object(const std::optional<Row>& row, std::initializer_list<const char*> columns) {
  if (!row) return Json();
  Json object = Json::object();
  for (const char* column : columns) object.set(column, sql_json((*row)[column]));
  return object;
}

// The table name is joined into the SQL because a name cannot be bound as a parameter, so pass
// only literals. COUNT without GROUP BY yields one row even when nothing matches, which is why the
// result is dereferenced unchecked.
std::int64_t count_of(Database& db, const char* table, std::int64_t showdown_id) {
  return db
      .query_one(std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE showdown_id = ?",
                 {showdown_id})
      ->integer("n");
}

// The day and time come from the event's own columns, the remaining members from its JSON payload.
// Null means that no end has been recorded for the Showdown.
Json terminal_summary(const std::optional<Row>& ended) {
  if (!ended) return Json();
  const Json payload = parse_json(ended->text("payload_json"));
  Json summary = Json::object(
      {{"day", sql_json((*ended)["day"])}, {"observedAt", ended->text("observed_at")}});
  for (const char* member : {"outcome", "wins", "lives", "captureCompleteness",
                             "missingPreBattleDays", "missingResultDays", "missingSummaryDays"}) {
    summary.set(member, payload.get(member));
  }
  return summary;
}

}  // namespace

Json status(const std::filesystem::path& database, const RecorderConfig& config) {
  Database db = connect_database(database, journal_meta(config));
  Json report = Json::object();
  auto latest = latest_showdown_row(db);
  report.set("status", latest ? Json(latest->text("status")) : Json("empty"));
  // Held in a local so that the object lives through the whole loop over its members.
  const Json version = version_information(config);
  for (const auto& [key, value] : version.as_object()) report.set(key, value);
  // Without a Showdown there is no id to query by, so the report ends with the status "empty", the
  // version members and the database path.
  if (!latest) {
    report.set("database", database.string());
    return report;
  }
  const std::int64_t id = latest->integer("id");
  const auto latest_event = db.query_one(
      "SELECT event_type, day, observed_at FROM events WHERE showdown_id = ? ORDER BY id DESC "
      "LIMIT 1",
      {id});
  // Looked up apart from the latest event, since other events may have been inserted after the
  // end. Ordering by id picks the row inserted last, not the one with the highest day.
  const auto ended = db.query_one(
      "SELECT day, observed_at, payload_json FROM events WHERE showdown_id = ? "
      "AND event_type = 'showdown_ended' ORDER BY id DESC LIMIT 1",
      {id});
  const auto latest_snapshot = db.query_one(
      "SELECT day, stage, captured_at, content_sha256 FROM snapshots WHERE showdown_id = ? "
      "ORDER BY id DESC LIMIT 1",
      {id});
  // Not tied to the Showdown: health rows carry matters of the recorder itself, such as its start.
  const auto latest_health = db.query_one(
      "SELECT severity, code, recorded_at FROM health_events ORDER BY id DESC LIMIT 1");
  // Counts every job with a status other than 'complete', not just those ready to run: of three
  // jobs with two complete, it reports 1.
  const std::int64_t pending_jobs =
      db.query_one(
            "SELECT COUNT(*) AS n FROM replay_jobs WHERE showdown_id = ? AND status != 'complete'",
            {id})
          ->integer("n");
  const Json counts = Json::object({{"snapshots", count_of(db, "snapshots", id)},
                                    {"events", count_of(db, "events", id)},
                                    {"battleSummaries", count_of(db, "battle_summaries", id)}});

  // The id shown to readers is the archive's text id; the integer row id stays internal to the
  // queries.
  report.set("showdownId", latest->text("archive_showdown_id"));
  report.set("latestDay", latest->integer("latest_day"));
  report.set("lastSeenAt", latest->text("last_seen_at"));
  report.set("latestEvent", row_object(latest_event, {"event_type", "day", "observed_at"}));
  report.set("terminal", terminal_summary(ended));
  report.set("latestSnapshot",
             row_object(latest_snapshot, {"day", "stage", "captured_at", "content_sha256"}));
  report.set("latestHealth", row_object(latest_health, {"severity", "code", "recorded_at"}));
  report.set("pendingReplayJobs", pending_jobs);
  report.set("privateSync", sync_status(database));
  report.set("counts", counts);
  report.set("database", database.string());
  return report;
}

}  // namespace dl
