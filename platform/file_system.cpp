// The file-system seam's default and the durable steps built on the seam:
// folder chains made durable link by link, and the durable replace.
#include "platform/file_system.h"

#include <atomic>
#include <system_error>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {
namespace {

class SystemFileSystem final : public FileSystem {
 public:
  bool create_folder(const std::filesystem::path& folder) override {
    std::error_code error;
    const bool created = std::filesystem::create_directory(folder, error);
    if (error) throw failure_for(error, folder);
    return created;
  }
  void flush_file(std::FILE* file, const std::filesystem::path& /*path*/) override {
    flush_to_disk(file);
  }
  void flush_file_at(const std::filesystem::path& path) override { internal::flush_file_at(path); }
  void flush_folder(const std::filesystem::path& folder) override {
    internal::flush_folder_entries(folder);
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    internal::rename_replacing(from, to);
  }
  bool remove(const std::filesystem::path& path) override {
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    if (error) throw failure_for(error, path);
    return removed;
  }
};

std::atomic<FileSystem*> current{nullptr};

}  // namespace

FileSystem& default_file_system() {
  static SystemFileSystem system;
  return system;
}

FileSystem& file_system() {
  FileSystem* swapped = current.load(std::memory_order_acquire);
  return swapped != nullptr ? *swapped : default_file_system();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { current.store(previous_, std::memory_order_release); }

void create_folders_durably(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  // The missing links of the chain, innermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path link = folder; !link.empty(); link = link.parent_path()) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(link, error);
    if (!error && std::filesystem::is_directory(status)) break;
    if (error && error != std::errc::no_such_file_or_directory) throw failure_for(error, link);
    missing.push_back(link);
    if (link == link.parent_path()) break;
  }
  FileSystem& files = file_system();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same moment; either way
    // the entry exists now, and flushing the parent makes it durable.
    files.create_folder(*it);
    files.flush_folder(it->parent_path());
  }
}

void replace_file_durably(const std::filesystem::path& source,
                          const std::filesystem::path& target) {
  FileSystem& files = file_system();
  files.rename(source, target);
  files.flush_folder(target.parent_path());
}

}  // namespace dl::platform
