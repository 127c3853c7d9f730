// Runs slow work of the window on short-lived background threads and hands
// each outcome back to the window's thread.
//
// `run(operation, on_result, on_failure)` starts a new thread that runs the
// operation; its result, or any failure it throws (as a Failure of the same
// kind and message), is posted to the receiver's event loop, where the
// callback runs. Callbacks never run on the background thread, and the
// operation must not touch a widget.
//
// Threads are detached: they never keep the program alive. When the runner
// (with its window) is destroyed first, outcomes that arrive later are
// dropped; `running()` tells the entry point whether any thread is still out,
// so that it can leave without waiting for them.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "failure/failure.h"

namespace dl::desktop {

class BackgroundRunner {
 public:
  explicit BackgroundRunner(QObject* receiver);
  ~BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  template <typename Result>
  void run(std::function<Result()> operation, std::function<void(Result)> on_result,
           std::function<void(const Failure&)> on_failure);

  // Background threads of this process that have not finished yet.
  static int running() { return running_count().load(); }

 private:
  // Shared with every thread: the receiver while the runner lives, then null.
  struct Relay {
    std::mutex mutex;
    QObject* receiver = nullptr;
  };
  // Queues `call` on the receiver's thread when the receiver still exists.
  static void post(const std::shared_ptr<Relay>& relay, std::function<void()> call);
  static Failure as_failure(const std::exception_ptr& error);
  static std::atomic<int>& running_count();

  std::shared_ptr<Relay> relay_;
};

template <typename Result>
void BackgroundRunner::run(std::function<Result()> operation, std::function<void(Result)> on_result,
                           std::function<void(const Failure&)> on_failure) {
  running_count().fetch_add(1);
  try {
    std::thread([relay = relay_, operation = std::move(operation), on_result = std::move(on_result),
                 on_failure]() {
      try {
        auto result = std::make_shared<Result>(operation());
        post(relay, [on_result, result]() { on_result(std::move(*result)); });
      } catch (...) {
        auto failure = std::make_shared<Failure>(as_failure(std::current_exception()));
        post(relay, [on_failure, failure]() { on_failure(*failure); });
      }
      running_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had: the action still ends through its failure path,
    // so that whatever it set (the busy flag, a disabled button) is undone.
    running_count().fetch_sub(1);
    auto failure = std::make_shared<Failure>(kind::RuntimeError,
                                             std::string("No background thread: ") + error.what());
    post(relay_, [on_failure, failure]() { on_failure(*failure); });
  }
}

}  // namespace dl::desktop
