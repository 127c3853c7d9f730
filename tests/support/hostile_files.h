// What an attacker or bad luck leaves under a name the system reads or
// writes: a FIFO (its open waits for a writer), a link to an endless device,
// a huge file that takes no disk (sparse), a link to a victim's file. POSIX
// only; header-only so that the platform tests can use it too.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace dl::test {

inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

inline void link_to_dev_zero(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink("/dev/zero", path);
}

// A file of `size` bytes of zeros that occupies (almost) no disk.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("sparse file " + path.string());
  }
  ::close(fd);
}

// The kinds of hostile file, by name, for tables of cases.
enum class Hostile { fifo, dev_zero, sparse_1_gib, folder };
inline const char* hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "a FIFO";
    case Hostile::dev_zero: return "a link to /dev/zero";
    case Hostile::sparse_1_gib: return "a sparse 1 GiB file";
    case Hostile::folder: return "a folder";
  }
  return "?";
}
inline void make_hostile(const std::filesystem::path& path, Hostile kind) {
  switch (kind) {
    case Hostile::fifo: make_fifo(path); break;
    case Hostile::dev_zero: link_to_dev_zero(path); break;
    case Hostile::sparse_1_gib: make_sparse_file(path, std::uint64_t{1} << 30); break;
    case Hostile::folder: std::filesystem::create_directories(path); break;
  }
}
inline constexpr Hostile ALL_HOSTILE[] = {Hostile::fifo, Hostile::dev_zero, Hostile::sparse_1_gib,
                                          Hostile::folder};

}  // namespace dl::test

#endif
