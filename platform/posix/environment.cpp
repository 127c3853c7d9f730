#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/platform.h"

namespace dl::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path executable_path() {
  // The kernel's link names the running program with every symbolic link resolved.
  return std::filesystem::canonical("/proc/self/exe");
}

}  // namespace dl::platform
