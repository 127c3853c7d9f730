// The recorder command line: `duskledger-recorder --worker <command> [options]`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/defaults.h"
#include "common/json.h"
#include "journal/history_index.h"
#include "recorder/config.h"
#include "recorder/watch.h"

namespace dl {

inline constexpr const char* RECORDER_COMMANDS[] = {
    "observe",  "watch",   "status",       "process", "sync",
    "finalize", "version", "check-update", "history", "stats"};

// The parsed command line, with defaults applied and, once validated, paths
// made absolute. Options a command does not use are carried along unchanged.
struct CommandLine {
  std::string command;
  std::optional<std::filesystem::path> userdata_dir;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> db;  // as given; `database` below is resolved
  std::optional<std::filesystem::path> game_dir;
  std::optional<std::filesystem::path> isolated_game_dir;
  std::optional<std::filesystem::path> native_lib_dir;
  std::int64_t steam_build = 0;
  std::string exe_sha256;
  std::string pack_sha256;
  double interval = DEFAULT_WATCH_INTERVAL;
  double replay_timeout = DEFAULT_REPLAY_TIMEOUT;
  bool retry_failed = false;
  std::optional<std::filesystem::path> terminal_json;
  std::string manifest_url;
  double update_timeout = DEFAULT_UPDATE_TIMEOUT;
  double sync_timeout = DEFAULT_SYNC_TIMEOUT;
  // `history`: the page asked for (its options are checked for that command only).
  HistoryQuery history;

  // Resolved by the command line before dispatch (absolute, links resolved).
  std::filesystem::path database;
};

// Operations that live in modules built on top of the capture engine; the
// executable passes them in so that the dependency arrows keep pointing one way.
// An empty one is not available in this build.
struct RecorderServices {
  // The one-time migration run before every command that names a data directory.
  std::function<void(const std::filesystem::path& data_dir, const std::filesystem::path& database)>
      migrate;
  // One upload attempt of the outbox (`sync`).
  std::function<Json(const std::filesystem::path& database,
                     const std::filesystem::path& credentials, double timeout)>
      process_upload_once;
  // One outbox pass (the watch loop, every 2.0 s); returns how many revisions were queued.
  EnqueueSyncableShowdowns enqueue_syncable_showdowns;
};

// Runs the recorder command line on the arguments after `--worker` and returns
// the exit status (0 success, 1 validation stop or failure, 2 malformed command line).
int run_recorder_command_line(const std::vector<std::string>& args, const RecorderConfig& config,
                              const ProcessFacts& facts, const RecorderServices& services);

}  // namespace dl
