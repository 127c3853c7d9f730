/*
 * Turns one command line into a migration run and an exit status. Parsing comes first and ends a
 * malformed line with status 2 before any path is resolved; a help request then ends with 0. Only
 * after that does migrate run, with its report going to the output stream and a failure going to
 * the error stream with status 1.
 */
#include "migrate_showdown_v2/command.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/json.h"
#include "common/paths.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "migration/migration.h"

namespace dl::migration {
namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

constexpr const char* PROGRAM_NAME = "migrate-showdown-v2";
constexpr const char* REQUIRED[] = {"data-dir"};

po::options_description option_list() {
  po::options_description options("Options");
  options.add_options()("help,h", "show this help and exit")(
      "data-dir", po::value<std::string>()->value_name("PATH"), "the data directory (required)")(
      "database", po::value<std::string>()->value_name("PATH"),
      "the journal (default: recorder.sqlite3 in the data directory)");
  return options;
}

void print_usage(std::ostream& stream) {
  stream << "usage: " << PROGRAM_NAME << " --data-dir PATH [--database PATH]\n";
}

}  // namespace

int run_migration_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const auto options = option_list();
  // Skips the program name. With argc 0 there is none to skip, and the range is empty instead of
  // starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::ParsedLine values;
  try {
    values = cli::parse_line(args, options);
    // A help request is accepted without --data-dir, so the required options are checked only when
    // help is absent.
    if (!values.has("help")) {
      cli::refuse_extra_positionals(values, 0);
      cli::require_options(values, REQUIRED);
    }
  } catch (const cli::UsageError& error) {
    print_usage(err);
    err << PROGRAM_NAME << ": error: " << error.message << "\n";
    return 2;
  }
  if (values.has("help")) {
    print_usage(out);
    out << options;
    return 0;
  }
  try {
    const fs::path data_dir = resolve_path(fs::path(*values.value("data-dir")));
    const std::optional<std::string> database_text = values.value("database");
    const fs::path database =
        database_text ? resolve_path(fs::path(*database_text)) : database_path(data_dir);
    // The migration finishes before its report is written, so a failed one prints no partial JSON.
    out << indented_json(migrate(data_dir, database)) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& error) {
    err << failure_text(error) << "\n";
    return 1;
  }
}

}  // namespace dl::migration
