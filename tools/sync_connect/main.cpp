// private-sync-connect --data-dir DIR [--db PATH] [--timeout SECONDS]
//
// Registers this installation as a device with the web service at
// DUSKLEDGER_API_BASE_URL (else the built-in address), saves the credential
// (the upload token protected for the current user) as
// <data dir>/private-sync-credentials.json, and turns private sync on in the
// journal, as the window's connect action does. Prints the credential as
// written, which never holds the plain token. Exit status 0 on success, 1 on
// a failure ("kind: message" on standard error), 2 on a malformed command line.
#include <boost/program_options.hpp>

#include <iostream>

#include "common/json.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "private_sync/credentials.h"
#include "private_sync/service_client.h"
#include "recorder/config.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  po::options_description options("private-sync-connect options");
  options.add_options()("help", "show this help")("data-dir", po::value<std::string>()->required(),
                                                  "the recorder's data directory")(
      "db", po::value<std::string>(),
      "journal database (default: recorder.sqlite3 in the data directory)")(
      "timeout", po::value<double>()->default_value(dl::private_sync::DEFAULT_TIMEOUT_SECONDS),
      "seconds for connecting and for each wait on the answer");
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, options), values);
    if (values.count("help")) {
      std::cout << options << "\n";
      return 0;
    }
    po::notify(values);
  } catch (const po::error& error) {
    std::cerr << "private-sync-connect: " << error.what() << "\n" << options << "\n";
    return 2;
  }
  try {
    const std::filesystem::path data_dir =
        std::filesystem::absolute(values["data-dir"].as<std::string>());
    const std::filesystem::path database =
        values.count("db") ? std::filesystem::absolute(values["db"].as<std::string>())
                           : data_dir / "recorder.sqlite3";
    const dl::RecorderConfig config = dl::load_program_config();
    const std::string base = dl::private_sync::api_base_url();
    const dl::Json registration = dl::private_sync::register_device(base, config.recorder_version,
                                                                    values["timeout"].as<double>());
    const dl::Json credential =
        dl::private_sync::save_credentials(dl::credentials_path(data_dir), registration, base);
    dl::Database db = dl::connect_database(database, dl::journal_meta(config));
    dl::set_private_sync_enabled(db, true);
    std::cout << dl::indented_json(credential) << "\n";
  } catch (const std::exception& error) {
    std::cerr << dl::failure_text(error) << "\n";
    return 1;
  }
  return 0;
}
