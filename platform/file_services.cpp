// File services that are the same on every system, built on the standard
// library and the platform's own file calls: the one durable write, and the
// questions about paths that domain code asks without the standard library's
// throwing overloads (their errors become the OS kinds here).
#include <cstdio>
#include <system_error>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::platform {

void write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                        DurableWrite how) {
  // A folder made here is durable before the file in it is, so that nothing
  // committed after the write can point into a folder a power cut takes away.
  if (path.has_parent_path()) create_folders_durably(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  try {
    File file = how.owner_only ? create_private_file(temporary)
                               : open_file(temporary, how.text ? "w" : "wb");
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      throw last_error_failure(temporary);
    }
    // The data is on disk before the name points at it, so that a crash
    // leaves the old file or the new one, never an empty or partial one.
    file_system().flush_file(file.get(), temporary);
    if (std::fclose(file.release()) != 0) throw last_error_failure(temporary);
    replace_file_durably(temporary, path);
  } catch (...) {
    // A full disk or a vanished folder must not leave a stray temporary
    // behind: nothing else would remove it.
    std::error_code ignored;
    if (!std::filesystem::is_directory(temporary, ignored)) {
      try {
        file_system().remove(temporary);
      } catch (...) {
      }
    }
    throw;
  }
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) throw failure_for(error, path);
  return exists;
}

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    throw failure_for(error, path);
  }
  return std::filesystem::is_regular_file(status);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw failure_for(error, path);
  return absolute;
}

}  // namespace dl::platform
