/*
 * Turns a command line into one JSON file. The arguments are parsed into a request, whose values
 * go to one of two builders, and the finished document is then written. Problems travel up as
 * exceptions and become messages and exit statuses only in run_export_command. Option names are
 * spelled separately in the option table, the required list and the lookups, so a renamed option
 * must change in all three.
 */
#include "export_showdown_archive/export_command.h"

#include <boost/program_options.hpp>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "archive/showdown_archive.h"
#include "archive/showdown_record.h"
#include "common/command_line.h"
#include "common/json.h"
#include "common/paths.h"
#include "failure/failure.h"

namespace dl {
namespace po = boost::program_options;
namespace {

constexpr const char* PROGRAM = "export-showdown-archive";
constexpr const char* REQUIRED[] = {"database", "data-dir", "showdown-id", "output"};

using cli::UsageError;

struct ExportRequest {
  std::filesystem::path database;
  std::filesystem::path data_dir;
  std::string showdown_id;
  std::filesystem::path output;
  // Stays in force when --format is not given, since parsing assigns this only from a checked
  // value.
  std::string format = "archive";
};

po::options_description visible_options() {
  po::options_description options("options");
  options.add_options()("help,h", "show this help message and exit")(
      "database", po::value<std::string>()->value_name("DATABASE"), "the journal database file")(
      "data-dir", po::value<std::string>()->value_name("DATA_DIR"),
      "the data directory that holds the evidence")(
      "showdown-id", po::value<std::string>()->value_name("SHOWDOWN_ID"),
      "the Showdown's archive identifier (showdown-<uuid>)")(
      "output", po::value<std::string>()->value_name("OUTPUT"), "the file to write")(
      "format", po::value<std::string>()->value_name("{archive,showdown}"),
      "archive: the full, privacy-scanned archive (default); showdown: the Showdown record "
      "alone, without envelope and without the privacy scan");
  return options;
}

std::string usage_line() {
  return std::string("usage: ") + PROGRAM +
         " [-h] --database DATABASE --data-dir DATA_DIR --showdown-id SHOWDOWN_ID --output OUTPUT "
         "[--format {archive,showdown}]";
}

// Parses the arguments; nothing when help was asked for.
std::optional<ExportRequest> parse(const std::vector<std::string>& args) {
  const cli::ParsedLine parsed = cli::parse_line(args, visible_options());
  // Help is answered before the required options are checked, so `--help` alone is enough.
  if (parsed.has("help")) return std::nullopt;
  cli::refuse_extra_positionals(parsed, 0);
  cli::require_options(parsed, REQUIRED);
  // A copy, because operator[] does not work on a const map. It would also insert an empty string
  // for an absent name, so the required options are checked first.
  std::map<std::string, std::string> values = parsed.values;

  ExportRequest request;
  request.database = resolve_path(values["database"]);
  request.data_dir = resolve_path(values["data-dir"]);
  request.showdown_id = values["showdown-id"];
  request.output = resolve_output_path(values["output"]);
  if (auto format = values.find("format"); format != values.end()) {
    // The match is exact: `--format Archive` is refused and ends with status 2.
    if (format->second != "archive" && format->second != "showdown") {
      throw UsageError{"argument --format: invalid choice: '" + format->second +
                       "' (choose from 'archive', 'showdown')"};
    }
    request.format = format->second;
  }
  return request;
}

}  // namespace

int run_export_command(const std::vector<std::string>& args) {
  std::optional<ExportRequest> request;
  try {
    request = parse(args);
  } catch (const UsageError& error) {
    std::cerr << usage_line() << "\n" << PROGRAM << ": error: " << error.message << "\n";
    return 2;
  } catch (const std::exception& error) {
    // The working folder is gone, so no path can be made absolute.
    std::cerr << failure_text(error) << "\n";
    return 1;
  }
  // Errors have already returned, so an empty request here means help, which goes to standard
  // output with status 0.
  if (!request) {
    std::cout << usage_line() << "\n\n" << visible_options();
    return 0;
  }
  try {
    // Every format but "showdown" takes the archive branch, so a new format needs a case here as
    // well as in the check in parse. The document is complete before the write starts, so a failed
    // build never reaches the output path.
    const Json document =
        request->format == "showdown"
            ? build_showdown(request->database, request->data_dir, request->showdown_id)
            : build_showdown_archive(request->database, request->data_dir, request->showdown_id);
    atomic_write_json(request->output, document);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << failure_text(error) << "\n";
    return 1;
  }
}

}  // namespace dl
