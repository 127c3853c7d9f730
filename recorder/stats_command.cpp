/*
 * Opens the journal, runs one history query and returns its figures as JSON.
 */
#include "recorder/stats_command.h"

#include "journal/database.h"
#include "journal/history_stats.h"
#include "recorder/history_command.h"

namespace dl {

Json stats_command(const std::filesystem::path& database, const HistoryQuery& query) {
  // Covers the query as well as the opening, so both fail alike.
  try {
    Database db = open_current_history(database);
    return history_stats_json(history_stats(db, query));
  } catch (const std::exception& error) {
    throw unreadable_journal(database, error);
  }
}

}  // namespace dl
