/*
 * Turns a data directory, plus a showdown id, a day or a job id where one is needed, into the
 * paths the recorder uses. The path functions join names and touch no disk, so a returned path may
 * name something that does not exist yet. prepare_data_dir alone acts on the file system, and it
 * is meant to run before the paths are used. Longer paths are built from the shorter functions
 * here, so a changed folder name reaches everything below it.
 */
#include "journal/data_layout.h"

#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {
namespace fs = std::filesystem;

namespace {

// Day 3 with "-prebattle.json" gives "day-3-prebattle.json". The number is not padded, so sorting
// by name puts day-10 before day-2.
std::string day_file(std::int64_t day, const char* suffix) {
  return "day-" + std::to_string(day) + suffix;
}

}  // namespace

void prepare_data_dir(const fs::path& data_dir) {
  platform::create_private_folders(data_dir);
  const auto open = platform::folder_open_to_others(data_dir);
  if (!open) return;
  const std::string folder = platform::path_to_utf8(open->folder);
  // The folder at fault may be a parent of the data directory, so the message names both.
  throw Failure(kind::RuntimeError, "The data folder " + platform::path_to_utf8(data_dir) +
                                        " cannot be used: " + folder + " " + open->reason +
                                        ". Make " + folder +
                                        " yours and writable by you alone, or choose another "
                                        "data folder.");
}

fs::path database_path(const fs::path& data_dir) { return data_dir / DATABASE_FILE_NAME; }
fs::path pid_file_path(const fs::path& data_dir) { return data_dir / PID_FILE_NAME; }
fs::path credentials_path(const fs::path& data_dir) { return data_dir / CREDENTIALS_FILE_NAME; }
fs::path window_settings_path(const fs::path& data_dir) {
  return data_dir / WINDOW_SETTINGS_FILE_NAME;
}
fs::path watcher_log_path(const fs::path& data_dir) {
  return data_dir / LOGS_FOLDER / "watcher.log";
}
fs::path watcher_error_log_path(const fs::path& data_dir) {
  return data_dir / LOGS_FOLDER / "watcher-error.log";
}

fs::path logs_dir(const fs::path& data_dir) { return data_dir / LOGS_FOLDER; }

std::string prebattle_evidence_name(std::int64_t day) { return day_file(day, "-prebattle.json"); }

fs::path evidence_dir(const fs::path& data_dir, const std::string& archive_showdown_id) {
  return data_dir / EVIDENCE_FOLDER / archive_showdown_id;
}

fs::path prebattle_evidence_path(const fs::path& data_dir, const std::string& archive_showdown_id,
                                 std::int64_t day) {
  return evidence_dir(data_dir, archive_showdown_id) / prebattle_evidence_name(day);
}

fs::path latest_player_evidence_path(const fs::path& data_dir,
                                     const std::string& archive_showdown_id, std::int64_t day) {
  return evidence_dir(data_dir, archive_showdown_id) / day_file(day, "-latest-player.json");
}

fs::path replay_output_dir(const fs::path& data_dir, const std::string& archive_showdown_id,
                           std::int64_t day) {
  // The empty suffix leaves the bare "day-<N>", used here as a folder name.
  return data_dir / REPLAYS_FOLDER / archive_showdown_id / day_file(day, "");
}

fs::path migration_lock_path(const fs::path& data_dir) {
  return data_dir / LOCKS_FOLDER / "migration.lock";
}

fs::path watcher_start_lock_path(const fs::path& data_dir) {
  return data_dir / LOCKS_FOLDER / "watcher-start.lock";
}

fs::path replay_job_lock_path(const fs::path& data_dir, std::int64_t job_id) {
  // Each job id gets its own lock file, so locks on different jobs do not block one another.
  return data_dir / LOCKS_FOLDER / ("replay-job-" + std::to_string(job_id) + ".lock");
}

fs::path exports_dir(const fs::path& data_dir) { return data_dir / EXPORTS_FOLDER; }

fs::path export_path(const fs::path& data_dir, const std::string& archive_showdown_id) {
  // The suffix is appended to the id as text, so a dot in the id does not cut the name short.
  return exports_dir(data_dir) / (archive_showdown_id + EXPORT_SUFFIX);
}

}  // namespace dl
