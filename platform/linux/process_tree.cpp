// Processes seen through /proc on Linux: liveness (a zombie has exited), image
// path and arguments, and ending a whole tree. A tree is the process and its
// descendants by parent link; a long-lived worker is a child subreaper, so the
// descendants its children leave behind are re-parented to it and stay in
// its tree.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {
namespace {

using namespace std::chrono_literals;

// One process as /proc/<pid>/stat shows it. The start time tells a process
// from a later one that reuses its id.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  unsigned long long start_time = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name in parentheses may hold anything, blanks and ')' included.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close_paren + 2));
  ProcStat stat;
  stat.pid = pid;
  rest >> stat.state >> stat.parent;
  // Fields 5 to 21 come before the start time (field 22).
  std::string skipped;
  for (int field = 5; field <= 21; ++field) rest >> skipped;
  rest >> stat.start_time;
  if (!rest) return std::nullopt;
  return stat;
}

bool has_ended(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error != std::errc() || end != name.data() + name.size()) continue;
    if (auto stat = read_stat(pid)) processes.push_back(*stat);
  }
  return processes;
}

struct Member {
  pid_t pid;
  unsigned long long start_time;
  bool operator<(const Member& other) const {
    return pid != other.pid ? pid < other.pid : start_time < other.start_time;
  }
};

// The roots and all their descendants that are still alive.
std::set<Member> live_tree(const std::set<Member>& roots) {
  std::multimap<pid_t, const ProcStat*> children;
  const auto processes = all_processes();
  std::map<pid_t, const ProcStat*> by_pid;
  for (const auto& stat : processes) {
    children.emplace(stat.parent, &stat);
    by_pid.emplace(stat.pid, &stat);
  }
  std::set<Member> tree;
  std::set<pid_t> visited;
  std::vector<pid_t> pending;
  for (const auto& root : roots) {
    const auto found = by_pid.find(root.pid);
    if (found == by_pid.end() || found->second->start_time != root.start_time) continue;
    if (!has_ended(*found->second)) tree.insert(root);
    if (visited.insert(root.pid).second) pending.push_back(root.pid);
  }
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const ProcStat& child = *it->second;
      if (!has_ended(child)) tree.insert({child.pid, child.start_time});
      if (visited.insert(child.pid).second) pending.push_back(child.pid);
    }
  }
  return tree;
}

bool is_alive(const Member& member) {
  const auto stat = read_stat(member.pid);
  return stat && stat->start_time == member.start_time && !has_ended(*stat);
}

void signal_all(const std::set<Member>& members, int signal_number) {
  for (const auto& member : members) {
    if (is_alive(member)) ::kill(member.pid, signal_number);
  }
}

// Waits until no member is alive, or the limit passes; new descendants of live
// members join the set. Returns the members still alive.
std::set<Member> wait_for_end(std::set<Member> members, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::set<Member> alive;
    for (const auto& member : live_tree(members)) alive.insert(member);
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
    // Our own children among them are collected, so that they do not linger as zombies.
    for (const auto& member : members) ::waitpid(member.pid, nullptr, WNOHANG);
    members.insert(alive.begin(), alive.end());
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

void internal::kill_tree_now(ProcessId pid) {
  const auto root = read_stat(static_cast<pid_t>(pid));
  if (!root) return;
  signal_all(live_tree({{root->pid, root->start_time}}), SIGKILL);
}

bool process_is_running(ProcessId pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const auto stat = read_stat(static_cast<pid_t>(pid));
  // Without /proc the signal test is all there is.
  return !stat || !has_ended(*stat);
}

std::optional<std::filesystem::path> process_image_path(ProcessId pid) {
  if (!process_is_running(pid)) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::vector<std::string>> process_arguments(ProcessId pid) {
  if (!process_is_running(pid)) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A kernel thread or an exiting process has no command line.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(text.substr(start));
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

void adopt_orphaned_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throw last_error_failure();
}

void reap_adopted_orphans() {
  // Every ended child, adopted or spawned: the same zombies a walk of /proc
  // for children of this process would find, without reading the stat file of
  // every process on the machine on every pass of the watch loop.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool terminate_process_tree(ProcessId pid, std::chrono::milliseconds grace) {
  if (!process_is_running(pid)) return false;
  const auto root = read_stat(static_cast<pid_t>(pid));
  if (!root) return false;
  // The whole tree is taken before anything is signalled: once a parent has
  // ended, its orphans are re-parented away and could no longer be found.
  std::set<Member> members = live_tree({{root->pid, root->start_time}});
  signal_all(members, SIGTERM);
  std::set<Member> alive = wait_for_end(members, grace);
  if (!alive.empty()) {
    signal_all(alive, SIGKILL);
    alive = wait_for_end(alive, 5s);
  }
  if (is_alive({root->pid, root->start_time})) {
    throw Failure(kind::RuntimeError,
                  "process " + std::to_string(pid) + " is still running after SIGKILL" +
                      (::kill(root->pid, 0) != 0 ? ": " + std::string(std::strerror(errno)) : ""));
  }
  return true;
}

}  // namespace dl::platform
