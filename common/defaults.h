// Default time limits and intervals, in seconds, shared by the commands and
// the modules that take them as options.
#pragma once

namespace dl {

// The watch loop's pause after every pass.
inline constexpr double DEFAULT_WATCH_INTERVAL = 0.25;
// The replay runner's own time limit (the wall-clock limit adds a margin).
inline constexpr double DEFAULT_REPLAY_TIMEOUT = 75.0;
// Connecting and every wait on an answer: the release check and private sync.
inline constexpr double DEFAULT_UPDATE_TIMEOUT = 8.0;
inline constexpr double DEFAULT_SYNC_TIMEOUT = 8.0;
inline constexpr double DEFAULT_HTTP_TIMEOUT = 8.0;
// The whole of one HTTPS exchange, connecting included: the upper bound on how
// long an upload attempt or a release check can keep its caller waiting.
inline constexpr double DEFAULT_HTTP_DEADLINE = 60.0;

}  // namespace dl
