/*
 * Opens existing journal files for reading and finds a Showdown's row, failing when there is none
 * to return.
 */
#include "archive/archive_journal.h"

#include "failure/failure.h"

namespace dl {

Database open_archive_connection(const std::filesystem::path& database) {
  OpenOptions options;
  options.busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  options.create = false;
  return Database::open(database, options);
}

ShowdownRow read_showdown_row(Database& db, const std::string& archive_showdown_id) {
  auto row =
      db.query_one("SELECT * FROM showdowns WHERE archive_showdown_id = ?", {archive_showdown_id});
  // A malformed identifier fails exactly like an unknown one, even if a row matched it.
  if (row && is_archive_showdown_id(archive_showdown_id)) return showdown_from_row(*row);
  throw Failure(kind::ValueError, "Recorder Showdown was not found");
}

}  // namespace dl
