// fake_service: the loopback HTTPS stand-in for the vendor's web service, run
// by hand or by the demo. Makes a throw-away certificate authority, writes it
// to --ca-file (point SSL_CERT_FILE at it), serves a release manifest and,
// with --device-api, the device API (register, handoff, revoke, uploads kept
// under --store-dir), and prints one JSON line with its addresses; runs until
// SIGINT or SIGTERM.
#include <boost/program_options.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "common/json.h"
#include "tools/fake_service/device_api.h"
#include "tools/fake_service/fake_service.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  po::options_description options("fake_service options");
  options.add_options()("help", "show this help")("ca-file", po::value<std::string>()->required(),
                                                  "where to write the certificate authority (PEM)")(
      "port", po::value<int>()->default_value(0), "port on 127.0.0.1 (0: any free port)")(
      "manifest", po::value<std::string>(), "file served as the release manifest")(
      "manifest-path", po::value<std::string>()->default_value("/update-manifest.json"),
      "path of the release manifest")("status", po::value<int>()->default_value(200),
                                      "status of the manifest answer")(
      "delay", po::value<double>()->default_value(0.0), "seconds to wait before answering")(
      "device-api", "serve the device API under /api/recorder/devices")(
      "store-dir", po::value<std::string>(), "device API: folder for stored uploads")(
      "upload-delay", po::value<double>()->default_value(0.0),
      "device API: seconds between storing an upload and answering it");
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, options), values);
    if (values.count("help")) {
      std::cout << options << "\n";
      return 0;
    }
    po::notify(values);
  } catch (const po::error& error) {
    std::cerr << "fake_service: " << error.what() << "\n" << options << "\n";
    return 2;
  }

  // Block the stop signals before the server thread starts, so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    auto identity = dl::fake::make_server_identity(values["ca-file"].as<std::string>());
    dl::fake::FakeService service(identity);
    if (values.count("manifest")) {
      std::ifstream file(values["manifest"].as<std::string>(), std::ios::binary);
      if (!file) throw std::runtime_error("cannot read " + values["manifest"].as<std::string>());
      std::ostringstream body;
      body << file.rdbuf();
      dl::fake::ServiceAnswer answer;
      answer.status = values["status"].as<int>();
      answer.body = body.str();
      answer.delay_seconds = values["delay"].as<double>();
      service.answer("GET", values["manifest-path"].as<std::string>(), answer);
    }
    std::unique_ptr<dl::fake::DeviceApi> device_api;
    if (values.count("device-api")) {
      std::optional<std::filesystem::path> store;
      if (values.count("store-dir")) store = values["store-dir"].as<std::string>();
      device_api = std::make_unique<dl::fake::DeviceApi>(service, store);
      device_api->set_delay(dl::fake::DeviceOperation::upload, values["upload-delay"].as<double>());
    }
    service.start(values["port"].as<int>());
    dl::Json ready =
        dl::Json::object({{"url", service.url("")},
                          {"apiBaseUrl", device_api ? dl::Json(service.url("")) : dl::Json()},
                          {"manifestUrl", service.url(values["manifest-path"].as<std::string>())},
                          {"caFile", identity.ca_file.string()}});
    std::cout << dl::canonical_json(ready) << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    service.stop();
  } catch (const std::exception& error) {
    std::cerr << "fake_service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
