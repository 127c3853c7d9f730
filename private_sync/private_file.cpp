#include "private_sync/private_file.h"

#include <cerrno>

#include "common/failure.h"

#ifdef _WIN32
#include <fstream>
#else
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
  if (error) throw os_failure(error.value(), path.parent_path().string());
}

#ifndef _WIN32

// Owns a file descriptor for the length of one write.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error a close can carry (a delayed write error).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void write_and_sync(const std::filesystem::path& temporary, const std::string& text) {
  // A temporary file left by an interrupted save is not reused: it may carry
  // another mode, or be a link placed there by someone else.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw os_failure(errno, temporary.string());
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         S_IRUSR | S_IWUSR));
  if (file.get() < 0) throw os_failure(errno, temporary.string());
  // The creation mode passes through the umask, which may only take bits away;
  // set it exactly.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) throw os_failure(errno, temporary.string());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw os_failure(errno, temporary.string());
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(file.get()) != 0) throw os_failure(errno, temporary.string());
  if (file.close() != 0) throw os_failure(errno, temporary.string());
}

void sync_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Descriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) throw os_failure(errno, folder.string());
  if (::fsync(handle.get()) != 0 && errno != EINVAL) throw os_failure(errno, folder.string());
}

#endif

}  // namespace

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  create_parent_folders(path);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
#ifdef _WIN32
  // On Windows the data directory lies in the user's own profile, whose access
  // list keeps other users out; the secret inside is protected by DPAPI.
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw os_failure(EIO, temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw os_failure(EIO, path.string());
  }
#else
  try {
    write_and_sync(temporary, text);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_failure(errno, path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  sync_folder(path);
#endif
}

}  // namespace dl::private_sync
