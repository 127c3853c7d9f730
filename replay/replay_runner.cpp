#include "replay/replay_runner.h"

#include "common/failure.h"
#include "common/json.h"
#include "platform/platform.h"
#include "recorder/config.h"

namespace dl {
namespace {

constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

}  // namespace

std::filesystem::path replay_runner_path() {
  return program_dir().parent_path() / REPLAY_RUNNER_FOLDER /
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
  const double timeout_ms = run.timeout_seconds > 0 ? run.timeout_seconds * 1000.0 : 0.0;
  return std::chrono::milliseconds(static_cast<long long>(timeout_ms)) + run.margin;
}

void run_replay_runner(const ReplayRunnerInvocation& run) {
  const auto limit = replay_time_limit(run);
  const platform::CompletedProcess done =
      platform::run_to_completion(replay_runner_argv(run), run.runner.parent_path(), limit);
  if (done.timed_out) {
    throw Failure("TimeoutExpired", "Command '" + run.runner.string() + "' timed out after " +
                                        format_float(static_cast<double>(limit.count()) / 1000.0) +
                                        " seconds");
  }
  if (done.exit_status != 0) {
    throw Failure("RuntimeError", "Replay failed with exit code " +
                                      std::to_string(done.exit_status) + ": " +
                                      output_tail(done.output));
  }
}

std::string decode_utf8_replacing(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  while (i < size) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in, so that
    // overlong forms, surrogates and values beyond U+10FFFF are refused.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      text += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    // The longest valid beginning of a sequence is replaced by one character.
    std::size_t taken = 1;
    bool valid = true;
    for (; taken < length; ++taken) {
      const bool ok = i + taken < size && (taken == 1 ? is_continuation(at(i + taken), low, high)
                                                      : is_continuation(at(i + taken)));
      if (!ok) {
        valid = false;
        break;
      }
    }
    if (valid) {
      text.append(bytes, i, length);
    } else {
      text += REPLACEMENT_CHARACTER;
    }
    i += taken;
  }
  return text;
}

std::string output_tail(const std::string& output, std::size_t limit) {
  const std::string text = decode_utf8_replacing(output);
  // Walk back over `limit` code points; every non-continuation byte starts one.
  std::size_t count = 0;
  std::size_t start = text.size();
  while (start > 0 && count < limit) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

}  // namespace dl
