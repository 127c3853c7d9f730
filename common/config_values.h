// Reading members of configuration files (recorder-version.json), where a
// member may be written more loosely than the value it stands for.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace dl {

// The member, or KeyError "'<name>'" when it is absent.
const Json& required_member(const Json& object, const char* name);

// An integer, a finite float (truncated) or decimal text as an integer, when
// it fits in 64 bits; ValueError "invalid integer value for <name>" otherwise.
std::int64_t config_integer(const Json& value, const char* name);

// Strings as they are; numbers and booleans in their canonical JSON text.
std::string config_text(const Json& value);

}  // namespace dl
