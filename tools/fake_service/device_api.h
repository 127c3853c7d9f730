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
// upload is stored before the pause begins).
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
#include <set>
#include <string>
#include <vector>

#include "tools/fake_service/fake_service.h"

namespace dl::fake {

enum class DeviceOperation { register_device, handoff, revoke, upload };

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
};

// "%2F" -> "/": the path segment as the client meant it; nothing when the
// encoding is broken.
std::optional<std::string> percent_decode(const std::string& segment);

}  // namespace dl::fake
