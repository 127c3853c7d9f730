#include "capture/stable_read.h"

#include <optional>
#include <string>
#include <thread>

#include "common/failure.h"

namespace dl {

void sleep_wait(std::chrono::duration<double> delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

Json read_stable_json(const std::filesystem::path& path, int attempts, double delay_seconds,
                      const StableReadWait& wait) {
  std::string bytes;
  Json value;
  refresh_stable_json(path, bytes, value, attempts, delay_seconds, wait);
  return value;
}

bool refresh_stable_json(const std::filesystem::path& path, std::string& bytes, Json& value,
                         int attempts, double delay_seconds, const StableReadWait& wait) {
  const std::chrono::duration<double> delay(delay_seconds);
  const std::string name = path.filename().string();
  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      std::string first = read_file_bytes(path);
      wait(delay);
      std::string second = read_file_bytes(path);
      // The game was writing between the two reads: try again at once.
      if (first != second) continue;
      if (!bytes.empty() && second == bytes) return false;
      Json parsed = parse_json(second);
      if (!parsed.is_object()) throw Failure("ValueError", "Expected object in " + name);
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
  bytes.clear();
  throw Failure("RuntimeError",
                "Could not read a stable " + name + ": " + last_error.value_or("None"));
}

}  // namespace dl
