// The `stats` command: every figure of the window's Stats page across the
// history, for the Showdowns that the filters keep, as one JSON object (the
// members of history_stats_json).
#pragma once

#include <filesystem>

#include "common/json.h"
#include "journal/history_index.h"

namespace dl {

// Brings the journal's history index up to date (made when missing) and
// returns the figures of the Showdowns `query`'s search and filters keep. The
// journal must exist: it is never created here; one that cannot be opened or
// read fails with RuntimeError naming the file.
Json stats_command(const std::filesystem::path& database, const HistoryQuery& query);

}  // namespace dl
