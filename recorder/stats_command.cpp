#include "recorder/stats_command.h"

#include "journal/database.h"
#include "journal/history_stats.h"
#include "recorder/history_command.h"

namespace dl {

Json stats_command(const std::filesystem::path& database, const HistoryQuery& query) {
  try {
    OpenOptions options;
    options.create = false;  // a missing journal is said so, never made here
    Database db = Database::open(database, options);
    ensure_history_index(db);
    catch_up_history_index(db);
    return history_stats_json(history_stats(db, query));
  } catch (const std::exception& error) {
    throw unreadable_journal(database, error);
  }
}

}  // namespace dl
