#include "capture/stable_read.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {

void sleep_wait(std::chrono::duration<double> delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

namespace {

// The bytes of a regular file of at most `max_bytes`. The open never waits
// (a FIFO would wait for a writer) and the type and size are those of the
// opened file, so a name swapped after a look cannot slip through.
std::string read_bounded_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const std::string name = platform::path_to_utf8(path.filename());
  platform::OutsideFile opened = platform::open_outside_file(path, max_bytes);
  if (opened.refusal == platform::OutsideRefusal::not_regular_file)
    throw Failure(kind::ValueError, name + " is not a regular file");
  const std::string too_large = name + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (opened.refusal == platform::OutsideRefusal::too_large)
    throw Failure(kind::ValueError, too_large);
  // The file may grow between the look and the read: never more than the bound plus one.
  const platform::File file = std::move(opened.file);
  std::string bytes;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes.append(buffer, got);
    if (bytes.size() > max_bytes) throw Failure(kind::ValueError, too_large);
  }
  if (std::ferror(file.get())) throw platform::last_error_failure(path);
  return bytes;
}

}  // namespace

Json read_stable_json(const std::filesystem::path& path, int attempts, double delay_seconds,
                      const StableReadWait& wait, std::uintmax_t max_bytes) {
  // Starting with empty bytes means there is nothing to match, so a settled read is parsed and
  // never reported as unchanged.
  std::string bytes;
  Json value;
  refresh_stable_json(path, bytes, value, attempts, delay_seconds, wait, max_bytes);
  return value;
}

bool refresh_stable_json(const std::filesystem::path& path, std::string& bytes, Json& value,
                         int attempts, double delay_seconds, const StableReadWait& wait,
                         std::uintmax_t max_bytes) {
  const std::chrono::duration<double> delay(delay_seconds);
  const std::string name = path.filename().string();
  // Survives later attempts whose reads merely differ, so one failure followed by seven unsettled
  // reads still reports that failure.
  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      std::string first = read_bounded_regular_file(path, max_bytes);
      wait(delay);
      std::string second = read_bounded_regular_file(path, max_bytes);
      // The game was writing between the two reads: try again at once.
      if (first != second) continue;
      // Empty bytes mean that no value is held, so they never count as a match.
      if (!bytes.empty() && second == bytes) return false;
      // Parsed into a local first: a parse failure leaves the caller's bytes and value as they
      // were, still belonging together, for the next attempt.
      Json parsed = parse_json(second);
      if (!parsed.is_object()) throw Failure(kind::ValueError, "Expected object in " + name);
      value = std::move(parsed);
      bytes = std::move(second);
      return true;
    } catch (const std::exception& error) {
      if (auto* failure = dynamic_cast<const Failure*>(&error)) {
        last_error = failure->message();
      } else {
        last_error = error.what();
      }
      wait(delay);
    }
  }
  // Forces the next successful call to parse and report a change, even if the file returns to its
  // former content.
  bytes.clear();
  throw Failure(kind::RuntimeError,
                "Could not read a stable " + name + ": " + last_error.value_or("None"));
}

}  // namespace dl
