// The narrow layer between the system and the operating system. One
// implementation per operating system (posix/, windows/), chosen in CMake.
// No SQLite, JSON or Qt here. Failures are dl::Failure of OSError kinds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dl::platform {

// The value of an environment variable, or nothing when unset.
std::optional<std::string> get_env(const std::string& name);

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();

}  // namespace dl::platform
