// When the window announces something on the desktop: a Showdown recorded
// whole, and private sync failing for an hour. The refreshes read the same
// facts every 2.5 s; this keeps what was seen and said already, so that each
// event is announced once, not on every refresh. No toolkit and no clock of
// its own: the controller gives it each refresh's facts and the time.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop_app/window/status_texts.h"

namespace dl::desktop {

using MonotonicTime = std::chrono::steady_clock::time_point;

// How long the uploads fail, without a success between, before it is said.
inline constexpr std::chrono::minutes SYNC_FAILURE_NOTICE_AFTER{60};

// What one reading of the sync status says about the uploads.
enum class SyncHealth {
  failing,  // sync on, and the latest upload attempt failed
  fine,     // not connected, paused, or the latest attempt went through
  unknown,  // the credentials or the sync status could not be read
};

class NotificationWatch {
 public:
  // The Showdowns among `recent` (a read of the newest Showdowns) that are
  // recorded whole now and were not announced before, each once. The first
  // read only notes what is whole already: what ended before the window
  // opened is no news.
  std::vector<ShowdownSummary> newly_whole(const std::vector<ShowdownSummary>& recent);

  // True once per failing streak, at the first reading when it has lasted
  // SYNC_FAILURE_NOTICE_AFTER since it was first seen failing. A fine reading
  // ends the streak; an unknown one neither ends nor proves it.
  bool sync_failure_due(SyncHealth health, MonotonicTime now);

 private:
  bool noted_first_read_ = false;
  std::set<std::string> whole_;
  std::optional<MonotonicTime> failing_since_;
  bool failure_said_ = false;
};

}  // namespace dl::desktop
