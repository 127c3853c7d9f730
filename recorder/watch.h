// The long-running `watch` worker: an observation pass after every interval,
// the terminal path while no run is in progress, and short-lived replay and
// sync workers started as separate processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recorder/cli.h"

namespace dl {

// Runs until interrupted (returns normally when the interrupt arrives during a pass).
void watch(const CommandLine& args);

// Writes the "recorder-started" health row; fails when the journal cannot be opened.
void record_recorder_start(const std::filesystem::path& database);
// Writes a "capture-failed" health row; never fails.
void record_health_error(const std::filesystem::path& database, const std::string& failure_text);
// True when any upload outbox row is pending, due or not.
bool has_pending_upload(const std::filesystem::path& database);

// The argument vector that runs a recorder command in a new process.
std::vector<std::string> worker_process_command(const std::vector<std::string>& args);
// The recorder arguments of the two workers.
std::vector<std::string> replay_worker_arguments(const CommandLine& args);
std::vector<std::string> sync_worker_arguments(const CommandLine& args);
platform::ChildProcess launch_replay_worker(const CommandLine& args);
platform::ChildProcess launch_sync_worker(const CommandLine& args);

}  // namespace dl
