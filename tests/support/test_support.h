// Shared by the test programs: scratch folders and running the built programs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dl::test {

// A fresh empty folder under the system's temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Folder holding the built executables and the files copied beside them.
std::filesystem::path bin_dir();
// Runs a program to completion with the given arguments, extra environment
// variables and working folder; standard input is empty.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {});
// Runs the built `duskledger-recorder --worker <args...>`.
ProgramResult run_worker(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::filesystem::path& cwd = {});
// Writes text to a file, creating folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace dl::test
