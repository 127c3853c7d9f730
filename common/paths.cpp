#include "common/paths.h"
#include "platform/platform.h"

#include <system_error>

namespace dl {

std::filesystem::path resolve_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = platform::absolute_path(path);
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  // Links that cannot be followed (a loop, a folder that cannot be searched) leave
  // the path as written; opening it then fails with the operating system's error.
  if (error) return absolute.lexically_normal();
  return resolved;
}

std::filesystem::path resolve_output_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = platform::absolute_path(path).lexically_normal();
  if (!absolute.has_filename()) return resolve_path(absolute);
  return resolve_path(absolute.parent_path()) / absolute.filename();
}

}  // namespace dl
