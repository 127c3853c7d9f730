// Looks at real processes through /proc, for the tests of starting and
// stopping the watch worker: who descends from whom, what each runs, and
// whether a process seen earlier is still the same living process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dl::test {

// A process as seen once: its id and its start time (clock ticks after boot),
// which tells it apart from a later process that gets the same id.
struct SeenProcess {
  long long pid = 0;
  unsigned long long start_time = 0;
  std::vector<std::string> arguments;
};

// Fields of /proc/<pid>/stat after the command name: state is [0], ppid [1],
// start time [19].
inline std::vector<std::string> stat_fields(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

inline std::vector<std::string> process_arguments_of(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

inline std::optional<long long> parent_of(long long pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 2) return std::nullopt;
  return std::stoll(fields[1]);
}

inline std::optional<SeenProcess> see(long long pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 20) return std::nullopt;
  return SeenProcess{pid, std::stoull(fields[19]), process_arguments_of(pid)};
}

// True while the process seen earlier still runs (not a zombie, same start time).
inline bool still_alive(const SeenProcess& process) {
  const auto fields = stat_fields(process.pid);
  if (fields.size() < 20) return false;
  if (fields[0] == "Z" || fields[0] == "X") return false;
  return std::stoull(fields[19]) == process.start_time;
}

inline std::vector<long long> all_pids() {
  std::vector<long long> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoll(name));
    }
  }
  return pids;
}

// Every living descendant of `root` (children, their children, ...).
inline std::vector<SeenProcess> descendants_of(long long root) {
  std::multimap<long long, long long> children;
  for (const long long pid : all_pids()) {
    if (const auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<SeenProcess> found;
  std::vector<long long> queue{root};
  while (!queue.empty()) {
    const long long parent = queue.back();
    queue.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (const auto seen = see(it->second); seen && still_alive(*seen)) found.push_back(*seen);
      queue.push_back(it->second);
    }
  }
  return found;
}

// Living processes whose arguments contain `text` somewhere.
inline std::vector<SeenProcess> processes_mentioning(const std::string& text) {
  std::vector<SeenProcess> found;
  for (const long long pid : all_pids()) {
    const auto seen = see(pid);
    if (!seen || !still_alive(*seen)) continue;
    for (const auto& argument : seen->arguments) {
      if (argument.find(text) != std::string::npos) {
        found.push_back(*seen);
        break;
      }
    }
  }
  return found;
}

// Polls until `ready()` holds or `seconds` pass; returns whether it held.
template <typename Ready>
bool wait_until(Ready ready, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace dl::test
