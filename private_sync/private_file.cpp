#include "private_sync/private_file.h"

#include <cerrno>
#include <cstdio>

#include "common/failure.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dl::private_sync {
namespace {

void create_parent_folders(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw platform::failure_for(error, path.parent_path());
}

// A new, empty temporary file that only its owner may read.
platform::File create_owner_only(const std::filesystem::path& temporary) {
#ifdef _WIN32
  // The data directory lies in the user's own profile, whose access list keeps
  // other users out; the secret inside is protected by DPAPI besides.
  return platform::open_file(temporary, "wb");
#else
  // A temporary file left by an interrupted save is not reused: it may carry
  // another mode, or be a link placed there by someone else.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw platform::last_error_failure(temporary);
  }
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) throw platform::last_error_failure(temporary);
  // The creation mode passes through the umask, which can only take bits away.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const Failure failure = platform::last_error_failure(temporary);
    ::close(fd);
    throw failure;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const Failure failure = platform::last_error_failure(temporary);
    ::close(fd);
    throw failure;
  }
  return platform::File(file);
#endif
}

}  // namespace

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  create_parent_folders(path);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  try {
    platform::File file = create_owner_only(temporary);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      throw platform::last_error_failure(temporary);
    }
    platform::flush_to_disk(file.get());
    file.reset();
    platform::replace_file_durably(temporary, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

}  // namespace dl::private_sync
