// fake_service: the loopback HTTPS stand-in for the vendor's web service, run
// by hand or by the demo. Makes a throw-away certificate authority, writes it
// to --ca-file (point SSL_CERT_FILE at it), serves a release manifest and,
// with --device-api, the device API (register, handoff, revoke, uploads kept
// under --store-dir), and prints one JSON line with its addresses; runs until
// SIGINT or SIGTERM. With --upload-faults a random share of uploads gets a
// dropped, stalled, trickling or flooding answer, and --upload-log keeps one line per
// upload request: what fault campaigns check the recorder against.
#include <boost/program_options.hpp>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "common/json.h"
#include "tools/fake_service/device_api.h"
#include "tools/fake_service/fake_service.h"

namespace po = boost::program_options;

namespace {

// Builds the plan from the parsed options. It reads "upload-faults" without checking that it is
// there, so the caller must do that; the other options have defaults.
dl::fake::UploadFaultPlan fault_plan(const po::variables_map& values) {
  dl::fake::UploadFaultPlan plan;
  std::istringstream names(values["upload-faults"].as<std::string>());
  // "drop,stall" gives two kinds. A repeated name is kept, so with uniform drawing
  // "drop,drop,stall" makes drop twice as likely as stall. An empty option value gives no kinds
  // and therefore no faults. Blanks are not trimmed, so " stall" counts as another name.
  for (std::string name; std::getline(names, name, ',');) {
    const auto fault = dl::fake::upload_fault_named(name);
    if (!fault) throw std::runtime_error("unknown upload fault: " + name);
    plan.kinds.push_back(*fault);
  }
  plan.rate = values["upload-fault-rate"].as<double>();
  plan.seed = values["fault-seed"].as<std::uint64_t>();
  plan.stall_seconds = values["stall-seconds"].as<double>();
  plan.trickle_seconds = values["trickle-seconds"].as<double>();
  return plan;
}

}  // namespace

// Exits with 0 after help or a stop signal, 2 when the options are wrong and 1 when set-up or
// serving fails.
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
      "device API: seconds between storing an upload and answering it")(
      "upload-faults", po::value<std::string>(),
      "device API: faults for uploads, comma-separated from drop, stall, trickle, flood")(
      "upload-fault-rate", po::value<double>()->default_value(0.5),
      "device API: share of uploads that get a fault (0 to 1)")(
      "fault-seed", po::value<std::uint64_t>()->default_value(1), "device API: seed of the faults")(
      "stall-seconds", po::value<double>()->default_value(12.0),
      "device API: how long a stalled answer waits")(
      "trickle-seconds", po::value<double>()->default_value(2.0),
      "device API: seconds between the bytes of a trickling answer")(
      "upload-log", po::value<std::string>(),
      "device API: file that gets one JSON line per upload request")(
      "upload-token", po::value<std::string>(),
      "device API: the upload token the next registration hands out");
  po::variables_map values;
  try {
    // store() only collects the values; the required --ca-file is enforced by notify(). Checking
    // for help in between lets --help work alone.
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
  // New threads inherit this mask, so the server's threads block both signals too. Unblocked in
  // one of them, a signal would end the process by its default action, without the orderly stop
  // below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // The authority file is written here, long before the ready line is printed, so whoever reads
    // that line can use the file at once.
    auto identity = dl::fake::make_server_identity(values["ca-file"].as<std::string>());
    dl::fake::FakeService service(identity);
    if (values.count("manifest")) {
      std::ifstream file(values["manifest"].as<std::string>(), std::ios::binary);
      if (!file) throw std::runtime_error("cannot read " + values["manifest"].as<std::string>());
      std::ostringstream body;
      // Copies the file byte for byte. An empty file inserts nothing, which only sets the stream's
      // fail state, and the body is then "".
      body << file.rdbuf();
      dl::fake::ServiceAnswer answer;
      answer.status = values["status"].as<int>();
      answer.body = body.str();
      answer.delay_seconds = values["delay"].as<double>();
      // Status and delay apply to this route only. Without --manifest no route is set, and
      // requests for that path go to the fallback.
      service.answer("GET", values["manifest-path"].as<std::string>(), answer);
    }
    std::unique_ptr<dl::fake::DeviceApi> device_api;
    // The other device API options are read only inside this block, so they have no effect without
    // --device-api.
    if (values.count("device-api")) {
      std::optional<std::filesystem::path> store;
      if (values.count("store-dir")) store = values["store-dir"].as<std::string>();
      // The device API becomes the service's fallback, so the exact manifest route set above still
      // takes precedence.
      device_api = std::make_unique<dl::fake::DeviceApi>(service, store);
      device_api->set_delay(dl::fake::DeviceOperation::upload, values["upload-delay"].as<double>());
      // The rate, seed and timing options matter only together with --upload-faults, because the
      // plan is built only then.
      if (values.count("upload-faults")) device_api->set_upload_faults(fault_plan(values));
      if (values.count("upload-log"))
        device_api->set_upload_log(values["upload-log"].as<std::string>());
      if (values.count("upload-token"))
        device_api->set_next_upload_token(values["upload-token"].as<std::string>());
    }
    // Started only after all routes and switches are set, so even the first request meets the full
    // configuration. The URLs below need the port, which with --port 0 is known only now.
    service.start(values["port"].as<int>());
    dl::Json ready =
        dl::Json::object({{"url", service.url("")},
                          {"apiBaseUrl", device_api ? dl::Json(service.url("")) : dl::Json()},
                          {"manifestUrl", service.url(values["manifest-path"].as<std::string>())},
                          {"caFile", identity.ca_file.string()}});
    // std::endl flushes the line. A program reading it through a pipe could otherwise wait
    // forever, as this process now blocks in sigwait.
    std::cout << dl::canonical_json(ready) << std::endl;
    int received = 0;
    // A signal that came during set-up stayed pending, so sigwait returns at once for it. Which of
    // the two arrived makes no difference.
    sigwait(&stop_signals, &received);
    // device_api is declared after the service and so destroyed before it. Stopping here ends
    // request handling while it still exists, which the service's own destructor would do too
    // late.
    service.stop();
  } catch (const std::exception& error) {
    std::cerr << "fake_service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
