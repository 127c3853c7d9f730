// The standalone migrate-showdown-v2 command line.
#pragma once

#include <iosfwd>

namespace dl::migration {

// Parses --data-dir (required) and --database, runs the migration and prints
// its result as indented JSON. Returns the exit status: 0 on success, 1 when
// the migration fails ("kind: message" on `err`), 2 for a malformed command
// line (usage and the parse error on `err`).
int run_migration_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace dl::migration
