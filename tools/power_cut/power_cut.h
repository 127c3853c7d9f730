// Power cuts for tests: a double of the file-system seam (platform/
// file_system.h) and a SQLite VFS that remember what was written but not yet
// flushed, and on a simulated power cut put the disk in the state a real one
// could leave: unflushed file data gone, folder entries (new files and
// folders, renames, removals) of folders not flushed since undone, journal
// pages written since the last sync back as they were.
//
// The model is the strict POSIX one (LevelDB's fault-injection environment
// follows it too): only data flushed with fsync and the entries of folders
// flushed with fsync survive. It is stricter than ext4, which is the point.
//
//   PowerSwitch power;
//   PowerCutFileSystem files(data_dir, power, is_journal_file);
//   PowerCutVfs vfs(power);                 // the default VFS from now on
//   files.on_folder_flushed = [&](const auto& folder) { vfs.folder_flushed(folder); };
//   platform::ScopedFileSystem use(files);
//   power.cut_after(137);                   // the 137th operation from now fails, and all after it
//   ... run the system until it gave up ...  // every journal connection closed
//   vfs.apply_power_cut(rng_seed);
//   files.apply_power_cut(rng_seed);
//   power.restore();                         // the next start
//
// Operations counted: every call of the seam and every write, truncation,
// sync and removal of a journal file. Reads fail too once the power is off.
// Not thread-safe to set up or to cut; the counted operations themselves may
// come from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/file_system.h"

namespace dl::power_cut {

// Counts operations and turns the power off at a chosen one.
class PowerSwitch {
 public:
  // The power goes at the `n`th counted operation from now (1: the next one,
  // which then fails); 0 leaves it on.
  void cut_after(std::uint64_t n);
  // Counts one operation; false when the power is off (it just went, or before).
  bool operation();
  bool is_off() const { return off_.load(); }
  // Power back on, nothing armed.
  void restore();
  // Operations counted since construction.
  std::uint64_t operations() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> cut_at_{0};
  std::atomic<bool> off_{false};
};

// What a power cut took away.
struct CutReport {
  int files_lost_data = 0;  // files whose unflushed content was dropped
  int entries_undone = 0;   // files and folders made, renamed or removed without a flushed folder
  int journal_files_reset = 0;  // journal files with unsynced pages put back
};

class PowerCutFileSystem final : public platform::FileSystem {
 public:
  // Models everything under `root` (which must exist); paths outside it go to
  // the default file system. Files for which `is_journal_file` holds are left
  // to PowerCutVfs. Everything under root now counts as durable.
  PowerCutFileSystem(std::filesystem::path root, PowerSwitch& power,
                     std::function<bool(const std::filesystem::path&)> is_journal_file);

  bool create_folder(const std::filesystem::path& folder) override;
  void flush_file(std::FILE* file, const std::filesystem::path& path) override;
  void flush_file_at(const std::filesystem::path& path) override;
  void flush_folder(const std::filesystem::path& folder) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool remove(const std::filesystem::path& path) override;

  // Called after every flush of a folder under root (PowerCutVfs needs it for
  // the journal's own folder entry).
  std::function<void(const std::filesystem::path&)> on_folder_flushed;

  // Rewrites the tree under root as the cut leaves it: folders hold their
  // entries as of their last flush, files their data as of their last flush
  // (a file whose data never was: as many NUL bytes as it had, the "history
  // full of NULs" of a real cut, or nothing). Afterwards everything counts
  // as durable again. Journal files are not touched.
  CutReport apply_power_cut(std::uint64_t seed);
  // Everything under root as it is now counts as durable.
  void take_as_durable();

 private:
  struct Entry {
    bool folder = false;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;  // at the folder's flush
  };
  using Listing = std::map<std::string, Entry>;

  bool inside(const std::filesystem::path& path) const;
  void power_or_fail(const std::filesystem::path& path);
  void record_listing(const std::filesystem::path& folder);
  void record_data(const std::filesystem::path& path);
  void scan(const std::filesystem::path& folder);
  void write_image(const std::filesystem::path& folder, std::uint64_t inode, int depth,
                   std::uint64_t& seed, CutReport& report);

  std::filesystem::path root_;
  PowerSwitch& power_;
  std::function<bool(const std::filesystem::path&)> is_journal_file_;
  std::mutex mutex_;
  std::uint64_t root_inode_ = 0;
  std::map<std::uint64_t, Listing> durable_;     // folder inode -> entries as last flushed
  std::map<std::uint64_t, std::string> synced_;  // file inode -> data as last flushed
};

// The journal's files through a VFS of ours that wraps the default one: it
// becomes the default while it lives. Syncs are not passed on (the model keeps
// durability; the disk is spared), nor are journal writes ever slowed.
class PowerCutVfs {
 public:
  explicit PowerCutVfs(PowerSwitch& power);
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // A journal file made in `folder` is durable now (its folder was flushed).
  void folder_flushed(const std::filesystem::path& folder);
  // Puts every journal file back as its last sync left it (with `seed`, now
  // and then some unsynced pages kept, as a disk that wrote part of its cache
  // would), removes the shared-memory index (rebuilt by the next opening) and
  // a database whose folder entry never became durable. Every connection must
  // be closed. Afterwards everything counts as synced.
  CutReport apply_power_cut(std::uint64_t seed);

  // Internal, for the VFS's C callbacks.
  struct Ledger {
    std::int64_t synced_size = 0;
    std::map<std::int64_t, std::string> saved;  // block -> bytes as last synced
    bool entry_durable = true;
  };
  PowerSwitch& power() { return power_; }
  std::mutex& mutex() { return mutex_; }
  Ledger& ledger(const std::string& path) { return ledgers_[path]; }
  void forget(const std::string& path) { ledgers_.erase(path); }
  std::atomic<int> open_files{0};
  sqlite3_vfs* real = nullptr;

 private:
  PowerSwitch& power_;
  std::mutex mutex_;
  std::map<std::string, Ledger> ledgers_;
  sqlite3_vfs vfs_{};
};

}  // namespace dl::power_cut
