/*
 * Looks for a fixed file name in each folder under accounts, ranks the hits by modification time,
 * and checks the run identifier of a parsed save. The search has two steps: account_files lists
 * paths without opening them, then newest compares their times. latest_save turns an empty result
 * into a failure, while latest_offline_journal passes it on as nothing.
 */
#include "capture/save_files.h"

#include <algorithm>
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

std::optional<fs::path> newest(const std::vector<fs::path>& files,
                               std::vector<Failure>* skipped = nullptr) {
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const fs::path& file : files) {
    std::error_code error;
    fs::file_time_type time = fs::last_write_time(file, error);
    if (error) {
      // A file that vanished is the end of a run and stays a failure.
      if (skipped == nullptr || error == std::errc::no_such_file_or_directory) {
        throw platform::failure_for(error, file);
      }
      skipped->push_back(platform::failure_for(error, file));
      continue;
    }
    // Strictly newer wins: with times 5, 7, 7 the second file is kept, not the third.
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
