// A plain start of the executable (no `--worker`): the desktop window where
// this build has one.
#pragma once

#include "recorder/config.h"

namespace dl::desktop {

// Runs the plain start and returns the process's exit status. `argc`/`argv`
// are main's; any arguments are ignored.
int plain_start(int argc, char** argv, const RecorderConfig& config);

}  // namespace dl::desktop
