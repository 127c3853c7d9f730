// The export-showdown-archive command: builds the archive (or the bare
// Showdown record) of one Showdown and writes it to a file.
#pragma once

#include <string>
#include <vector>

namespace dl {

// Runs the command on its arguments (program name excluded) and returns the
// exit status: 0 written (nothing printed), 1 the build or the write failed
// ("<kind>: <message>" on standard error, nothing written), 2 malformed
// command line (usage on standard error).
int run_export_command(const std::vector<std::string>& args);

}  // namespace dl
