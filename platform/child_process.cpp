// The owner of a started child; releasing its handles is per system (release()).
#include <utility>

#include "platform/platform.h"

namespace dl::platform {

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handles_(std::exchange(other.handles_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    handles_ = std::exchange(other.handles_, {});
  }
  return *this;
}

}  // namespace dl::platform
