// File services that are the same on every system, built on the standard
// library and the platform's own file calls: the one durable write, and the
// questions about paths that domain code asks without the standard library's
// throwing overloads (their errors become the OS kinds here).
#include <cstdio>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::platform {

std::string read_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  OutsideFile opened = open_outside_file(path, max_bytes);
  const std::string too_large =
      path_to_utf8(path) + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (opened.refusal == OutsideRefusal::not_regular_file)
    throw Failure(kind::ValueError, path_to_utf8(path) + " is not a regular file");
  if (opened.refusal == OutsideRefusal::too_large) throw Failure(kind::ValueError, too_large);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened.size));
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, opened.file.get())) > 0) {
    // The file may grow between the look and the read: never more than the bound.
    if (got > max_bytes - bytes.size()) throw Failure(kind::ValueError, too_large);
    bytes.append(buffer, got);
  }
  if (std::ferror(opened.file.get())) throw last_error_failure(path);
  return bytes;
}

File create_exclusive_temporary(const std::filesystem::path& target, const DurableWrite& how,
                                std::filesystem::path& temporary) {
  static constexpr char HEX[] = "0123456789abcdef";
  // A name taken by chance (or planted) is passed over; a handful of tries
  // tell a full or refusing folder from bad luck.
  for (int attempt = 0;; ++attempt) {
    unsigned char random[8];
    random_bytes(random);
    std::string part;
    for (const unsigned char byte : random) {
      part.push_back(HEX[byte >> 4]);
      part.push_back(HEX[byte & 0xF]);
    }
    temporary = target;
    temporary += "." + part + ".tmp";
    try {
      return create_new_file(temporary, how);
    } catch (const Failure& failure) {
      if (!failure.is(kind::FileExistsError) || attempt >= 7) throw;
    }
  }
}

void write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                        DurableWrite how) {
  // A folder made here is durable before the file in it is, so that nothing
  // committed after the write can point into a folder a power cut takes away.
  if (path.has_parent_path()) create_folders_durably(path.parent_path());
  std::filesystem::path temporary;
  File file = create_exclusive_temporary(path, how, temporary);
  try {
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
    // behind: nothing else would remove it. The name is our own new file.
    file.reset();
    try {
      file_system().remove(temporary);
    } catch (...) {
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
