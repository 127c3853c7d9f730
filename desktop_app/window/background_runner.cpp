#include "desktop_app/window/background_runner.h"

namespace dl::desktop {

BackgroundRunner::BackgroundRunner(QObject* receiver) : relay_(std::make_shared<Relay>()) {
  relay_->receiver = receiver;
}

BackgroundRunner::~BackgroundRunner() {
  // After this, no thread can queue a call on the receiver; calls queued
  // before are removed with the receiver's pending events when it goes.
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->receiver = nullptr;
}

void BackgroundRunner::post(const std::shared_ptr<Relay>& relay, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(relay->mutex);
  if (relay->receiver == nullptr) return;
  QMetaObject::invokeMethod(relay->receiver, std::move(call), Qt::QueuedConnection);
}

Failure BackgroundRunner::as_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure;
  } catch (const std::exception& other) {
    return dl::as_failure(other);
  } catch (...) {
    return Failure(kind::RuntimeError, "unknown failure");
  }
}

std::atomic<int>& BackgroundRunner::running_count() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace dl::desktop
