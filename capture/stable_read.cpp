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
      Json value = parse_json(second);
      if (!value.is_object()) throw Failure("ValueError", "Expected object in " + name);
      return value;
    } catch (const std::exception& error) {
      if (auto* failure = dynamic_cast<const Failure*>(&error)) {
        last_error = failure->message();
      } else {
        last_error = error.what();
      }
      wait(delay);
    }
  }
  throw Failure("RuntimeError",
                "Could not read a stable " + name + ": " + last_error.value_or("None"));
}

}  // namespace dl
