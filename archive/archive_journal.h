// The journal reads shared by the record and archive builders.
#pragma once

#include <filesystem>
#include <string>

#include "journal/database.h"
#include "journal/journal.h"

namespace dl {

// A plain reading connection (5 s busy timeout). A journal file that does not
// exist is an error (sqlite3.OperationalError), never created by a read.
Database open_archive_connection(const std::filesystem::path& database);

// The `showdowns` row of an Archive Showdown ID; ValueError "Recorder Showdown
// was not found" when there is none. The identifier names folders under the
// data directory, so one that is not a well-formed Archive Showdown ID is never
// looked up (no stored row can hold it in a journal that passed the identity check).
ShowdownRow read_showdown_row(Database& db, const std::string& archive_showdown_id);

}  // namespace dl
