// run_battle_recap_replay: the stand-in for the outside replay runner.
//
//   run_battle_recap_replay --game-dir DIR --native-lib-dir DIR
//                           --input PREBATTLE.json --output RECAP.json --timeout SECONDS
//
// Plays the battle of the pre-battle evidence (tools/replay_runner/battle.h)
// and writes the battle recap to the output path. Exit status 0 with the recap
// written; 2 for a bad command line or missing folders; 1 when the input
// cannot be read.
//
// Switches for tests, read from the environment:
//   DL_STAND_IN_RUNNER_PID_FILE       write this process's id to the file first
//   DL_STAND_IN_RUNNER_SLEEP_SECONDS  sleep this long before the battle (a slow
//                                     or hanging runner)
//   DL_STAND_IN_RUNNER_EXIT_STATUS    fail with this exit status without writing
//                                     a recap, after printing at least
//   DL_STAND_IN_RUNNER_OUTPUT_CHARS   this many characters of log (default 200)
//   DL_STAND_IN_RUNNER_VARY_SECOND_RUN when "1", the run whose output is named
//                                     "showdown-2.json" (the recorder's second
//                                     run) writes a recap one tick longer
//   DL_STAND_IN_RUNNER_BROKEN_OUTPUT  "missing": exit 0 without a recap;
//                                     "not-json": write text that is not JSON
#include <boost/program_options.hpp>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "failure/failure.h"
#include "tools/replay_runner/battle.h"

namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

constexpr const char* PROGRAM = "run_battle_recap_replay";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Log lines until at least `chars` characters were printed; the lines carry a
// non-ASCII character so that the recorder's cut counts characters, not bytes.
void print_failure_log(std::size_t chars, int status) {
  std::size_t printed = 0;
  for (int line = 1; printed < chars; ++line) {
    const std::string text = "stand-in runner log line " + std::to_string(line) +
                             ": replaying the battle \xE2\x80\x94 still working\n";
    std::cout << text;
    printed += text.size() - 2;  // the dash is three bytes and one character
  }
  std::cout << "fatal: stand-in failure requested, exit status " << status << "\n";
  std::cout.flush();
}

struct Arguments {
  fs::path game_dir, native_lib_dir, input, output;
  double timeout = 0;
};

std::optional<Arguments> parse(int argc, char** argv) {
  po::options_description options("options");
  options.add_options()("game-dir", po::value<std::string>()->required())(
      "native-lib-dir", po::value<std::string>()->required())("input",
                                                              po::value<std::string>()->required())(
      "output", po::value<std::string>()->required())("timeout",
                                                      po::value<std::string>()->required());
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);
  } catch (const po::error& error) {
    std::cerr << PROGRAM << ": " << error.what() << "\n";
    return std::nullopt;
  }
  Arguments args;
  args.game_dir = values["game-dir"].as<std::string>();
  args.native_lib_dir = values["native-lib-dir"].as<std::string>();
  args.input = values["input"].as<std::string>();
  args.output = values["output"].as<std::string>();
  const auto timeout = number(values["timeout"].as<std::string>());
  if (!timeout || *timeout <= 0) {
    std::cerr << PROGRAM << ": --timeout must be a positive number of seconds\n";
    return std::nullopt;
  }
  args.timeout = *timeout;
  for (const fs::path* folder : {&args.game_dir, &args.native_lib_dir}) {
    if (!fs::is_directory(*folder)) {
      std::cerr << PROGRAM << ": not a folder: " << folder->string() << "\n";
      return std::nullopt;
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = parse(argc, argv);
  if (!args) return 2;

  if (auto pid_file = env("DL_STAND_IN_RUNNER_PID_FILE")) {
    std::ofstream(*pid_file) << ::getpid() << "\n";
  }
  if (auto sleep = env("DL_STAND_IN_RUNNER_SLEEP_SECONDS")) {
    if (auto seconds = number(*sleep)) {
      std::cout << "stand-in runner: pausing " << *sleep << " s\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
    }
  }
  if (auto status = env("DL_STAND_IN_RUNNER_EXIT_STATUS")) {
    const int code = std::atoi(status->c_str());
    if (code != 0) {
      const auto chars = env("DL_STAND_IN_RUNNER_OUTPUT_CHARS");
      print_failure_log(chars ? std::strtoull(chars->c_str(), nullptr, 10) : 200, code);
      return code;
    }
  }

  try {
    std::cout << "stand-in runner: replaying " << args->input.string() << "\n";
    const dl::Json evidence = dl::load_json_file(args->input);
    dl::Json recap = dl::stand_in::play_battle(evidence, dl::utc_now());
    if (env("DL_STAND_IN_RUNNER_VARY_SECOND_RUN") == std::optional<std::string>("1") &&
        args->output.filename() == "showdown-2.json") {
      recap.set("durationMs", recap.get("durationMs").as_int64() + dl::stand_in::TICK_MS);
    }
    const auto broken = env("DL_STAND_IN_RUNNER_BROKEN_OUTPUT");
    if (broken == std::optional<std::string>("missing")) {
      std::cout << "stand-in runner: recap left unwritten\n";
      return 0;
    }
    if (broken == std::optional<std::string>("not-json")) {
      std::ofstream(args->output) << "recap {\n";
      return 0;
    }
    dl::atomic_write_json(args->output, recap);
    std::cout << "stand-in runner: winner team " << dl::canonical_json(recap.get("winnerTeamId"))
              << " after " << recap.get("durationMs").as_int64() << " ms\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << PROGRAM << ": " << dl::failure_text(error) << "\n";
    return 1;
  }
}
