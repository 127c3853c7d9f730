// What differs between the systems the desktop shell runs on, behind one
// declaration each: one source per system (windows/, linux/), chosen in CMake.
// The public operations among them (native_path_rules, local_data_dir,
// userdata_dir, steam_root_candidates) are declared in discovery.h; this
// header holds what the library uses internally.
#pragma once

#include "platform/platform.h"

namespace dl::desktop {

// The largest valid process id of the system: DWORD values on Windows,
// positive pid_t (int) values on Linux.
platform::ProcessId largest_process_id();

}  // namespace dl::desktop
