/*
 * Wraps the record from build_showdown in an export envelope and scans the result for private data
 * before handing it out. The record is built first, over its own connection; a second connection
 * then reads the recorder version and the Showdown's events. The validation block is derived from
 * both record and events, so it is computed before they are moved into the envelope. The scan runs
 * last, over the whole envelope, and a finding turns the export into a failure.
 */
#include "archive/showdown_archive.h"

#include <algorithm>
#include <string_view>

#include "archive/archive_journal.h"
#include "archive/showdown_record.h"
#include "common/digest.h"
#include "common/sanitize.h"
#include "common/time.h"
#include "failure/failure.h"

namespace dl {
namespace {

bool is_local_account_path(const std::string& text) {
  std::string lowered(text);
  // Only ASCII bytes are lowered, so the bytes of a multi-byte UTF-8 character stay as they are.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
  return lowered.find("\\users\\") != std::string::npos ||
         lowered.find("\\accounts\\") != std::string::npos;
}

Json lifecycle_event(const Row& row) {
  // An event without a day is written with a null day rather than 0.
  const std::optional<std::int64_t> day = row.optional_integer("day");
  return Json::object({{"eventId", lifecycle_event_id(row.text("event_key"))},
                       {"eventType", row.text("event_type")},
                       {"day", day ? Json(static_cast<long long>(*day)) : Json()},
                       {"sourceKind", row.text("source_kind")},
                       {"confidence", row.text("confidence")},
                       {"observedAt", iso_utc(row.text("observed_at"))},
                       {"payload", parse_json(row.text("payload_json"))}});
}

// Takes the account from the newest showdown_ended event. Without a usable payload the expected
// days are those present in the record and the three missing lists are empty.
Json validation_block(const Json& record, const JsonArray& events) {
  static const Json NO_PAYLOAD = Json::object();
  const Json* ended = &NO_PAYLOAD;
  // Events arrive in id order, so walking backwards meets the newest terminal event first. Its
  // payload counts only if it is an object, and older terminal events are not consulted.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->get("eventType") == Json("showdown_ended")) {
      const Json& payload = it->get("payload");
      if (payload.is_object()) ended = &payload;
      break;
    }
  }
  Json expected;
  if (const Json* days = ended->find("expectedCapturedDays"); days && days->is_array()) {
    expected = *days;
  } else {
    expected = Json::array();
    for (const Json& day : record.get("days").as_array()) expected.push_back(day.get("day"));
  }
  auto listed = [&](std::string_view member) {
    const Json* value = ended->find(member);
    return value ? *value : Json::array();
  };
  return Json::object({{"captureCompleteness", record.get("captureCompleteness")},
                       {"expectedBattleDays", std::move(expected)},
                       {"missingPreBattleDays", listed("missingPreBattleDays")},
                       {"missingResultDays", listed("missingResultDays")},
                       {"missingSummaryDays", listed("missingSummaryDays")}});
}

}  // namespace

std::string lifecycle_event_id(const std::string& event_key) {
  // The 24 hex characters keep 96 of the digest's 256 bits, and the same key gives the same
  // identifier in each export.
  return sha256_bytes(event_key).substr(0, 24);
}

std::optional<std::string> find_sensitive_value(const Json& value) {
  switch (value.type()) {
    case Json::Type::String:
      if (is_local_account_path(value.as_string())) return std::string(LOCAL_ACCOUNT_PATH_FINDING);
      return std::nullopt;
    case Json::Type::Array:
      for (const Json& element : value.as_array()) {
        if (auto finding = find_sensitive_value(element)) return finding;
      }
      return std::nullopt;
    case Json::Type::Object:
      for (const auto& [key, member] : value.as_object()) {
        // The key is tested before its value, and the finding is the key itself, so the failure
        // message does not repeat the private value.
        if (is_sensitive_key(key)) return key;
        if (auto finding = find_sensitive_value(member)) return finding;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

Json build_showdown_archive(const std::filesystem::path& database,
                            const std::filesystem::path& data_dir,
                            const std::string& archive_showdown_id) {
  Json record = build_showdown(database, data_dir, archive_showdown_id);

  Database db = open_archive_connection(database);
  // The row is looked up again because the events are selected by its numeric id, which the record
  // does not carry.
  const ShowdownRow showdown = read_showdown_row(db, archive_showdown_id);
  const auto version =
      db.query_one("SELECT value FROM recorder_meta WHERE key = 'recorder_version'");
  JsonArray events;
  for (const Row& row : db.query(
           "SELECT event_key, event_type, day, source_kind, confidence, observed_at, payload_json "
           "FROM events WHERE showdown_id = ? ORDER BY id",
           {showdown.id})) {
    events.push_back(lifecycle_event(row));
  }
  db.close();

  Json validation = validation_block(record, events);
  Json archive = Json::object({{"archiveSchemaVersion", ARCHIVE_SCHEMA_VERSION},
                               {"kind", ARCHIVE_KIND},
                               {"exportedAt", utc_now()},
                               {"recorderVersion", version ? Json(version->text("value")) : Json()},
                               {"showdown", std::move(record)},
                               {"lifecycleEvents", Json(std::move(events))},
                               {"validation", std::move(validation)}});
  if (auto finding = find_sensitive_value(archive)) {
    throw Failure(kind::ValueError, "Archive contains a private field (" + *finding + ")");
  }
  return archive;
}

}  // namespace dl
