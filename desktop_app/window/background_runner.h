// Runs the window's background work on short-lived threads and hands each
// outcome back to the window's thread.
//
// `run(task)` starts a new thread that runs the task's work; what it returns
// (the step to take on the window's thread), or its failure (any exception,
// as as_failure gives it), is posted to the receiver's event loop and runs
// there. Nothing posted ever runs on the background thread, and the work must
// not touch a widget.
//
// Threads are detached: they never keep the program alive. When the runner
// (with its window) is destroyed first, outcomes that arrive later are
// dropped; `running()` tells the entry point whether any thread is still out,
// so that it can leave without waiting for them.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop_app/window/desktop_controller.h"

namespace dl::desktop {

class BackgroundRunner : public BackgroundTasks {
 public:
  // `started`, when given, is called on the background thread with the task's
  // name before its work runs (a test seam; production passes nothing).
  explicit BackgroundRunner(QObject* receiver, std::function<void(std::string_view)> started = {});
  ~BackgroundRunner() override;
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  void run(BackgroundTask task) override;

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
  static std::atomic<int>& running_count();

  std::shared_ptr<Relay> relay_;
  std::function<void(std::string_view)> started_;
};

}  // namespace dl::desktop
