// Helpers shared by the implementations of platform.h; not for callers.
#pragma once

#include <string>

namespace dl::platform::internal {

// True for an http or https address without blanks or control characters.
bool is_web_address(const std::string& url);

}  // namespace dl::platform::internal

#include "platform/platform.h"

namespace dl::platform::internal {

// Ends the process and its live descendants at once, by force (no grace).
void kill_tree_now(ProcessId pid);

}  // namespace dl::platform::internal
