// The SQLite VFS of power_cut.h. Each journal file has a ledger: its size at
// the last sync and, for every 512-byte block changed since, the block as it
// was then. A cut writes those blocks back and cuts the file to that size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tools/power_cut/power_cut.h"

namespace dl::power_cut {
namespace {

// Stands between SQLite and the default VFS: x_open wraps each real file in a CutFile, and the
// other x_ functions reach through it to the real file's methods. Files opened as main database,
// WAL or main journal are tracked, which a non-null path marks. A write or truncation of a tracked
// file first asks the power switch, then saves the old blocks under the owner's mutex, then
// changes the real file. Ledgers outlive the open files, because apply_power_cut runs after the
// last close and rewrites the files with plain POSIX calls.
constexpr std::int64_t BLOCK = 512;
constexpr const char* VFS_NAME = "dl-power-cut";

// SQLite allocates this as raw memory and runs no constructor or destructor, so x_open sets each
// member by hand and path is an owning raw pointer. base has to stay first: cut() turns SQLite's
// sqlite3_file pointer straight into a CutFile pointer.
struct CutFile {
  sqlite3_file base;
  PowerCutVfs* owner;
  std::string* path;  // the ledger's key; nullptr for files not tracked
  sqlite3_file* real;
};

PowerCutVfs* owner_of(sqlite3_vfs* vfs) { return static_cast<PowerCutVfs*>(vfs->pAppData); }
CutFile* cut(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file); }

// Saves the blocks of [offset, end) that lie within the synced size and
// were not saved since the last sync.
void save_blocks(CutFile* file, std::int64_t offset, std::int64_t end) {
  PowerCutVfs::Ledger& ledger = file->owner->ledger(*file->path);
  const std::int64_t limit = std::min(end, ledger.synced_size);
  for (std::int64_t block = offset / BLOCK; block * BLOCK < limit; ++block) {
    // The first copy wins. A second write to the same block would otherwise replace the synced
    // bytes with ones that were never synced.
    if (ledger.saved.contains(block)) continue;
    const std::int64_t start = block * BLOCK;
    // The last synced block may be partial: with a synced size of 1300, block 2 starts at 1024 and
    // keeps 276 bytes.
    const auto length = static_cast<int>(std::min(BLOCK, ledger.synced_size - start));
    std::string bytes(static_cast<std::size_t>(length), '\0');
    file->real->pMethods->xRead(file->real, bytes.data(), length, start);
    ledger.saved.emplace(block, std::move(bytes));
  }
}

// Frees the path that x_open allocated and lowers the count that apply_power_cut checks. The
// ledger stays with the owner, so changes left unsynced at closing can still be undone.
int x_close(sqlite3_file* file) {
  CutFile* f = cut(file);
  const int code = f->real->pMethods->xClose(f->real);
  if (f->path) --f->owner->open_files;
  delete f->path;
  f->path = nullptr;
  return code;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  CutFile* f = cut(file);
  if (f->path && f->owner->power().is_off()) return SQLITE_IOERR_READ;
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  CutFile* f = cut(file);
  if (f->path) {
    // A refused operation returns before the ledger or the real file is touched.
    if (!f->owner->power().operation()) return SQLITE_IOERR_WRITE;
    const std::lock_guard lock(f->owner->mutex());
    save_blocks(f, offset, offset + amount);
  }
  return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  CutFile* f = cut(file);
  if (f->path) {
    if (!f->owner->power().operation()) return SQLITE_IOERR_TRUNCATE;
    const std::lock_guard lock(f->owner->mutex());
    // The bytes cut off are saved up to the synced size, so a cut can put them back. Shrinking a
    // file synced at 1300 bytes to 600 saves blocks 1 and 2; block 1 also holds bytes that remain.
    save_blocks(f, size, f->owner->ledger(*f->path).synced_size);
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

// For a tracked file the real xSync is not called: being synced is purely a matter of the ledger.
// The present size becomes the size to return to, and the saved blocks are dropped because the
// present content replaces them as the state to restore. If the size cannot be read, the ledger
// keeps its former state.
int x_sync(sqlite3_file* file, int flags) {
  CutFile* f = cut(file);
  if (!f->path) return f->real->pMethods->xSync(f->real, flags);
  if (!f->owner->power().operation()) return SQLITE_IOERR_FSYNC;
  sqlite3_int64 size = 0;
  const int code = f->real->pMethods->xFileSize(f->real, &size);
  if (code != SQLITE_OK) return code;
  const std::lock_guard lock(f->owner->mutex());
  PowerCutVfs::Ledger& ledger = f->owner->ledger(*f->path);
  ledger.synced_size = size;
  ledger.saved.clear();
  return SQLITE_OK;
}

// Passed on without asking the power switch, as are the lock, control and shared-memory calls
// below.
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CutFile* f = cut(file);
  return f->real->pMethods->xFileSize(f->real, size);
}
int x_lock(sqlite3_file* file, int level) {
  CutFile* f = cut(file);
  return f->real->pMethods->xLock(f->real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  CutFile* f = cut(file);
  return f->real->pMethods->xUnlock(f->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  CutFile* f = cut(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* argument) {
  CutFile* f = cut(file);
  // Answered here so that the reported name is this VFS and not the wrapped one. SQLite releases
  // the string with sqlite3_free, hence sqlite3_mprintf.
  if (op == SQLITE_FCNTL_VFSNAME) {
    *static_cast<char**>(argument) = sqlite3_mprintf("%s", VFS_NAME);
    return SQLITE_OK;
  }
  return f->real->pMethods->xFileControl(f->real, op, argument);
}
int x_sector_size(sqlite3_file* file) {
  CutFile* f = cut(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int x_device_characteristics(sqlite3_file* file) {
  CutFile* f = cut(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  CutFile* f = cut(file);
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  CutFile* f = cut(file);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  CutFile* f = cut(file);
  f->real->pMethods->xShmBarrier(f->real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  CutFile* f = cut(file);
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}

// Version 2: the shared-memory index, no memory-mapped reads (every read
// goes through x_read, where a cut power is seen).
const sqlite3_io_methods METHODS = {2,
                                    x_close,
                                    x_read,
                                    x_write,
                                    x_truncate,
                                    x_sync,
                                    x_file_size,
                                    x_lock,
                                    x_unlock,
                                    x_check_reserved_lock,
                                    x_file_control,
                                    x_sector_size,
                                    x_device_characteristics,
                                    x_shm_map,
                                    x_shm_lock,
                                    x_shm_barrier,
                                    x_shm_unmap,
                                    nullptr,
                                    nullptr};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  PowerCutVfs* owner = owner_of(vfs);
  CutFile* f = cut(file);
  // SQLite calls xClose after a failed open too if pMethods is set, so it stays null until the
  // real open has succeeded.
  f->base.pMethods = nullptr;
  f->owner = owner;
  f->path = nullptr;
  // The real file's object lies directly behind the CutFile, in the extra room that the
  // constructor asks for through szOsFile.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // SQLite passes a null name for temporary files, which have no path to keep a ledger under.
  const bool tracked =
      name != nullptr &&
      (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  bool existed = true;
  if (tracked) {
    if (owner->power().is_off()) return SQLITE_IOERR;
    // Has to be asked before the real open, which may create the file and so hide that it is new.
    existed = ::access(name, F_OK) == 0;
  }
  const int code = owner->real->xOpen(owner->real, name, f->real, flags, out_flags);
  if (code != SQLITE_OK) return code;
  f->base.pMethods = &METHODS;
  if (tracked) {
    f->path = new std::string(name);
    ++owner->open_files;
    const std::lock_guard lock(owner->mutex());
    PowerCutVfs::Ledger& ledger = owner->ledger(*f->path);
    // A new file must not inherit the ledger of an earlier file with the same name. A new
    // database's entry counts as durable only after folder_flushed names its folder; until then a
    // cut removes the whole file.
    if (!existed) {
      ledger = {};
      // SQLite makes the entries of its logs durable itself, not the database's.
      ledger.entry_durable = (flags & SQLITE_OPEN_MAIN_DB) == 0;
    } else if (ledger.saved.empty() && ledger.synced_size == 0) {
      sqlite3_int64 size = 0;
      f->real->pMethods->xFileSize(f->real, &size);
      ledger.synced_size = size;
    }
  }
  return SQLITE_OK;
}

// Asks the switch for any name, tracked or not. The ledger goes along with the file, so a later
// cut does not apply old blocks to a new file of that name.
int x_delete(sqlite3_vfs* vfs, const char* name, int /*sync_dir*/) {
  PowerCutVfs* owner = owner_of(vfs);
  if (!owner->power().operation()) return SQLITE_IOERR_DELETE;
  {
    const std::lock_guard lock(owner->mutex());
    owner->forget(name);
  }
  // The removal counts as durable at once: the model is about lost writes.
  return owner->real->xDelete(owner->real, name, 0);
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  PowerCutVfs* owner = owner_of(vfs);
  return owner->real->xAccess(owner->real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  PowerCutVfs* owner = owner_of(vfs);
  return owner->real->xFullPathname(owner->real, name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return owner_of(vfs)->real->xDlOpen(owner_of(vfs)->real, name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  owner_of(vfs)->real->xDlError(owner_of(vfs)->real, size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return owner_of(vfs)->real->xDlSym(owner_of(vfs)->real, handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  owner_of(vfs)->real->xDlClose(owner_of(vfs)->real, handle);
}
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return owner_of(vfs)->real->xRandomness(owner_of(vfs)->real, size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) {
  return owner_of(vfs)->real->xSleep(owner_of(vfs)->real, microseconds);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return owner_of(vfs)->real->xCurrentTime(owner_of(vfs)->real, out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return owner_of(vfs)->real->xGetLastError(owner_of(vfs)->real, size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return owner_of(vfs)->real->xCurrentTimeInt64(owner_of(vfs)->real, out);
}

// One step of the splitmix64 generator. It advances the caller's state, so the same seed gives the
// same sequence of draws.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

PowerCutVfs::PowerCutVfs(PowerSwitch& power) : power_(power) {
  // Looked up before registering: afterwards the default would be this object, and calls would be
  // passed on to itself.
  real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) throw std::runtime_error("no default SQLite VFS");
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(CutFile)) + real->szOsFile;
  vfs_.mxPathname = real->mxPathname;
  vfs_.zName = VFS_NAME;
  vfs_.pAppData = this;
  vfs_.xOpen = x_open;
  vfs_.xDelete = x_delete;
  vfs_.xAccess = x_access;
  vfs_.xFullPathname = x_full_pathname;
  vfs_.xDlOpen = x_dl_open;
  vfs_.xDlError = x_dl_error;
  vfs_.xDlSym = x_dl_sym;
  vfs_.xDlClose = x_dl_close;
  vfs_.xRandomness = x_randomness;
  vfs_.xSleep = x_sleep;
  vfs_.xCurrentTime = x_current_time;
  vfs_.xGetLastError = x_get_last_error;
  vfs_.xCurrentTimeInt64 = x_current_time_int64;
  // The 1 makes this the default VFS, so connections that name no VFS go through it too. SQLite
  // keeps the pointer to vfs_, so this object has to outlive every connection opened through it.
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
    throw std::runtime_error("the power-cut VFS could not be registered");
  }
}

// Makes the wrapped VFS the default again for connections opened later.
PowerCutVfs::~PowerCutVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real, 1);
}

void PowerCutVfs::folder_flushed(const std::filesystem::path& folder) {
  const std::lock_guard lock(mutex_);
  for (auto& [path, ledger] : ledgers_) {
    // Paths are compared as text, element by element: a relative spelling or a trailing slash in
    // folder would not match.
    if (std::filesystem::path(path).parent_path() == folder) ledger.entry_durable = true;
  }
}

// Brings the files back to their last synced state. In about one cut in four, partly_written is
// set: each saved block then has an even chance of keeping its newer content, and bytes past the
// synced size stay.
CutReport PowerCutVfs::apply_power_cut(std::uint64_t seed) {
  if (open_files.load() != 0) {
    throw std::logic_error("a power cut needs every journal connection closed");
  }
  CutReport report;
  const std::lock_guard lock(mutex_);
  std::uint64_t state = seed;
  // Now and then the disk had written some of its cache before the power went.
  const bool partly_written = next_random(state) % 4 == 0;
  for (const auto& [path, ledger] : ledgers_) {
    if (!ledger.entry_durable) {
      ::unlink(path.c_str());
      ++report.journal_files_reset;
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened, for instance because it is gone, is passed over and not
    // counted.
    if (fd < 0) continue;
    bool changed = false;
    for (const auto& [block, bytes] : ledger.saved) {
      if (partly_written && next_random(state) % 2 == 0) continue;
      changed = true;
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(block * BLOCK)) < 0) break;
    }
    // Measured after the blocks are written back, since that can lengthen a truncated file again.
    // A file synced at 1300 bytes and since grown to 4096 is cut to 1300.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > ledger.synced_size && !partly_written) {
      changed = true;
      if (::ftruncate(fd, static_cast<off_t>(ledger.synced_size)) != 0) changed = true;
    }
    ::close(fd);
    // Counts files, not blocks: one with ten restored blocks adds one.
    if (changed) ++report.journal_files_reset;
  }
  // The shared-memory index is no file the disk keeps; the next opening
  // rebuilds it from the log.
  for (const auto& [path, ledger] : ledgers_) {
    // A separate pass, because the loop above skips the rest of its body for removed files.
    // "recorder.sqlite3-wal" leads to "recorder.sqlite3-shm".
    if (path.size() > 4 && path.ends_with("-wal")) {
      ::unlink((path.substr(0, path.size() - 4) + "-shm").c_str());
    }
  }
  // The ledgers describe changes from before the cut; kept, they would be applied again by the
  // next one.
  ledgers_.clear();
  return report;
}

}  // namespace dl::power_cut
