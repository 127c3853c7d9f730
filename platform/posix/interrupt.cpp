// User interrupts on POSIX systems: SIGINT sets a flag and writes one byte to a
// pipe, so a sleep waiting on the pipe wakes at once, whenever it arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "platform/platform.h"

namespace dl::platform {
namespace {

std::atomic<bool> interrupted{false};
int wake_pipe[2] = {-1, -1};

void on_interrupt(int) {
  const int saved = errno;
  interrupted = true;
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

void install_interrupt_handler() {
  if (wake_pipe[0] < 0) {
    if (::pipe(wake_pipe) != 0) throw last_error_failure();
    for (const int fd : wake_pipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call sees EINTR
  if (::sigaction(SIGINT, &action, nullptr) != 0) throw last_error_failure();
}

bool interrupt_requested() { return interrupted; }

bool sleep_unless_interrupted(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + duration;
  while (!interrupted) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (wake_pipe[0] < 0) {
      // No handler installed: nothing can wake us early.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 1000) * 1000));
      continue;
    }
    pollfd wake{wake_pipe[0], POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
  return true;
}

void end_as_interrupted() {
  std::cout.flush();
  std::cerr.flush();
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  std::_Exit(128 + SIGINT);
}

}  // namespace dl::platform
