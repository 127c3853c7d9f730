#include "recorder/save_lookout.h"

#include <algorithm>
#include <utility>

#include "capture/save_files.h"
#include "capture/stable_read.h"

namespace dl {

namespace {

// Between two reads the lookout lets go of its lock at least this long, so
// that the loop is never kept waiting by reads one after another.
constexpr std::chrono::milliseconds SHORTEST_INTERVAL{10};

// The interval as the loop sleeps it, but at least the shortest: a negative or
// undefined one (refused by the loop's pause) counts as 0, a huge one is cut
// to 1e9 s.
std::chrono::nanoseconds lookout_interval(std::chrono::duration<double> interval) {
  const double seconds = interval.count();
  if (!(seconds > 0)) return SHORTEST_INTERVAL;
  return std::max<std::chrono::nanoseconds>(
      SHORTEST_INTERVAL, std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(std::min(seconds, 1e9))));
}

}  // namespace

SaveLookout::SaveLookout(std::filesystem::path userdata_dir, std::chrono::duration<double> interval)
    : userdata_dir_(std::move(userdata_dir)),
      interval_(lookout_interval(interval)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

SaveLookout::~SaveLookout() {
  thread_.request_stop();
  thread_.join();
}

void SaveLookout::arm() {
  const std::lock_guard lock(mutex_);
  armed_ = true;
  wake_.notify_all();
}

void SaveLookout::arm_after_read(const std::filesystem::path& current_path,
                                 const std::string& current, const std::string& backup) {
  const std::lock_guard lock(mutex_);
  seen_path_ = current_path;
  seen_current_ = current;
  seen_backup_ = backup;
  // The loop reads again an interval plus its pass from now: only a pass
  // longer than half an interval lets the lookout read.
  next_read_ = Clock::now() + interval_ + interval_ / 2;
  armed_ = true;
  wake_.notify_all();
}

std::vector<SaveLookout::KeptPair> SaveLookout::disarm() {
  const std::lock_guard lock(mutex_);
  armed_ = false;
  wake_.notify_all();
  return std::exchange(kept_, {});
}

void SaveLookout::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return armed_; })) return;
    // Woken early by disarm(), or by arm() setting a later time: look again.
    const Clock::time_point due = next_read_;
    if (wake_.wait_until(lock, stop, due, [&] { return !armed_ || next_read_ != due; })) continue;
    if (stop.stop_requested()) return;
    read_once();
    next_read_ = Clock::now() + interval_;
  }
}

void SaveLookout::read_once() {
  // A loop held up that long reads the newest pair itself when it is back.
  if (kept_.size() >= MAX_KEPT_PAIRS) return;
  try {
    KeptPair kept;
    SavePair& pair = kept.pair;
    pair.current_path = latest_save(userdata_dir_, &pair.skipped);
    pair.backup_path = backup_save_path(pair.current_path);
    std::string current;
    std::string backup;
    refresh_stable_json(pair.current_path, current, pair.current);
    refresh_stable_json(pair.backup_path, backup, pair.backup);
    if (pair.current_path == seen_path_ && current == seen_current_ && backup == seen_backup_) {
      return;
    }
    kept.prepared = prepare_observation(pair);
    seen_path_ = pair.current_path;
    seen_current_ = std::move(current);
    seen_backup_ = std::move(backup);
    kept_.push_back(std::move(kept));
  } catch (const std::exception&) {
    // Not kept: the loop's own next read meets the same file and reports it.
  }
}

}  // namespace dl
