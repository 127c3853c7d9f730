// The watch loop's outbox pass on a thread of its own. A pass can take long
// (the first one over a long history builds every archive, and a new recorder
// version queues every Showdown again); on the loop's own thread it would keep
// the save files unread meanwhile, and the saves the game overwrote in that
// time would be lost. Here the loop only starts a pass and later takes its
// outcome, between two observation passes, and goes on reading the saves at
// its interval.
//
// The pass opens its own journal connections (never the loop's kept one). One
// pass at a time: a pass is started only once the outcome of the previous one
// was taken. Not thread-safe itself: one owner, the loop's thread.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "recorder/watch.h"

namespace dl {

class OutboxPassThread {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Clock::time_point finished;  // when the pass returned (or failed)
    std::exception_ptr failure;  // the pass's failure, or nothing
  };

  OutboxPassThread() = default;
  // Asks a running pass to stop and waits for it to end.
  ~OutboxPassThread();
  OutboxPassThread(const OutboxPassThread&) = delete;
  OutboxPassThread& operator=(const OutboxPassThread&) = delete;

  // True from start() until the outcome was taken.
  bool running() const { return started_; }
  // Starts one pass; only while not running().
  void start(const EnqueueSyncableShowdowns& pass, const std::filesystem::path& database,
             const std::filesystem::path& data_dir);
  // The outcome of the pass once it ended (then no longer running()); nothing
  // while it runs or when none was started.
  std::optional<Outcome> take_outcome();

 private:
  std::jthread thread_;
  std::mutex mutex_;
  std::optional<Outcome> outcome_;  // set by the pass's thread, under mutex_
  bool started_ = false;
};

}  // namespace dl
