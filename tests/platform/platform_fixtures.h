// Shared by the platform contract tests, which build and run on every system
// (Linux, and Windows under Wine in CI): no project code but the platform layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace dl::platform::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh empty folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("dl-platform-" + std::to_string(random()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / utf8_to_path(name); }

 private:
  fs::path path_;
};

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The file's bytes, with carriage returns dropped (text written on Windows).
inline std::string read_text(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  File in = open_file(path, "rb");
  std::string text;
  int c;
  while ((c = std::fgetc(in.get())) != EOF) {
    if (c != '\r') text += static_cast<char>(c);
  }
  return text;
}

inline void write_text(const fs::path& path, const std::string& text) {
  File out = open_file(path, "wb");
  std::fputs(text.c_str(), out.get());
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(path_to_utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// The child program built beside the test program.
inline fs::path child_program() {
  return executable_path().parent_path() / (std::string("platform_test_child") + EXECUTABLE_SUFFIX);
}

inline std::vector<std::string> child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{path_to_utf8(child_program())};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline ProcessId read_pid(const fs::path& path) { return std::stoll(read_text(path)); }

// Ends a test's stray process if an assertion left it running.
class EndAtExit {
 public:
  explicit EndAtExit(ProcessId pid) : pid_(pid) {}
  ~EndAtExit() {
    try {
      if (pid_ > 0) terminate_process_tree(pid_, 100ms);
    } catch (...) {
    }
  }
  EndAtExit(const EndAtExit&) = delete;
  EndAtExit& operator=(const EndAtExit&) = delete;

 private:
  ProcessId pid_;
};

}  // namespace dl::platform::test
