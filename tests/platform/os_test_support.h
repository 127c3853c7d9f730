// What the contract tests need to do behind the platform layer's back: start a
// process it did not start, deliver an interrupt, set environment and registry
// values. One implementation per system in os_test_support.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dl::platform::test {

// Starts a program directly (no session, job object or console flags of the
// layer); returns its id. collect_... waits for its end and releases it.
ProcessId start_without_platform_layer(const std::vector<std::string>& argv,
                                       const std::filesystem::path& cwd);
void collect_started_without_platform_layer(ProcessId pid);

// Interrupts: a child that can receive one (Windows: its own console process
// group), the interrupt itself (SIGINT; CTRL_BREAK_EVENT), and its exit status.
bool can_send_interrupt();
std::string interrupt_skip_reason();
ProcessId start_interruptible(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd,
                              const std::filesystem::path& stdout_path);
void send_interrupt(ProcessId pid);
int wait_for_exit_status(ProcessId pid);
bool is_interrupted_status(int status);

// How low the calling thread's scheduling priority is: larger is lower
// (Linux: its nice value; Windows: the thread priority, negated).
int this_thread_lowness();

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A string value under HKEY_CURRENT_USER (Windows only; false elsewhere).
bool set_registry_string(const std::string& key, const std::string& name, const std::string& value);
void delete_registry_key(const std::string& key);

}  // namespace dl::platform::test
