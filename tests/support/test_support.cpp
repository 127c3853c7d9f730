/*
 * Gives the tests their scratch folders, text file access, JSON helpers and the configuration that
 * lies beside the built programs. The configuration and the journal values derived from it are
 * found through bin_dir(), whose definition depends on the platform.
 */
#include "tests/support/test_support.h"
#include "failure/failure.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace dl::test {

// Anything thrown that does not derive from std::exception passes through to the caller.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return failure_text(error);
  }
  return "no failure";
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(parse_json(line));
  }
  return lines;
}

ScratchDir::ScratchDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("dl-test-" + std::to_string(random()) +
                             std::to_string(platform::current_process_id()));
    std::error_code ec;
    // The result is false both when the name is already taken and when creation fails, and either
    // way another random name is tried. Only a folder created by this call is accepted, so two
    // tests cannot share one.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::vector<std::string> worker_args(const std::vector<std::string>& args) {
  std::vector<std::string> full{"--worker"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

void write_stand_in_game(const std::filesystem::path& game_dir) {
  // The digests depend on every byte, including the final newline, which write_text's binary mode
  // keeps as a single byte on each platform.
  write_text(game_dir / "quorvel_showdown.exe", "Quorvel Showdown stand-in executable\n");
  write_text(game_dir / "quorvel_showdown.pck", "Quorvel Showdown stand-in pack\n");
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.as_object()) names.push_back(name);
  return names;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::filesystem::path& path) { return read_all(path); }

#ifdef _WIN32
// On Windows (the window tests, under Wine) the programs are beside the
// running test program: the build folder's Linux path means nothing there.
std::filesystem::path bin_dir() { return platform::executable_path().parent_path(); }
#else
std::filesystem::path bin_dir() { return DL_BIN_DIR; }
#endif

const RecorderConfig& shipped_config() {
  // Loaded on the first call and kept until the process ends, so callers may hold on to the
  // reference. If loading throws, the next call tries again.
  static const RecorderConfig config = load_recorder_config(bin_dir() / CONFIG_FILE_NAME);
  return config;
}

JournalMeta journal_meta() { return dl::journal_meta(shipped_config()); }

}  // namespace dl::test
