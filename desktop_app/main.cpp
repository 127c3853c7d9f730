// The one executable: `--worker <command> ...` runs the recorder command line;
// a plain start opens the desktop window.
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
  // A plain start: the window; any arguments are ignored.
  return dl::desktop::plain_start(argc, argv, config);
}
