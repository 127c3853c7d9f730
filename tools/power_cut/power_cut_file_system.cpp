// The file-system double of power_cut.h: a durable image of the tree under
// its root (each folder's entries as of its last flush, each file's data as
// of its last flush), kept beside the real tree and written over it on a cut.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "failure/failure.h"
#include "platform/platform.h"
#include "tools/power_cut/power_cut.h"

namespace dl::power_cut {
namespace fs = std::filesystem;

// The target is absolute: with 40 operations counted so far, `cut_after(137)` stores 177. Zero
// disarms a pending cut but does not bring back power that is already off.
void PowerSwitch::cut_after(std::uint64_t n) { cut_at_.store(n == 0 ? 0 : count_.load() + n); }

// The count goes on while the power is off. `>=` rather than `==` means the cut also takes effect
// if the count has already passed the target.
bool PowerSwitch::operation() {
  const std::uint64_t number = ++count_;
  const std::uint64_t at = cut_at_.load();
  if (at != 0 && number >= at) off_.store(true);
  return !off_.load();
}

void PowerSwitch::restore() {
  // Disarmed before the power returns: in the other order, an operation from another thread in
  // between would still meet the old target and switch it off again.
  cut_at_.store(0);
  off_.store(false);
}

namespace {

// The inode of a path (links not followed), 0 when it is missing.
std::uint64_t inode_of(const fs::path& path, bool* folder = nullptr,
                       std::uint64_t* size = nullptr) {
  struct stat info {};
  // On failure `folder` and `size` stay as the caller set them, so only the returned 0 tells that
  // the path is missing.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (folder) *folder = S_ISDIR(info.st_mode);
  if (size) *size = static_cast<std::uint64_t>(info.st_size);
  return static_cast<std::uint64_t>(info.st_ino);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Advances `state` in place, so one seed yields a repeatable sequence across the calls of a cut.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(fs::path root, PowerSwitch& power,
                                       std::function<bool(const fs::path&)> is_journal_file)
    : root_(fs::absolute(root).lexically_normal()),
      power_(power),
      is_journal_file_(std::move(is_journal_file)) {
  // Needs `root_` and `is_journal_file_` set, since the scan uses both.
  take_as_durable();
}

// Compares path text only and resolves no links. With root /t/d, /t/d/a/../b becomes "b" and is
// inside, /t/other becomes "../other" and is not; the root itself gives "." and counts as inside.
bool PowerCutFileSystem::inside(const fs::path& path) const {
  const fs::path normal = fs::absolute(path).lexically_normal();
  const fs::path relative = normal.lexically_relative(root_);
  return !relative.empty() && *relative.begin() != "..";
}

// Called before the real work of each operation, so the one that meets the cut changes nothing on
// the disk.
void PowerCutFileSystem::power_or_fail(const fs::path& path) {
  if (!power_.operation()) {
    throw Failure(kind::OSError, "[Errno 5] Input/output error (power cut): '" +
                                     platform::path_to_utf8(path) + "'");
  }
}

// Replaces the folder's whole listing, so names removed or renamed away since the last flush leave
// the image here. The key is the inode, which lets a renamed folder keep its listing.
void PowerCutFileSystem::record_listing(const fs::path& folder) {
  const std::uint64_t inode = inode_of(folder);
  if (inode == 0) return;
  Listing listing;
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(folder, error)) {
    if (is_journal_file_ && is_journal_file_(item.path())) continue;
    Entry entry;
    entry.inode = inode_of(item.path(), &entry.folder, &entry.size);
    if (entry.inode != 0) listing[item.path().filename().string()] = entry;
  }
  durable_[inode] = std::move(listing);
}

// Keyed by inode, so data follows a rename: flush a.tmp, rename it to a, flush the folder, and the
// image finds the bytes under a.
void PowerCutFileSystem::record_data(const fs::path& path) {
  const std::uint64_t inode = inode_of(path);
  if (inode != 0) synced_[inode] = read_bytes(path);
}

void PowerCutFileSystem::scan(const fs::path& folder) {
  record_listing(folder);
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(folder, error)) {
    if (is_journal_file_ && is_journal_file_(item.path())) continue;
    // Links are not followed, which keeps the scan from leaving the root or running in circles.
    if (item.is_symlink(error)) continue;
    if (item.is_directory(error)) {
      scan(item.path());
    } else if (item.is_regular_file(error)) {
      record_data(item.path());
    }
  }
}

void PowerCutFileSystem::take_as_durable() {
  const std::lock_guard lock(mutex_);
  durable_.clear();
  synced_.clear();
  root_inode_ = inode_of(root_);
  scan(root_);
}

bool PowerCutFileSystem::create_folder(const fs::path& folder) {
  if (!inside(folder)) return platform::default_file_system().create_folder(folder);
  power_or_fail(folder);
  std::error_code error;
  // Nothing is recorded here: until the parent folder is flushed, its listing lacks the new folder
  // and a cut drops it.
  const bool created = fs::create_directory(folder, error);
  if (error) throw platform::failure_for(error, folder);
  return created;
}

void PowerCutFileSystem::flush_file(std::FILE* file, const fs::path& path) {
  if (!inside(path)) return platform::default_file_system().flush_file(file, path);
  power_or_fail(path);
  // Moves the stdio buffer into the file first, because `record_data` reads the content back
  // through the path.
  if (std::fflush(file) != 0) throw platform::last_error_failure(path);
  const std::lock_guard lock(mutex_);
  record_data(path);
}

void PowerCutFileSystem::flush_file_at(const fs::path& path) {
  if (!inside(path)) return platform::default_file_system().flush_file_at(path);
  power_or_fail(path);
  if (!fs::is_regular_file(path)) {
    throw Failure(kind::FileNotFoundError,
                  "[Errno 2] No such file or directory: '" + platform::path_to_utf8(path) + "'");
  }
  const std::lock_guard lock(mutex_);
  record_data(path);
}

void PowerCutFileSystem::flush_folder(const fs::path& folder) {
  // An empty path, such as the parent of a bare file name, stands for the current folder.
  const fs::path named = folder.empty() ? fs::current_path() : folder;
  if (named != root_ && !inside(named)) {
    return platform::default_file_system().flush_folder(folder);
  }
  power_or_fail(named);
  {
    const std::lock_guard lock(mutex_);
    record_listing(named);
  }
  // Runs after the lock is released, so the callback does not hold up other threads using this
  // object.
  if (on_folder_flushed) on_folder_flushed(named);
}

void PowerCutFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (!inside(from) && !inside(to)) return platform::default_file_system().rename(from, to);
  power_or_fail(to);
  std::error_code error;
  // Both folders keep their old listings until flushed. If only the target folder is flushed after
  // a move between folders, a cut leaves the file under both names.
  fs::rename(from, to, error);
  if (error) throw platform::failure_for(error, to);
}

bool PowerCutFileSystem::remove(const fs::path& path) {
  if (!inside(path)) return platform::default_file_system().remove(path);
  power_or_fail(path);
  std::error_code error;
  // The data in `synced_` stays, so a removal undone by a cut gets its content back.
  const bool removed = fs::remove(path, error);
  if (error) throw platform::failure_for(error, path);
  return removed;
}

void PowerCutFileSystem::write_image(const fs::path& folder, std::uint64_t inode, int depth,
                                     std::uint64_t& seed, CutReport& report) {
  const auto listing = durable_.find(inode);
  // A folder without a listing was never flushed itself and stays empty. The depth limit ends the
  // recursion when listings flushed at different times contain each other, as moved folders can.
  if (listing == durable_.end() || depth > 64) return;
  for (const auto& [name, entry] : listing->second) {
    const fs::path path = folder / name;
    if (entry.folder) {
      fs::create_directory(path);
      write_image(path, entry.inode, depth + 1, seed, report);
      continue;
    }
    std::string bytes;
    if (const auto data = synced_.find(entry.inode); data != synced_.end()) {
      bytes = data->second;
    } else {
      // The entry was made durable, the data never was.
      ++report.files_lost_data;
      // The size is the one noted at the folder's flush: 120 bytes then give 120 NULs or an empty
      // file, whatever was written later.
      if (next_random(seed) % 2 == 0) bytes.assign(entry.size, '\0');
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

CutReport PowerCutFileSystem::apply_power_cut(std::uint64_t seed) {
  CutReport report;
  {
    const std::lock_guard lock(mutex_);
    // Count what the cut takes: entries present now that the image lacks.
    std::size_t present = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!(is_journal_file_ && is_journal_file_(it->path()))) ++present;
    }
    std::size_t durable = 0;
    for (const auto& [inode, listing] : durable_) durable += listing.size();
    // A difference of totals, taken in either direction: 12 present and 9 durable give 3, 7 and 9
    // give 2.
    report.entries_undone =
        static_cast<int>(present > durable ? present - durable : durable - present);

    // Journal files deeper in the tree (a backup's copy) are the VFS's: they
    // are kept aside and put back where the image still has their folder.
    const fs::path aside = root_.parent_path() / (root_.filename().string() + ".power-cut-aside");
    fs::remove_all(aside, error);
    std::vector<fs::path> kept;
    for (auto it = fs::recursive_directory_iterator(root_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Journal files directly under the root are not collected; the clearing loop below leaves
      // them in place.
      if (it->path().parent_path() != root_ && is_journal_file_ && is_journal_file_(it->path()) &&
          it->is_regular_file()) {
        kept.push_back(it->path().lexically_relative(root_));
      }
    }
    // Moved only after the walk has ended, so the tree does not change under the iterator.
    for (const fs::path& relative : kept) {
      fs::create_directories((aside / relative).parent_path());
      fs::rename(root_ / relative, aside / relative);
    }
    for (const fs::directory_entry& item : fs::directory_iterator(root_, error)) {
      if (is_journal_file_ && is_journal_file_(item.path())) continue;
      fs::remove_all(item.path(), error);
    }
    std::uint64_t state = seed;
    write_image(root_, root_inode_, 0, state, report);
    for (const fs::path& relative : kept) {
      // A file whose folder is not in the image stays aside and is deleted with it.
      if (fs::is_directory((root_ / relative).parent_path())) {
        fs::rename(aside / relative, root_ / relative);
      } else {
        ++report.entries_undone;
      }
    }
    fs::remove_all(aside, error);
  }
  // Outside the block above because it takes the same non-recursive mutex. The rescan is needed
  // since the rewritten files and folders are new ones, which the old inode keys do not describe.
  take_as_durable();
  return report;
}

}  // namespace dl::power_cut
