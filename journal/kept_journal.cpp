#include "journal/kept_journal.h"

#include <sqlite3.h>

#include <utility>

namespace dl {
namespace {

// The kept connection's page cache: 512 KiB (SQLite reads a negative size as KiB).
constexpr int KEPT_CACHE_KIB_NEGATIVE = -512;
// A connection per pass checkpointed and removed the write-ahead log on every
// close; a kept one leaves that to the automatic checkpoint. Checkpointing
// every 100 pages (about 400 KiB) keeps the log small, and trimming it back to
// 64 KiB after a checkpoint keeps the file from staying at its largest size.
constexpr int KEPT_AUTOCHECKPOINT_PAGES = 100;
constexpr int KEPT_WAL_SIZE_LIMIT_BYTES = 64 * 1024;

// Changes whenever another connection (of any process) commits.
std::int64_t data_version(Database& db) {
  return db.query_one("PRAGMA data_version")->integer("data_version");
}

// True when the file the connection has open is no longer the one at its path
// (removed, or replaced by another file).
bool file_has_moved(Database& db) {
  int moved = 0;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;
  }
  return moved != 0;
}

}  // namespace

KeptJournal::KeptJournal(std::filesystem::path path, JournalMeta meta)
    : path_(std::move(path)), meta_(std::move(meta)) {}

Database& KeptJournal::connection() {
  try {
    if (db_) {
      // A unit that failed without close() must not leave its writes behind.
      db_->rollback();
      if (file_has_moved(*db_)) {
        close();
      } else {
        const std::int64_t version = data_version(*db_);
        if (version != checked_version_) {
          prepare_journal_connection(*db_, meta_);
          checked_version_ = version;
        }
        return *db_;
      }
    }
    db_.emplace(connect_database(path_, meta_));
    ++openings_;
    // A pass touches a few dozen pages; a kept connection's page cache must not
    // grow with the journal for hours (a connection per pass dropped it).
    db_->execute_script("PRAGMA cache_size=" + std::to_string(KEPT_CACHE_KIB_NEGATIVE) +
                        "; PRAGMA wal_autocheckpoint=" + std::to_string(KEPT_AUTOCHECKPOINT_PAGES) +
                        "; PRAGMA journal_size_limit=" + std::to_string(KEPT_WAL_SIZE_LIMIT_BYTES));
    // A commit of another process between the opening's checks and a first
    // look at the version would go unchecked: the next call checks again.
    checked_version_ = -1;
    return *db_;
  } catch (...) {
    close();
    throw;
  }
}

std::pair<std::uint64_t, std::int64_t> KeptJournal::others_mark() {
  Database& db = connection();
  return {openings_, data_version(db)};
}

void KeptJournal::close() {
  if (db_) db_->close();
  db_.reset();
}

}  // namespace dl
