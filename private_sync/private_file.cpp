/*
 * Prepares the whole text in a temporary file beside the target and swaps it in last, so a failure
 * before the swap leaves the target untouched.
 */
#include "private_sync/private_file.h"

#include <cstdio>

#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::private_sync {

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw platform::failure_for(error, path.parent_path());
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  try {
    platform::File file = platform::create_private_file(temporary);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      throw platform::last_error_failure(temporary);
    }
    platform::flush_to_disk(file.get());
    // Closed before the rename, since Windows can refuse to move a file that is still open.
    file.reset();
    platform::replace_file_durably(temporary, path);
  } catch (...) {
    // With an error code, a failed removal cannot throw and hide the first failure.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

}  // namespace dl::private_sync
