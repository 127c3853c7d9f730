// The web service's device API on a FakeService: registration, browser
// handoff, revocation and archive uploads, with the checks a real service
// makes and switches for the answers a client must survive.
//
//   POST   /api/recorder/devices                          register: 201 {deviceId, bindingCode,
//   uploadToken, ...} POST   /api/recorder/devices/<id>/handoffs            200 {connectUrl} DELETE
//   /api/recorder/devices/<id>                     200; 404 unknown device; 410 already revoked PUT
//   /api/recorder/devices/<id>/showdowns/<sid>     201 first copy of a revision, 200 the same
//                                                         revision and digest again (nothing stored
//                                                         twice)
//
// Every request but registration must carry "Authorization: Bearer <token>"
// of a device that is not revoked (else 401). An upload must carry
// X-DuskLedger-Revision (a positive integer) and X-DuskLedger-Archive-Sha256
// (the SHA-256 of the body), and its body must be an archive of that Showdown
// (else 400); the same revision with another digest is a conflict (409). A
// Showdown deleted on the service answers 410 {"tombstone": true}.
//
// Switches: `script` answers the next requests of an operation with a given
// answer instead (error statuses with or without `error`, HTML, empty bodies,
// 204, 410 without tombstone, slow or dropped answers); `set_delay` handles
// every request of an operation normally and answers only after a pause (an
// upload is stored before the pause begins); `set_upload_faults` gives a
// random share of uploads a dropped, stalled or trickling answer, before or
// after the upload is stored, for fault campaigns that run for minutes.
// `set_upload_log` appends one JSON line per upload request (never a token).
//
// Stored uploads are kept in memory and, when a store folder is given,
// written to <store>/<deviceId>/<showdownId>/revision-<n>.json exactly as
// received. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/fake_service/fake_service.h"

namespace dl::fake {

enum class DeviceOperation { register_device, handoff, revoke, upload };

// What an upload answer suffers under a fault plan.
enum class UploadFault { none, drop, stall, trickle, flood };

// A random share of upload requests gets one of `kinds`, drawn uniformly;
// each fault comes, also at random, either before the upload is handled
// (nothing is stored) or after it was stored (the client never learns that it
// was). A drop ends the connection mid-answer; a stall answers only after
// `stall_seconds`; a trickle announces an answer of a few KiB and sends one
// byte every `trickle_seconds` (only a deadline ends it); a flood trickles
// too but announces 100 MB (a cap on the answer's size ends it).
struct UploadFaultPlan {
  std::vector<UploadFault> kinds;
  double rate = 0.0;
  double stall_seconds = 12.0;
  double trickle_seconds = 2.0;
  std::uint64_t seed = 1;
};

// "drop", "stall", "trickle", "flood" (and "none"); nothing for another name.
std::optional<UploadFault> upload_fault_named(const std::string& name);

struct StoredUpload {
  std::string device_id;
  std::string showdown_id;
  std::int64_t revision = 0;
  std::string archive_sha256;
  std::string body;
};

struct DeviceRecord {
  std::string device_id;
  std::string binding_code;
  std::string upload_token;
  std::string recorder_version;
  bool revoked = false;
};

class DeviceApi {
 public:
  // Serves the device API on `service` (as its fallback route).
  explicit DeviceApi(FakeService& service, std::optional<std::filesystem::path> store_dir = {});
  DeviceApi(const DeviceApi&) = delete;
  DeviceApi& operator=(const DeviceApi&) = delete;

  // The next `times` requests of the operation get `answer` and nothing else happens.
  void script(DeviceOperation operation, ServiceAnswer answer, int times = 1);
  // Every request of the operation is handled, then answered after `seconds` (0: at once).
  void set_delay(DeviceOperation operation, double seconds);
  // The token the next registration hands out (by default a random one).
  void set_next_upload_token(std::string token);
  // Faults for the upload requests from now on (an empty plan: none).
  void set_upload_faults(UploadFaultPlan plan);
  // Appends one canonical JSON line per upload request to `path`, flushed:
  // `at` (the arrival, in seconds of the steady clock), `showdownId`, `revision`
  // (as sent), `archiveSha256` (as sent), `fault` ("none", "drop", "stall",
  // "trickle"), `faultWhen` ("before" or "after" storing, null without a
  // fault), `status` (of the answer as meant) and `stored` (true when this
  // request stored a new revision).
  void set_upload_log(const std::filesystem::path& path);
  // Later uploads of the Showdown answer 410 with the tombstone.
  void delete_showdown(const std::string& showdown_id);

  std::vector<DeviceRecord> devices() const;
  std::vector<StoredUpload> uploads() const;
  // How many upload requests of the operation arrived (answered or not).
  int upload_requests() const;

 private:
  ServiceAnswer handle(const ServiceRequest& request);
  ServiceAnswer register_device(const ServiceRequest& request);
  ServiceAnswer handoff(const ServiceRequest& request, const std::string& device_id);
  ServiceAnswer revoke(const ServiceRequest& request, const std::string& device_id);
  ServiceAnswer upload(const ServiceRequest& request, const std::string& device_id,
                       const std::string& showdown_id);
  // The device the request is authorized for, or nothing (the caller answers 401).
  std::optional<DeviceRecord> authorized(const ServiceRequest& request,
                                         const std::string& device_id);
  std::optional<ServiceAnswer> scripted(DeviceOperation operation);
  ServiceAnswer delayed(DeviceOperation operation, ServiceAnswer answer);
  ServiceAnswer upload_with_faults(const ServiceRequest& request, const std::string& device_id,
                                   const std::string& showdown_id);
  // The fault of the next upload and whether it comes after storing.
  std::pair<UploadFault, bool> draw_upload_fault();
  ServiceAnswer faulted(UploadFault fault, ServiceAnswer answer) const;
  void log_upload(const ServiceRequest& request, UploadFault fault, bool after, int status,
                  bool stored);
  void write_to_store(const StoredUpload& upload);

  FakeService& service_;
  std::optional<std::filesystem::path> store_dir_;
  mutable std::mutex mutex_;
  std::map<DeviceOperation, std::deque<ServiceAnswer>> scripts_;
  std::map<DeviceOperation, double> delays_;
  std::optional<std::string> next_token_;
  std::map<std::string, DeviceRecord> devices_;
  std::set<std::string> deleted_showdowns_;
  std::vector<StoredUpload> uploads_;
  int upload_requests_ = 0;
  UploadFaultPlan fault_plan_;
  std::mt19937_64 fault_random_;
  std::optional<std::filesystem::path> upload_log_;
};

// "%2F" -> "/": the path segment as the client meant it; nothing when the
// encoding is broken.
std::optional<std::string> percent_decode(const std::string& segment);

}  // namespace dl::fake
