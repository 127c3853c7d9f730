// The child program of the platform contract tests: small behaviours that the
// tests start, watch and end through the platform layer, the same on every system.
//
//   streams <exit status>   prints its working folder, a line to standard error
//                           and how many bytes standard input held; exits with the status
//   print <lines>           prints that many numbered lines
//   sleep <ms> [ignored...] sleeps, then exits 0
//   tree <folder>           root of a tree of three: starts `middle`, which starts
//                           a sleeping leaf and exits at once; writes middle.pid,
//                           leaf.pid, then "ready" in the folder, then sleeps
//   starts <folder>         starts a sleeping child (pid in child.pid), prints
//                           "started", sleeps
//   interruptible <ms>      waits for an interrupt: prints "ready", then
//                           "interrupted" and ends as interrupted, or "slept"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace dl::platform;
namespace fs = std::filesystem;

void say(std::FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// Written whole under a temporary name, so a reader never sees a part.
void write_file(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".part";
  {
    File out = open_file(temporary, "wb");
    std::fputs(text.c_str(), out.get());
  }
  fs::rename(temporary, path);
}

fs::path self() { return executable_path(); }

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ChildProcess start_self(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{path_to_utf8(self())};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_detached(argv, {cwd, std::nullopt, std::nullopt});
}

int streams(int status) {
  say(stdout, path_to_utf8(fs::current_path()));
  say(stderr, "to-stderr");
  std::size_t bytes = 0;
  while (std::fgetc(stdin) != EOF) ++bytes;
  say(stdout, "stdin-bytes=" + std::to_string(bytes));
  return status;
}

int tree(const fs::path& folder) {
  adopt_orphaned_descendants();
  ChildProcess middle = start_self({"middle", path_to_utf8(folder)}, folder);
  write_file(folder / "middle.pid", std::to_string(middle.pid()));
  while (!has_exited(middle)) sleep_ms(10);
  write_file(folder / "ready", "ready");
  sleep_ms(120000);
  return 0;
}

int middle(const fs::path& folder) {
  ChildProcess leaf = start_self({"sleep", "120000"}, folder);
  write_file(folder / "leaf.pid", std::to_string(leaf.pid()));
  return 0;  // the leaf is orphaned now
}

int starts(const fs::path& folder) {
  ChildProcess child = start_self({"sleep", "120000"}, folder);
  write_file(folder / "child.pid", std::to_string(child.pid()));
  say(stdout, "started");
  sleep_ms(120000);
  return 0;
}

int interruptible(long long ms) {
  install_interrupt_handler();
  say(stdout, "ready");
  if (sleep_unless_interrupted(std::chrono::milliseconds(ms))) {
    say(stdout, "interrupted");
    end_as_interrupted();
  }
  say(stdout, "slept");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = command_line_arguments(argc, argv);
  args.erase(args.begin());
  try {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "streams" && args.size() == 2) return streams(std::stoi(args[1]));
    if (command == "print" && args.size() == 2) {
      const int lines = std::stoi(args[1]);
      for (int i = 0; i < lines; ++i)
        std::fputs(("line " + std::to_string(i) + "\n").c_str(), stdout);
      return 0;
    }
    if (command == "sleep" && args.size() >= 2) {
      sleep_ms(std::stoll(args[1]));
      return 0;
    }
    if (command == "tree" && args.size() == 2) return tree(utf8_to_path(args[1]));
    if (command == "middle" && args.size() == 2) return middle(utf8_to_path(args[1]));
    if (command == "starts" && args.size() == 2) return starts(utf8_to_path(args[1]));
    if (command == "interruptible" && args.size() == 2) return interruptible(std::stoll(args[1]));
    if (command == "lock" && args.size() == 3) {
      // Holds the lock of a file, says so in "<file>.held", then sleeps.
      FileLock lock = try_lock_file(utf8_to_path(args[1]));
      if (!lock) return 3;
      write_file(utf8_to_path(args[1] + ".held"), "held");
      sleep_ms(std::stoll(args[2]));
      return 0;
    }
  } catch (const std::exception& error) {
    say(stderr, error.what());
    return 1;
  }
  say(stderr, "usage: platform_test_child streams|print|sleep|tree|starts|interruptible|lock ...");
  return 2;
}
