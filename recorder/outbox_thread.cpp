#include "recorder/outbox_thread.h"

#include <utility>

#include "platform/platform.h"

namespace dl {

OutboxPassThread::~OutboxPassThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void OutboxPassThread::start(const EnqueueSyncableShowdowns& pass,
                             const std::filesystem::path& database,
                             const std::filesystem::path& data_dir) {
  if (started_) return;
  if (thread_.joinable()) thread_.join();  // the previous pass has ended
  started_ = true;
  thread_ = std::jthread([this, pass, database, data_dir](std::stop_token stop) {
    // The observation passes come first: the pass runs at a lower priority.
    platform::lower_this_thread_priority();
    Outcome outcome;
    try {
      pass(database, data_dir, std::move(stop));
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    outcome.finished = Clock::now();
    const std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  });
}

std::optional<OutboxPassThread::Outcome> OutboxPassThread::take_outcome() {
  std::optional<Outcome> taken;
  {
    const std::lock_guard lock(mutex_);
    taken = std::exchange(outcome_, std::nullopt);
  }
  if (taken) {
    started_ = false;
    thread_.join();  // it has set its outcome and is ending
  }
  return taken;
}

}  // namespace dl
