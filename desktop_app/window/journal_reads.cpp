#include "desktop_app/window/journal_reads.h"

#include <system_error>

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

}  // namespace

std::vector<ShowdownListRow> latest_rows(const std::filesystem::path& database, int limit) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return {};
  std::vector<Row> rows;
  {
    Database db = open_reader(database);
    rows = latest_showdown_rows(db, limit);
    db.close();
  }
  std::vector<ShowdownListRow> result;
  result.reserve(rows.size());
  for (const Row& row : rows) {
    ShowdownListRow item;
    item.id = row.integer("id");
    item.summary.archive_showdown_id = row.text("archive_showdown_id");
    item.summary.status = row.text("status");
    item.summary.latest_day = row.integer("latest_day");
    result.push_back(std::move(item));
  }
  return result;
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
