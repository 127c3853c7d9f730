// The outside replay runner: how it is found and how one run is invoked.
//
// The runner `run_battle_recap_replay` lives in the folder
// `duskledger-client-exporter` beside the folder of the recorder's program
// files. One run replays one battle from its pre-battle evidence and writes a
// battle recap. It gets empty standard input, runs in its own folder, and its
// standard output and error are captured together. A run that outlives the
// replay timeout plus a fixed margin is ended together with everything it
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/defaults.h"

namespace dl {

inline constexpr const char* REPLAY_RUNNER_FOLDER = "duskledger-client-exporter";
// The runner's file name without the system's executable ending (".exe" on Windows).
inline constexpr const char* REPLAY_RUNNER_NAME = "run_battle_recap_replay";
// Wall-clock allowance on top of the replay timeout the runner is given: the
// runner needs time to start the game runtime and to write its recap.
inline constexpr std::chrono::milliseconds REPLAY_TIME_MARGIN{20000};
// How much of a failed run's output is kept in its failure message.
inline constexpr std::size_t REPLAY_OUTPUT_TAIL_CHARS = 4000;

// The start of the failure message of a run whose runner is not installed,
// followed by the path where it was looked for.
inline constexpr const char* REPLAY_RUNNER_NOT_FOUND = "The replay runner was not found at ";

// <program folder>/../duskledger-client-exporter/run_battle_recap_replay
std::filesystem::path replay_runner_path(const std::filesystem::path& program_dir);

struct ReplayRunnerInvocation {
  std::filesystem::path runner;                     // the runner program (replay_runner_path)
  std::filesystem::path game_dir;                   // the isolated copy of the game
  std::filesystem::path native_lib_dir;             // the game's native libraries
  std::filesystem::path input;                      // absolute path of the pre-battle evidence
  std::filesystem::path output;                     // the recap file to write
  double timeout_seconds = DEFAULT_REPLAY_TIMEOUT;  // passed to the runner as "--timeout"
  std::chrono::milliseconds margin = REPLAY_TIME_MARGIN;
};

// The runner's argument vector, program first.
std::vector<std::string> replay_runner_argv(const ReplayRunnerInvocation& run);

// The wall-clock limit of one run: the timeout plus the margin.
std::chrono::milliseconds replay_time_limit(const ReplayRunnerInvocation& run);

// Runs the runner once and returns when it has exited with status 0.
// Fails with RuntimeError "Replay failed with exit code <status>: <output tail>"
// on any other status, with TimeoutExpired when it had to be ended at its time
// limit, with FileNotFoundError "The replay runner was not found at <path>"
// when no runner is installed there (it comes with the game's tools, not with
// the recorder), and with the platform's OSError kinds when it cannot be started.
void run_replay_runner(const ReplayRunnerInvocation& run);

// The last `limit` characters of captured output, decoded as UTF-8 with every
// undecodable byte replaced by U+FFFD.
std::string output_tail(const std::string& output, std::size_t limit = REPLAY_OUTPUT_TAIL_CHARS);

}  // namespace dl
