// Removal of sensitive members from JSON values.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json.h"

namespace dl {

// Member names that no sanitized copy contains (compared lower-cased).
inline constexpr std::array<std::string_view, 14> SENSITIVE_KEYS = {"email",
                                                                    "token",
                                                                    "run_id",
                                                                    "secret",
                                                                    "password",
                                                                    "device_id",
                                                                    "account_id",
                                                                    "access_token",
                                                                    "display_name",
                                                                    "faced_run_ids",
                                                                    "refresh_token",
                                                                    "faced_user_ids",
                                                                    "faced_opponent_mmrs",
                                                                    "_local_owner_user_id"};

// A member name lower-cased as Unicode would for the letters that matter here
// (ASCII letters and the Kelvin sign); other characters are kept.
std::string lower_key(std::string_view name);
// True when the name, lower-cased, is one of SENSITIVE_KEYS.
bool is_sensitive_key(std::string_view name);
// Copy without sensitive members, at every depth.
Json sanitize(const Json& value);

}  // namespace dl
