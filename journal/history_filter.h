// The conditions of a history query on the index's `history_showdowns`, for
// the list and the figures of the history alike (one place for what a search
// or a filter matches). Inside the journal's room only.
#pragma once

#include <string>
#include <vector>

#include "journal/database.h"
#include "journal/history_index.h"

namespace dl {

struct HistoryFilter {
  std::string sql = "1";  // a condition on history_showdowns' columns
  std::vector<SqlValue> params;
  void add(const std::string& condition, std::vector<SqlValue> values) {
    sql += " AND " + condition;
    for (SqlValue& value : values) params.push_back(std::move(value));
  }
};

HistoryFilter history_filter(const HistoryQuery& query);

// A stored UTC time as the index's keys write it (every fraction written out).
std::string history_time_key(const std::string& utc_text);
// The same for a bound given from outside; a text that is not a UTC time fails.
std::string history_bound_key(const std::string& utc_text);

// The index's tables are there (made, if perhaps not yet current).
bool history_index_made(Database& db);

}  // namespace dl
