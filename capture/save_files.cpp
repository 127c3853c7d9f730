#include "capture/save_files.h"

#include <algorithm>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/digest.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

// Every accounts/*/<name> that exists, in folder name order.
std::vector<fs::path> account_files(const fs::path& userdata_dir, const char* name) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(userdata_dir / "accounts", error);
  if (error) return found;  // no accounts folder (or not a folder): nothing to find
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!it->is_directory(entry_error)) continue;
    fs::path candidate = it->path() / name;
    // symlink_status does not follow links, so a dangling or looping link is still listed and its
    // error surfaces in newest instead of the candidate silently disappearing here.
    if (fs::exists(fs::symlink_status(candidate, entry_error))) found.push_back(candidate);
  }
  // Directory iteration has no specified order; sorting makes the choice between equal times in
  // newest repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

// The file's last write to the full resolution the system keeps: two
// accounts can save within one second, and the newer save is the one to
// follow (the standard library's file times are whole seconds with some tool
// chains). A file that is gone is FileNotFoundError.
std::int64_t modified_ns(const fs::path& file) {
  const std::string name = platform::path_to_utf8(file.filename());
  std::vector<platform::FileIdentity> found;
  platform::identify_files(file.parent_path(), std::span<const std::string>(&name, 1), found);
  if (!found.front().exists) {
    throw platform::failure_for(std::make_error_code(std::errc::no_such_file_or_directory), file);
  }
  return found.front().modified_ns;
}

std::optional<fs::path> newest(const std::vector<fs::path>& files,
                               std::vector<Failure>* skipped = nullptr) {
  std::optional<fs::path> best;
  std::int64_t best_time = 0;
  for (const fs::path& file : files) {
    std::int64_t time = 0;
    try {
      time = modified_ns(file);
    } catch (const Failure& failure) {
      // A file that vanished is the end of a run and stays a failure.
      if (skipped == nullptr || failure.is(kind::FileNotFoundError)) throw;
      skipped->push_back(failure);
      continue;
    }
    if (!best || time > best_time) {
      best = file;
      best_time = time;
    }
  }
  return best;
}

}  // namespace

fs::path latest_save(const fs::path& userdata_dir, std::vector<Failure>* skipped) {
  std::optional<fs::path> found = newest(account_files(userdata_dir, CURRENT_SAVE_NAME), skipped);
  if (!found) throw Failure(kind::FileNotFoundError, "No run_save.json was found");
  return *found;
}

fs::path backup_save_path(const fs::path& current_save) {
  return current_save.parent_path() / BACKUP_SAVE_NAME;
}

std::optional<fs::path> latest_offline_journal(const fs::path& userdata_dir) {
  return newest(account_files(userdata_dir, OFFLINE_JOURNAL_NAME));
}

std::string require_game_session_id(const Json& save) {
  const Json& run_id = save.get("run_id");
  if (!run_id.is_string() || run_id.as_string().empty()) {
    throw Failure(kind::ValueError, "Save has no valid game session identifier");
  }
  return run_id.as_string();
}

}  // namespace dl
