// The one executable: `--worker <command> ...` runs the recorder command line;
// `--help` and `--version` answer on standard output; a plain start opens the
// desktop window.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop_app/plain_start.h"
#include "failure/failure.h"
#include "migration/migration.h"
#include "platform/platform.h"
#include "private_sync/outbox.h"
#include "recorder/cli.h"
#include "recorder/config.h"

namespace {

// Help and version are answered before the window is thought of, so that they
// work without a display (a terminal over ssh, help2man building the manual
// page at build time) and never start anything.
void print_help(const dl::RecorderConfig& config, const dl::ProcessFacts& facts,
                const dl::RecorderServices& services) {
  std::cout
      << "usage: duskledger-recorder [-h] [--version]\n"
         "   or: duskledger-recorder --worker COMMAND [options]\n"
         "\n"
         "DuskLedger Recorder records every run of Quorvel Showdown from the game's own save\n"
         "files into a journal on this computer, keeps each battle's inputs as evidence,\n"
         "replays battles through an outside replay runner, exports sanitized Showdown\n"
         "archives and, when the player opts in, syncs them privately. Started without\n"
         "arguments it opens its window (arguments other than those below are ignored).\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --version             show the version and exit\n"
         "  --worker COMMAND ...  run the recorder command line instead of the window, with\n"
         "                        the arguments that follow (below)\n"
         "\n"
         "The recorder command line, duskledger-recorder --worker:\n"
         "\n";
  // The worker's own help, so that its options are described in one place.
  dl::run_recorder_command_line({"--help"}, config, facts, services);
}

void print_version(const dl::RecorderConfig& config) {
  std::cout << "duskledger-recorder (DuskLedger Recorder) " << config.recorder_version << "\n"
            << "release channel " << config.release_channel << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  dl::platform::use_binary_standard_streams();
  // The version configuration is read before anything else, in either mode.
  // What the process knows of itself is read once, here, and passed down.
  const dl::ProcessFacts facts = dl::read_process_facts();
  dl::RecorderConfig config;
  try {
    config = dl::load_program_config(facts);
  } catch (const std::exception& error) {
    std::cerr << dl::failure_text(error) << "\n";
    return 1;
  }
  dl::RecorderServices services;
  // Every command that names a data directory migrates it first.
  services.migrate = [](const std::filesystem::path& data_dir,
                        const std::filesystem::path& database) {
    dl::migration::migrate(data_dir, database);
  };
  // Private sync: the `sync` command's upload attempt and the watch loop's outbox pass.
  services.process_upload_once = [](const std::filesystem::path& database,
                                    const std::filesystem::path& credentials, double timeout) {
    return dl::private_sync::process_upload_once(database, credentials, timeout);
  };
  // The watch loop runs pass after pass: the files of a rotating slice of the
  // Showdowns are looked at in each, those of the changed ones always.
  services.enqueue_syncable_showdowns =
      [sweep = std::make_shared<dl::private_sync::FileSweep>(), time_zone = facts.time_zone](
          const std::filesystem::path& database, const std::filesystem::path& data_dir,
          std::stop_token stop) {
        dl::private_sync::OutboxPassOptions options;
        options.file_sweep = sweep.get();
        options.time_zone = time_zone;
        options.stop = std::move(stop);
        return dl::private_sync::enqueue_syncable_showdowns(database, data_dir, options);
      };
  // UTF-8 arguments on every system (Windows: from the wide command line).
  std::vector<std::string> args = dl::platform::command_line_arguments(argc, argv);
  args.erase(args.begin());
  if (!args.empty() && args.front() == "--worker") {
    return dl::run_recorder_command_line({args.begin() + 1, args.end()}, config, facts, services);
  }
  // Like `--worker`, only the first argument is looked at; the rest are ignored.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    print_help(config, facts, services);
    return 0;
  }
  if (!args.empty() && args.front() == "--version") {
    print_version(config);
    return 0;
  }
  // A plain start: the window; any other arguments are ignored.
  return dl::desktop::plain_start(argc, argv, config);
}
