/*
 * Turns repeated readings into one-time news by keeping state between calls: the ids already
 * noted, and the start of the current failing streak.
 */
#include "desktop_app/window/notification_watch.h"

namespace dl::desktop {

std::vector<ShowdownSummary> NotificationWatch::newly_whole(
    const std::vector<ShowdownSummary>& recent) {
  std::vector<ShowdownSummary> news;
  for (const ShowdownSummary& showdown : recent) {
    if (!recorded_whole(showdown)) continue;
    // Ids enter the set on the first read too, so they stay silent later.
    if (!whole_.insert(showdown.archive_showdown_id).second) continue;
    if (noted_first_read_) news.push_back(showdown);
  }
  noted_first_read_ = true;
  // The read is newest first; the news are told in the order they happened.
  return {news.rbegin(), news.rend()};
}

bool NotificationWatch::sync_failure_due(SyncHealth health, MonotonicTime now) {
  switch (health) {
    case SyncHealth::fine:
      failing_since_.reset();
      failure_said_ = false;
      return false;
    case SyncHealth::unknown: return false;
    case SyncHealth::failing: break;
  }
  if (!failing_since_) failing_since_ = now;
  // First seen failing at minute 0: minute 59 gives false, minute 60 true.
  if (failure_said_ || now - *failing_since_ < SYNC_FAILURE_NOTICE_AFTER) return false;
  failure_said_ = true;
  return true;
}

}  // namespace dl::desktop
