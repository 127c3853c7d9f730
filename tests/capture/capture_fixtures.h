// Small helpers shared by the capture tests: failure texts, JSON literals and
// reading back what a pass left in the journal and the evidence folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "failure/failure.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "tests/support/test_support.h"

namespace dl::capture_test {

using dl::test::failure_of;

inline Json J(const std::string& text) { return parse_json(text); }

// "kind: message" of the failure an action raises, or "no failure".
struct EventRow {
  std::string key;
  std::string type;
  std::optional<std::int64_t> day;
  std::string source_kind;
  std::string confidence;
  std::string payload_json;
  Json payload() const { return parse_json(payload_json); }
};

inline std::vector<EventRow> events(Database& db, const std::string& type = {}) {
  std::vector<EventRow> rows;
  for (const Row& row :
       db.query("SELECT event_key, event_type, day, source_kind, confidence, payload_json "
                "FROM events WHERE (? = '' OR event_type = ?) ORDER BY id",
                {type, type})) {
    rows.push_back({row.text("event_key"), row.text("event_type"), row.optional_integer("day"),
                    row.text("source_kind"), row.text("confidence"), row.text("payload_json")});
  }
  return rows;
}

struct JobRow {
  std::int64_t day;
  std::string input_sha256;
  std::string status;
  std::string evidence_path;
  std::int64_t attempts;
  std::optional<std::string> last_error;
};

inline std::vector<JobRow> jobs(Database& db) {
  std::vector<JobRow> rows;
  for (const Row& row : db.query("SELECT day, input_sha256, status, evidence_path, attempts, "
                                 "last_error FROM replay_jobs ORDER BY id")) {
    rows.push_back({row.integer("day"), row.text("input_sha256"), row.text("status"),
                    row.text("evidence_path"), row.integer("attempts"),
                    row.optional_text("last_error")});
  }
  return rows;
}

inline std::int64_t count(Database& db, const std::string& table) {
  return db.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
}

// Every file under a folder with its content, for "nothing was rewritten" checks.
inline std::vector<std::pair<std::string, std::string>> folder_contents(
    const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.emplace_back(entry.path().string(), read_file_bytes(entry.path()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace dl::capture_test
