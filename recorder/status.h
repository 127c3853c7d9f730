// The `status` report: a summary of the journal's latest Showdown.
#pragma once

#include "common/json.h"
#include "recorder/cli.h"

namespace dl {

// Opens the journal (creating it when missing) and returns the status report.
Json status(const CommandLine& args);

}  // namespace dl
