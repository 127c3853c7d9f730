// The game goes on saving while a pass of the watch loop is busy: a synced
// commit waiting for a slow or busy disk, a journal locked by another
// program, a worker being started. A save it overwrites meanwhile would be
// lost. The lookout reads the save pair at the loop's interval for as long as
// a pass runs after its own read, and keeps every pair whose bytes differ
// from the last pair seen, prepared for recording. Once the pass is done, the
// loop records them in the order they were read.
//
// A pass that stays within the interval is never joined by a read. A pair that
// cannot be read stably or prepared is not kept: the loop's own next read
// meets it and reports it. Not thread-safe itself: one owner, the loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/observe.h"

namespace dl {

class SaveLookout {
 public:
  using Clock = std::chrono::steady_clock;
  // A pair read while a pass was busy.
  struct KeptPair {
    SavePair pair;
    PreparedObservation prepared;
  };
  SaveLookout(std::filesystem::path userdata_dir, std::chrono::duration<double> interval);
  // Stops the thread (a read under way ends first).
  ~SaveLookout();
  SaveLookout(const SaveLookout&) = delete;
  SaveLookout& operator=(const SaveLookout&) = delete;

  // From now on, reads the pair one interval after now, again and again,
  // until disarm(). The pair last read is the lookout's own last one.
  void arm();
  // The same after the loop's own read of the pair (empty bytes: none read),
  // which then counts as the pair last read.
  void arm_after_read(const std::filesystem::path& current_path, const std::string& current,
                      const std::string& backup);
  // Stops reading, after a read under way; returns the pairs kept since the
  // last disarm(), oldest first.
  std::vector<KeptPair> disarm();

 private:
  void run(const std::stop_token& stop);
  void read_once();

  const std::filesystem::path userdata_dir_;
  const std::chrono::nanoseconds interval_;
  std::mutex mutex_;  // everything below; held during a read
  std::condition_variable_any wake_;
  bool armed_ = false;
  Clock::time_point next_read_;
  // The bytes of the pair last read, so that the same pair is not kept again.
  std::filesystem::path seen_path_;
  std::string seen_current_;
  std::string seen_backup_;
  std::vector<KeptPair> kept_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace dl
