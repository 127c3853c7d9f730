/*
 * Runs the outside replay program once and turns a missing program, an overrun or a non-zero exit
 * status into a Failure of its own kind. The argument vector and the wall-clock limit both come
 * from one ReplayRunnerInvocation; the runner is told only the timeout, while the limit enforced
 * here adds the margin.
 */
#include "replay/replay_runner.h"

#include "common/json.h"
#include "common/utf8.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {

// The folder is passed without a trailing separator: parent_path() of "/a/bin" is "/a", but of
// "/a/bin/" it is "/a/bin".
std::filesystem::path replay_runner_path(const std::filesystem::path& program_dir) {
  return program_dir.parent_path() / REPLAY_RUNNER_FOLDER /
         (std::string(REPLAY_RUNNER_NAME) + platform::EXECUTABLE_SUFFIX);
}

std::vector<std::string> replay_runner_argv(const ReplayRunnerInvocation& run) {
  return {run.runner.string(),
          "--game-dir",
          run.game_dir.string(),
          "--native-lib-dir",
          run.native_lib_dir.string(),
          "--input",
          run.input.string(),
          "--output",
          run.output.string(),
          "--timeout",
          format_float(run.timeout_seconds)};
}

std::chrono::milliseconds replay_time_limit(const ReplayRunnerInvocation& run) {
  // A zero, negative or NaN timeout counts as 0, leaving just the margin; 1.5 seconds with the
  // default margin gives 1500 + 20000 = 21500 ms.
  const double timeout_ms = run.timeout_seconds > 0 ? run.timeout_seconds * 1000.0 : 0.0;
  return std::chrono::milliseconds(static_cast<long long>(timeout_ms)) + run.margin;
}

void run_replay_runner(const ReplayRunnerInvocation& run) {
  // Said before any launch: a missing program would otherwise fail with
  // whatever the system makes of starting a path that is not there.
  if (!platform::is_regular_file(run.runner)) {
    throw Failure(kind::FileNotFoundError, REPLAY_RUNNER_NOT_FOUND + run.runner.string());
  }
  const auto limit = replay_time_limit(run);
  const platform::CompletedProcess done =
      platform::run_to_completion(replay_runner_argv(run), run.runner.parent_path(), limit);
  // Tested before the exit status, so that an overrun is reported as TimeoutExpired whatever
  // status the ended process left.
  if (done.timed_out) {
    throw Failure(kind::TimeoutExpired,
                  "Command '" + run.runner.string() + "' timed out after " +
                      format_float(static_cast<double>(limit.count()) / 1000.0) + " seconds");
  }
  if (done.exit_status != 0) {
    throw Failure(kind::RuntimeError, "Replay failed with exit code " +
                                          std::to_string(done.exit_status) + ": " +
                                          output_tail(done.output));
  }
}

std::string output_tail(const std::string& output, std::size_t limit) {
  // Decoding comes before cutting, so the walk below meets only well-formed sequences.
  const std::string text = decode_utf8_replacing(output);
  // Walk back over `limit` code points; every non-continuation byte starts one.
  std::size_t count = 0;
  std::size_t start = text.size();
  while (start > 0 && count < limit) {
    --start;
    // With "aé" (61 C3 A9) and limit 1, A9 is passed uncounted and C3 counts, so "é" is kept
    // whole.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

}  // namespace dl
