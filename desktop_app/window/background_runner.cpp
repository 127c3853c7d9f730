#include "desktop_app/window/background_runner.h"

#include <QMetaObject>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace dl::desktop {

BackgroundRunner::BackgroundRunner(QObject* receiver, std::function<void(std::string_view)> started)
    : relay_(std::make_shared<Relay>()), started_(std::move(started)) {
  relay_->receiver = receiver;
}

BackgroundRunner::~BackgroundRunner() {
  // After this, no thread can queue a call on the receiver; calls queued
  // before are removed with the receiver's pending events when it goes.
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->receiver = nullptr;
}

void BackgroundRunner::run(BackgroundTask task) {
  running_count().fetch_add(1);
  auto failed = std::make_shared<std::function<void(const Failure&)>>(std::move(task.failed));
  try {
    std::thread([relay = relay_, started = started_, name = std::move(task.name),
                 work = std::move(task.work), failed]() {
      try {
        if (started) started(name);
        post(relay, work());
      } catch (...) {
        auto failure = std::make_shared<Failure>(caught_failure(std::current_exception()));
        post(relay, [failed, failure]() { (*failed)(*failure); });
      }
      running_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had: the action still ends through its failure path,
    // so that whatever it set (the busy flag, a disabled button) is undone.
    running_count().fetch_sub(1);
    auto failure = std::make_shared<Failure>(kind::RuntimeError,
                                             std::string("No background thread: ") + error.what());
    post(relay_, [failed, failure]() { (*failed)(*failure); });
  }
}

void BackgroundRunner::post(const std::shared_ptr<Relay>& relay, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(relay->mutex);
  if (relay->receiver == nullptr) return;
  QMetaObject::invokeMethod(relay->receiver, std::move(call), Qt::QueuedConnection);
}

std::atomic<int>& BackgroundRunner::running_count() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace dl::desktop
