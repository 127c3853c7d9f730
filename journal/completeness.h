// The completeness account of a closed Showdown: which of its expected battle
// days have a pre-battle board, a result and a battle summary in the journal.
// The terminal pass writes it into `showdown_ended`; replays bring it up to date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/database.h"

namespace dl {

using Days = std::vector<std::int64_t>;

struct Completeness {
  Days expected;
  Days missing_pre_battle;
  Days missing_result;
  Days missing_summary;
  bool complete() const {
    return missing_pre_battle.empty() && missing_result.empty() && missing_summary.empty();
  }
  // "complete" or "partial"
  std::string label() const { return complete() ? "complete" : "partial"; }
};

// A list of days as a JSON array.
Json days_json(const Days& days);

// The three missing lists over the given expected days.
Completeness account_for(Database& db, std::int64_t showdown_id, Days expected);

// Expected days run from the first captured battle day to the final day (the
// final day alone when no battle day was captured).
Days expected_days(Database& db, std::int64_t showdown_id, std::int64_t final_day);

// Brings the newest showdown_ended account up to date after a replay. No commit.
void refresh_terminal_completeness(Database& db, std::int64_t showdown_id);

}  // namespace dl
