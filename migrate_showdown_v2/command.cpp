#include "migrate_showdown_v2/command.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <ostream>
#include <string>

#include "failure/failure.h"
#include "common/json.h"
#include "common/paths.h"
#include "journal/data_layout.h"
#include "migration/migration.h"

namespace dl::migration {
namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

constexpr const char* PROGRAM_NAME = "migrate-showdown-v2";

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
  po::variables_map values;
  try {
    // No positional arguments: an empty description makes a stray word an error.
    const po::positional_options_description no_positionals;
    po::store(po::command_line_parser(argc, argv).options(options).positional(no_positionals).run(),
              values);
    po::notify(values);
  } catch (const po::error& error) {
    print_usage(err);
    err << PROGRAM_NAME << ": error: " << error.what() << "\n";
    return 2;
  }
  if (values.count("help")) {
    print_usage(out);
    out << options;
    return 0;
  }
  if (!values.count("data-dir")) {
    print_usage(err);
    err << PROGRAM_NAME << ": error: the option --data-dir is required\n";
    return 2;
  }
  try {
    const fs::path data_dir = resolve_path(fs::path(values["data-dir"].as<std::string>()));
    const fs::path database = values.count("database")
                                  ? resolve_path(fs::path(values["database"].as<std::string>()))
                                  : database_path(data_dir);
    out << indented_json(migrate(data_dir, database)) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& error) {
    err << failure_text(error) << "\n";
    return 1;
  }
}

}  // namespace dl::migration
