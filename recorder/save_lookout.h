// The game goes on saving while the watch loop is busy: a synced commit
// waiting for a slow or busy disk, a journal locked by another program, a
// worker being started, a machine short of time. A save it overwrites
// meanwhile would be lost. The lookout reads the save pair whenever one and a
// half intervals passed since the loop's last read, and then at the interval
// until the loop reads again; it keeps every pair whose bytes differ from the
// last pair seen, prepared for recording. Before its next read, the loop
// records them in the order they were read.
//
// A loop whose passes stay short is never joined by a read. A pair that cannot
// be read stably or prepared is not kept: the loop's own next read meets it
// and reports it. Not thread-safe itself: one owner, the loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/observe.h"

namespace dl {

class SaveLookout {
 public:
  // The most pairs kept for the loop; beyond them the lookout waits for it.
  static constexpr std::size_t MAX_KEPT_PAIRS = 64;
  using Clock = std::chrono::steady_clock;
  // A pair the lookout read, ready to be recorded.
  struct KeptPair {
    SavePair pair;
    PreparedObservation prepared;
  };
  SaveLookout(std::filesystem::path userdata_dir, std::chrono::duration<double> interval);
  // Stops the thread (a read under way ends first).
  ~SaveLookout();
  SaveLookout(const SaveLookout&) = delete;
  SaveLookout& operator=(const SaveLookout&) = delete;

  // After the loop's own read of the pair (empty bytes: none read, the read
  // failed): that pair is the last one seen, and from one and a half
  // intervals on the lookout reads at the interval, until disarm().
  void arm_after_read(const std::filesystem::path& current_path, const std::string& current,
                      const std::string& backup);
  // Reads again on the schedule that disarm() stopped; the pair last seen is
  // the lookout's own last one.
  void arm();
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
