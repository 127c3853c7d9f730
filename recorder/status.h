// The `status` report: a summary of the journal's latest Showdown.
#pragma once

#include <filesystem>

#include "common/json.h"
#include "recorder/config.h"

namespace dl {

// Opens the journal (creating it when missing) and returns the status report.
Json status(const std::filesystem::path& database, const RecorderConfig& config);

}  // namespace dl
