// Shared by the test programs: scratch folders and running the built programs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"
#include "recorder/config.h"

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

// Runs `action` and returns the failure it threw as "kind: message" (any
// exception, standard ones as RuntimeError), or "no failure".
std::string failure_of(const std::function<void()>& action);
// The JSON values of a text that holds one value per line (the watch loop's
// output, game_sim's report); empty lines are skipped.
std::vector<Json> json_lines(const std::string& text);

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Folder holding the built executables and the files copied beside them.
std::filesystem::path bin_dir();
// The version configuration shipped beside the built executables.
const RecorderConfig& shipped_config();
// The journal meta values of the shipped configuration.
JournalMeta journal_meta();
// Runs a program to completion with the given arguments, extra environment
// variables and working folder; standard input is empty.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {});
// Runs the built `duskledger-recorder --worker <args...>`.
ProgramResult run_worker(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::filesystem::path& cwd = {});
// A program running in the background with its output going to files, for
// tests of long-running commands. Ended (killed) on destruction if still running.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  long long pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Polls until `ready(out())` holds or the limit passes; returns whether it held.
  bool wait_for_out(const std::function<bool(const std::string&)>& ready, double seconds = 20);
  void send_signal(int signal_number);
  // Waits for the exit; returns the exit status, -2 when ended by a signal
  // (see `signal()`), or -1 when the limit passed (the program is then killed).
  int wait(double seconds = 20);
  int end_signal() const { return end_signal_; }

 private:
  ScratchDir streams_;
  long long pid_ = 0;
  bool done_ = false;
  int end_signal_ = 0;
};

// The worker command: duskledger-recorder --worker <args...> in the background.
std::vector<std::string> worker_args(const std::vector<std::string>& args);

// Writes a stand-in game installation (executable and pack) whose digests
// match the default build of the shipped version configuration.
void write_stand_in_game(const std::filesystem::path& game_dir);

// The member names of a JSON object, in their order.
std::vector<std::string> member_names(const Json& object);

// Writes text to a file, creating folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace dl::test
