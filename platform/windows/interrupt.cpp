// User interrupts on Windows: a console control handler (Ctrl+C, Ctrl+Break)
// sets a flag and an event that the sleep waits on.
#include <atomic>
#include <cstdio>
#include <iostream>

#include "platform/windows/windows_support.h"

namespace dl::platform {
namespace {

std::atomic<bool> interrupted{false};
HANDLE wake_event = nullptr;  // lives as long as the process

BOOL WINAPI on_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  interrupted = true;
  if (wake_event) SetEvent(wake_event);
  return TRUE;
}

}  // namespace

void install_interrupt_handler() {
  if (!wake_event) {
    wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake_event) throw windows::last_windows_failure();
  }
  // A process started in a new process group ignores Ctrl+C until it asks for it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(on_control, TRUE)) throw windows::last_windows_failure();
}

bool interrupt_requested() { return interrupted; }

bool sleep_unless_interrupted(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + duration;
  while (!interrupted) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const auto wait = static_cast<DWORD>(std::min<long long>(left.count(), 0x7fffffff));
    if (wake_event) {
      WaitForSingleObject(wake_event, wait);
    } else {
      Sleep(std::min<DWORD>(wait, 1000));
    }
  }
  return true;
}

void end_as_interrupted() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // What a console process ended by Ctrl+C reports.
  ExitProcess(static_cast<UINT>(0xC000013AUL));  // STATUS_CONTROL_C_EXIT
}

}  // namespace dl::platform
