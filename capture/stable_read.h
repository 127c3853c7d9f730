// Reading files that another program rewrites while we read them: a file is
// read twice, a moment apart, and accepted only when both reads agree and the
// content is a JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/json.h"

namespace dl {

inline constexpr int STABLE_READ_ATTEMPTS = 8;
// The largest file a stable read takes. The game's saves are about 50 KB; a
// save far beyond this bound is refused before it is read, since parsing it
// would take memory many times its size. The terminal journal grows by one
// record per finished run and gets a bound of its own.
inline constexpr std::uintmax_t MAX_SAVE_FILE_BYTES = std::uintmax_t{4} << 20;
inline constexpr std::uintmax_t MAX_TERMINAL_JOURNAL_BYTES = std::uintmax_t{32} << 20;
inline constexpr double STABLE_READ_DELAY_SECONDS = 0.03;

// How a stable read waits between its two reads and after a failed attempt.
// The default sleeps; tests and benchmarks may pass their own.
using StableReadWait = std::function<void(std::chrono::duration<double>)>;
void sleep_wait(std::chrono::duration<double> delay);

// Returns the file's JSON object. After `attempts` unsettled or failed attempts
// fails with RuntimeError "Could not read a stable <file name>: <last error>",
// where the last error is "None" when every attempt saw two differing reads.
// Only a regular file is read (a link is followed): anything else (a FIFO,
// which would block the reader, a device) fails the attempt with ValueError
// "<file name> is not a regular file", and a file of more than `max_bytes`
// with ValueError "<file name> is larger than <max_bytes> bytes".
Json read_stable_json(const std::filesystem::path& path, int attempts = STABLE_READ_ATTEMPTS,
                      double delay_seconds = STABLE_READ_DELAY_SECONDS,
                      const StableReadWait& wait = sleep_wait,
                      std::uintmax_t max_bytes = MAX_SAVE_FILE_BYTES);

// The same read for a reader that keeps what it read last (`bytes` and their
// object `value`): when the settled bytes equal `bytes`, `value` stands and is
// not parsed again. Returns whether the file's bytes changed. Fails as
// read_stable_json fails, and then leaves `bytes` empty.
bool refresh_stable_json(const std::filesystem::path& path, std::string& bytes, Json& value,
                         int attempts = STABLE_READ_ATTEMPTS,
                         double delay_seconds = STABLE_READ_DELAY_SECONDS,
                         const StableReadWait& wait = sleep_wait,
                         std::uintmax_t max_bytes = MAX_SAVE_FILE_BYTES);

}  // namespace dl
