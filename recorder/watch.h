// The long-running `watch` worker: an observation pass after every interval,
// the terminal path while no run is in progress, and short-lived replay and
// sync workers started as separate processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/observe.h"
#include "common/defaults.h"
#include "common/json.h"
#include "platform/platform.h"

namespace dl {

// The outbox pass of private sync: queues changed archives, returns how many.
// It runs on a thread of its own, with its own journal connections; a pass
// asked to stop (the loop is ending) may end early, writing nothing more.
using EnqueueSyncableShowdowns =
    std::function<std::int64_t(const std::filesystem::path& database,
                               const std::filesystem::path& data_dir, std::stop_token stop)>;

// What the watch loop needs; paths absolute.
struct WatchOptions {
  ObserveArgs observe;  // the save pair, data directory, journal and claimed build
  // Replay workers are started only when both folders are given.
  std::optional<std::filesystem::path> isolated_game_dir;
  std::optional<std::filesystem::path> native_lib_dir;
  double interval = DEFAULT_WATCH_INTERVAL;
  double replay_timeout = DEFAULT_REPLAY_TIMEOUT;
  double sync_timeout = DEFAULT_SYNC_TIMEOUT;
  Json version_information;  // printed in the first line
  // The running program: workers are started as this program, in its folder.
  std::filesystem::path executable;
  // Queues changed archives every 2.0 s; nothing is queued when empty.
  EnqueueSyncableShowdowns enqueue_syncable_showdowns;

  // Seams for tests and benchmarks. Called after every pass: the loop ends
  // when it returns false (nothing: the loop runs until interrupted).
  std::function<bool()> after_pass;
  // Starts the sync worker (nothing: launch_sync_worker).
  std::function<platform::ChildProcess(const WatchOptions&)> start_sync_worker;
};

// Runs until interrupted (returns normally when the interrupt arrives during a pass).
void watch(const WatchOptions& options);

// Writes the "recorder-started" health row; fails when the journal cannot be opened.
void record_recorder_start(const std::filesystem::path& database, const JournalMeta& meta);
// Writes a "capture-failed" health row; never fails.
void record_health_error(const std::filesystem::path& database, const JournalMeta& meta,
                         const std::string& failure_text);
// True when any upload outbox row is pending, due or not.
bool has_pending_upload(const std::filesystem::path& database);
// The same on an open connection whose journal has the sync tables.
bool has_pending_upload(Database& db);

// The argument vector that runs a recorder command in a new process.
std::vector<std::string> worker_process_command(const std::filesystem::path& executable,
                                                const std::vector<std::string>& args);
// The recorder arguments of the two workers.
std::vector<std::string> replay_worker_arguments(const WatchOptions& options);
std::vector<std::string> sync_worker_arguments(const WatchOptions& options);
platform::ChildProcess launch_replay_worker(const WatchOptions& options);
platform::ChildProcess launch_sync_worker(const WatchOptions& options);

}  // namespace dl
