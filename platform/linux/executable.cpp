// The running executable on Linux: the kernel's link names it with every
// symbolic link resolved.
#include "platform/platform.h"

namespace dl::platform {

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw failure_for(error, "/proc/self/exe");
  return path;
}

}  // namespace dl::platform
