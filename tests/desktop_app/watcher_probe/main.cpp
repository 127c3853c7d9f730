// desktop_watcher_probe: the window's side of recording control, one step per
// run, so that tests can start the watch worker from one process and find and
// stop it from another.
//
//   desktop_watcher_probe start <program folder>   discover the game (Steam roots
//       from HOME), start the watch worker of <program folder>/duskledger-recorder
//       for local_data_dir(); prints the process id
//   desktop_watcher_probe status <program folder>  prints read_pid's answer or "none"
//   desktop_watcher_probe stop <program folder>    prints "stopped" or "not-running"
//   desktop_watcher_probe --worker ...             sleeps 60 s: a live process whose
//       arguments look like a worker's but whose program is another one
//
// Exit status 0 on success, 1 on a failure (printed as "kind: message" on
// standard error), 2 on a bad command line, 3 when no supported game was found.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/json.h"
#include "desktop_app/discovery.h"
#include "desktop_app/watcher_control.h"
#include "failure/failure.h"
#include "recorder/config.h"

namespace {

namespace fs = std::filesystem;
using namespace dl::desktop;

int start(const fs::path& program_dir, const WorkerProgram& program) {
  const dl::RecorderConfig config = dl::load_recorder_config(program_dir / dl::CONFIG_FILE_NAME);
  const DiscoveryResult found = discover_game(config.supported_steam_builds);
  if (!found.path || !found.build || !found.build->supported) {
    std::cerr << dl::canonical_json(found.to_json()) << "\n";
    return 3;
  }
  std::cout << start_watcher(local_data_dir(), *found.path, *found.build, program) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--worker") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: desktop_watcher_probe start|status|stop <program folder>\n";
    return 2;
  }
  const std::string command = argv[1];
  const fs::path program_dir = fs::canonical(argv[2]);
  const WorkerProgram program{program_dir / "duskledger-recorder", program_dir};
  try {
    if (command == "start") return start(program_dir, program);
    if (command == "status") {
      const auto pid = read_pid(dl::pid_file_path(local_data_dir()), program);
      std::cout << (pid ? std::to_string(*pid) : "none") << "\n";
      return 0;
    }
    if (command == "stop") {
      std::cout << (stop_watcher(local_data_dir(), program) ? "stopped" : "not-running") << "\n";
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << dl::failure_text(error) << "\n";
    return 1;
  }
  std::cerr << "unknown command: " << command << "\n";
  return 2;
}
