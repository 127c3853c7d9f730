// Files on POSIX systems: fopen by the path's bytes, fsync before and after
// the rename of a durable replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {
namespace internal {

// Makes the entries of a folder (a rename into it, a file or folder made in
// it) durable.
void flush_folder_entries(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw last_error_failure(folder);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (result != 0 && error != EINVAL && error != ENOTSUP) {
    throw failure_for(std::error_code(error, std::generic_category()), folder);
  }
}

void flush_file_at(const std::filesystem::path& path) {
  // fsync flushes the file's data whoever wrote it: the page cache is shared.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw last_error_failure(path);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL) {
    throw failure_for(std::error_code(error, std::generic_category()), path);
  }
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_error_failure(to);
}

}  // namespace internal

Failure failure_for(const std::error_code& error, const std::filesystem::path& path) {
  std::string message = "[Errno " + std::to_string(error.value()) + "] " + error.message();
  if (!path.empty()) message += ": '" + path_to_utf8(path) + "'";
  return Failure(os_failure_kind(error), message);
}

Failure last_error_failure(const std::filesystem::path& path) {
  return failure_for(std::error_code(errno, std::generic_category()), path);
}

File open_file(const std::filesystem::path& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (!file) throw last_error_failure(path);
  return File(file);
}

void flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) throw last_error_failure();
  if (::fsync(::fileno(file)) != 0 && errno != EINVAL) throw last_error_failure();
}

File create_private_file(const std::filesystem::path& path) {
  // Whatever is left under the name may carry another mode, or be a link
  // placed there by someone else: it goes, and the new file must be new.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw last_error_failure(path);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) throw last_error_failure(path);
  // The creation mode passed through the umask, which can only take bits away.
  std::FILE* file = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    const Failure failure = last_error_failure(path);
    ::close(fd);
    throw failure;
  }
  return File(file);
}

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

void identify_files(const std::filesystem::path& folder, std::span<const std::string> names,
                    std::vector<FileIdentity>& identities) {
  identities.assign(names.size(), FileIdentity{});
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw last_error_failure(folder);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat info {};
    if (::fstatat(directory, names[i].c_str(), &info, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      const Failure failure = last_error_failure(folder / names[i]);
      ::close(directory);
      throw failure;
    }
    FileIdentity& identity = identities[i];
    identity.exists = true;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.file_id = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.modified_ns = nanoseconds(info.st_mtim);
    identity.changed_ns = nanoseconds(info.st_ctim);
    identity.mode = static_cast<std::uint32_t>(info.st_mode);
  }
  ::close(directory);
}

std::int64_t file_clock_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace dl::platform

#include <sys/file.h>

namespace dl::platform {

FileLock::~FileLock() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

FileLock try_lock_file(const std::filesystem::path& path, bool children_keep_it) {
  // flock locks belong to the open file description: a second opening in this
  // process conflicts like another process would, and a descriptor inherited
  // by a child keeps the lock alive for as long as the child holds it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | (children_keep_it ? 0 : O_CLOEXEC), 0644);
  if (fd < 0) throw last_error_failure(path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK || error == EINTR) return FileLock();
    throw failure_for(std::error_code(error, std::generic_category()), path);
  }
  return FileLock(fd);
}

}  // namespace dl::platform
