// The layout of the recorder's data directory: where the journal, evidence,
// replays, exports, logs, the pid file and the credentials live. Every module
// that names one of these places asks here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace dl {

inline constexpr const char* DATABASE_FILE_NAME = "recorder.sqlite3";
inline constexpr const char* PID_FILE_NAME = "watcher.pid";
inline constexpr const char* CREDENTIALS_FILE_NAME = "private-sync-credentials.json";
inline constexpr const char* WINDOW_SETTINGS_FILE_NAME = "window-settings.json";
inline constexpr const char* EVIDENCE_FOLDER = "evidence";
inline constexpr const char* REPLAYS_FOLDER = "replays";
inline constexpr const char* EXPORTS_FOLDER = "exports";
inline constexpr const char* LOGS_FOLDER = "logs";
inline constexpr const char* RECOVERY_FOLDER = "recovery";
inline constexpr const char* LOCKS_FOLDER = "locks";
inline constexpr const char* SLATE_EVIDENCE_NAME = "prefetched-slate.json";
inline constexpr const char* TERMINAL_EVIDENCE_NAME = "showdown-terminal.json";
inline constexpr const char* EXPORT_SUFFIX = ".duskledger.json";

// Makes the data directory ready for use at the start of the window and of
// every worker command: creates it (and missing parents) for its owner alone
// (platform::create_private_folders), then refuses it when another user could
// change what is in it: the folder itself, or one of its parents, belongs to
// someone else or is writable by others (platform::folder_open_to_others).
// Such a folder could hold links planted to send the recorder's writes into
// another user's files. Fails with RuntimeError "The data folder <data dir>
// cannot be used: <folder> <reason>. Make <folder> yours and writable by you
// alone, or choose another data folder." Creation failures are the OS kinds.
void prepare_data_dir(const std::filesystem::path& data_dir);

// <data dir>/recorder.sqlite3
std::filesystem::path database_path(const std::filesystem::path& data_dir);
// <data dir>/watcher.pid
std::filesystem::path pid_file_path(const std::filesystem::path& data_dir);
// <data dir>/private-sync-credentials.json
std::filesystem::path credentials_path(const std::filesystem::path& data_dir);
// <data dir>/window-settings.json, the window's own choices (desktop notifications)
std::filesystem::path window_settings_path(const std::filesystem::path& data_dir);
// <data dir>/logs/watcher.log and <data dir>/logs/watcher-error.log
std::filesystem::path watcher_log_path(const std::filesystem::path& data_dir);
std::filesystem::path watcher_error_log_path(const std::filesystem::path& data_dir);

// <data dir>/evidence/<archive_showdown_id>
std::filesystem::path evidence_dir(const std::filesystem::path& data_dir,
                                   const std::string& archive_showdown_id);
// <data dir>/logs, the folder of the watch worker's two logs
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);

// day-<N>-prebattle.json, the name of a day's pre-battle evidence
std::string prebattle_evidence_name(std::int64_t day);
// day-<N>-prebattle.json and day-<N>-latest-player.json in the evidence folder
std::filesystem::path prebattle_evidence_path(const std::filesystem::path& data_dir,
                                              const std::string& archive_showdown_id,
                                              std::int64_t day);
std::filesystem::path latest_player_evidence_path(const std::filesystem::path& data_dir,
                                                  const std::string& archive_showdown_id,
                                                  std::int64_t day);

// <data dir>/replays/<archive_showdown_id>/day-<N>
std::filesystem::path replay_output_dir(const std::filesystem::path& data_dir,
                                        const std::string& archive_showdown_id, std::int64_t day);

// <data dir>/locks/replay-job-<job row id>.lock: held by the replay worker
// that runs the job, for as long as it (or its runner) lives.
std::filesystem::path replay_job_lock_path(const std::filesystem::path& data_dir,
                                           std::int64_t job_id);

// <data dir>/locks/watcher-start.lock: held by a window (or any process) from
// the check for a running watch worker until its own worker is launched and
// recorded, so that two starts at once launch one worker.
std::filesystem::path watcher_start_lock_path(const std::filesystem::path& data_dir);

// <data dir>/locks/migration.lock: held while a start finishes a migration
// that an earlier one left half done, so that two starts at once do not
// rename the same folders.
std::filesystem::path migration_lock_path(const std::filesystem::path& data_dir);

// <data dir>/exports and <data dir>/exports/<archive_showdown_id>.duskledger.json
std::filesystem::path exports_dir(const std::filesystem::path& data_dir);
std::filesystem::path export_path(const std::filesystem::path& data_dir,
                                  const std::string& archive_showdown_id);

}  // namespace dl
