// The file-system seam: every step that makes something durable (a folder
// created, a file's data flushed, a folder's entries flushed, a rename, a
// removal) goes through one small interface, so that tests can put a double
// behind it that forgets, on a simulated power cut, whatever was not flushed
// (tools/power_cut). Production code never names an implementation: it calls
// file_system(), which is the system's own (default_file_system()) unless a
// test swapped another in with ScopedFileSystem.
//
// Durability rules the callers rely on (what survives a power cut):
// - a file's data, once flush_file / flush_file_at returned;
// - a folder's entries (created, renamed in or out, removed), once
//   flush_folder of that folder returned.
// So a new file is durable after its data and its folder are flushed, and a
// new folder after its parent is flushed. create_folders_durably and
// replace_file_durably (platform.h) put these steps in the right order.
//
// Failures are dl::Failure with the OS kinds of platform.h. All members may be
// called from any thread.
#pragma once

#include <cstdio>
#include <filesystem>

namespace dl::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the folder `folder` (its parent must exist). Returns false when a
  // folder of that name exists already. The new entry is durable only once
  // the parent is flushed.
  virtual bool create_folder(const std::filesystem::path& folder) = 0;
  // Flushes the stream and puts the open file's data on disk. `path` names
  // the file (for failures, and for doubles that track it).
  virtual void flush_file(std::FILE* file, const std::filesystem::path& path) = 0;
  // Puts the data of the file at `path` on disk, for files another program
  // wrote (the replay runner's recaps).
  virtual void flush_file_at(const std::filesystem::path& path) = 0;
  // Makes the entries of `folder` durable.
  virtual void flush_folder(const std::filesystem::path& folder) = 0;
  // Renames `from` to `to`, replacing a file at `to`, in one step: a reader
  // sees the old or the new entry. Durable once both folders are flushed.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file or an empty folder; false when nothing was there.
  virtual bool remove(const std::filesystem::path& path) = 0;
};

// The system's own file system: fsync of files and folders on POSIX;
// FlushFileBuffers and write-through renames on Windows (see flush_folder in
// windows/files.cpp for what Windows can and cannot make durable).
FileSystem& default_file_system();

// The file system in use: the default unless a ScopedFileSystem is alive.
FileSystem& file_system();

// Test support: puts `replacement` in use while the object lives. Create it
// before any thread that writes files starts, destroy it after they ended.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Creates `folder` and every missing ancestor, each new one flushed into its
// parent before the next is made inside it, so that once this returns the
// whole chain survives a power cut. An existing folder is left as it is.
void create_folders_durably(const std::filesystem::path& folder);

}  // namespace dl::platform
