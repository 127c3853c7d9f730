// One journal connection that a long-running loop (the watch worker) keeps
// open between its units of work. Opening the journal for every pass costs
// more than the pass itself: the schema is read again, the identity check
// reads every Showdown, the statements are prepared anew, and closing the last
// connection checkpoints the write-ahead log, syncs it and removes it, only for
// the next pass to create it again. A kept connection keeps all of that.
//
// What a unit of work sees is the same as with connect_database:
// - the schema, identity check, sync tables and meta rows are run again
//   whenever another connection has committed since they last ran (the
//   journal's data version), so a change made by any other process is checked
//   exactly as an opening would check it;
// - a journal file that was removed or replaced since is opened anew;
// - no transaction lives between units: each unit commits, and a failed unit
//   is ended by close(), which rolls back what it left uncommitted.
// Not thread-safe: one owner, one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "journal/database.h"
#include "journal/journal.h"

namespace dl {

class KeptJournal {
 public:
  KeptJournal(std::filesystem::path path, JournalMeta meta);

  // The connection, ready as connect_database leaves it: opened on first use
  // (and after close() or a replaced file), brought up to date when others
  // changed the journal. Fails as connect_database fails; the connection is
  // then closed.
  Database& connection();
  // Ends the connection, rolling back an uncommitted transaction.
  void close();
  bool is_open() const { return db_.has_value(); }
  // Changes whenever the connection is opened anew or another connection has
  // committed since: equal marks mean the journal holds only what this
  // connection wrote in between. Opens the connection as connection() does.
  std::pair<std::uint64_t, std::int64_t> others_mark();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  JournalMeta meta_;
  std::optional<Database> db_;
  std::int64_t checked_version_ = -1;  // data version when last brought up to date
  std::uint64_t openings_ = 0;
};

}  // namespace dl
