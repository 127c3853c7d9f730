/*
 * Plays the device side of a recorder service in memory: it registers devices, hands them off,
 * revokes them and stores their uploads. The fake service passes requests to handle, which picks
 * the operation from the path and method, lets a scripted answer take precedence and otherwise
 * runs the real logic. Uploads also pass through a seeded fault plan that can spoil the answer
 * before or after the upload is processed. One mutex guards the shared state, and the helpers lock
 * it themselves, so callers release it before calling them.
 */
#include "tools/fake_service/device_api.h"

#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"

namespace dl::fake {
namespace {

constexpr const char* DEVICES_PATH = "/api/recorder/devices";

// Each byte becomes two digits, high half first, so random_hex(4) gives 8 characters. It throws
// when the random source fails, so no identifier is made from unfilled bytes.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("fake device API: no random bytes");
  }
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : buffer) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

ServiceAnswer json_answer(int status, const Json& body) { return {status, compact_json(body)}; }
ServiceAnswer error_answer(int status, const std::string& message) {
  return json_answer(status, Json::object({{"error", message}}));
}

// Keeps empty segments, so "/a/b" gives "", "a" and "b", and a trailing slash adds one more empty
// segment. The routing relies on these exact counts.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The comparison includes the size itself, so a path that ends in a slash still yields its last
  // empty segment. After the final segment, start is one past the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// Accepts positive numbers without leading zeros, so "0" and "007" are refused. At most 17 digits
// pass, which fit in a signed 64-bit number, so the later conversion cannot overflow.
bool is_decimal(const std::string& text) {
  return !text.empty() && text.size() < 18 &&
         text.find_first_not_of("0123456789") == std::string::npos && text != "0" && text[0] != '0';
}

// Names that can be used as a folder of the store.
bool is_plain_name(const std::string& text) {
  // "." and ".." would name a folder other than a new one below the device, and a separator would
  // add levels to the path.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\") == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

// An unknown name gives no value, which lets a caller tell a misspelt fault from the valid choice
// "none".
std::optional<UploadFault> upload_fault_named(const std::string& name) {
  if (name == "none") return UploadFault::none;
  if (name == "drop") return UploadFault::drop;
  if (name == "stall") return UploadFault::stall;
  if (name == "trickle") return UploadFault::trickle;
  if (name == "flood") return UploadFault::flood;
  return std::nullopt;
}

// Decodes one segment that has already been split off, and gives no value if an escape is broken.
// "a%20b" becomes "a b", while "%4" and "%zz" are malformed.
std::optional<std::string> percent_decode(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the text. For "%41" at index 0 the last digit is at 2 and the
    // size is 3, so it passes; "%4" has size 2 and fails.
    if (i + 2 >= segment.size()) return std::nullopt;
    const std::string hex = segment.substr(i + 1, 2);
    if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    // Skips the two digits, and the loop's own step then moves past the percent sign's place.
    i += 2;
  }
  return out;
}

DeviceApi::DeviceApi(FakeService& service, std::optional<std::filesystem::path> store_dir)
    : service_(service), store_dir_(std::move(store_dir)) {
  // The callback holds a pointer to this object, so the object must neither move nor be destroyed
  // while the service can still call it.
  service_.fallback([this](const ServiceRequest& request) { return handle(request); });
}

// Queues copies behind those already waiting. Each matching request uses up one, and normal
// handling resumes when the queue is empty. A count of zero or less adds nothing.
void DeviceApi::script(DeviceOperation operation, ServiceAnswer answer, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_[operation].push_back(answer);
}

void DeviceApi::set_delay(DeviceOperation operation, double seconds) {
  std::lock_guard lock(mutex_);
  delays_[operation] = seconds;
}

// Seeding again with each plan restarts the random sequence, so the same seed and the same order
// of uploads give the same faults.
void DeviceApi::set_upload_faults(UploadFaultPlan plan) {
  std::lock_guard lock(mutex_);
  fault_random_.seed(plan.seed);
  fault_plan_ = std::move(plan);
}

void DeviceApi::set_upload_log(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  upload_log_ = path;
}

// Applies to the next registration that reaches the normal logic, which then clears it. A second
// call before that replaces the first token.
void DeviceApi::set_next_upload_token(std::string token) {
  std::lock_guard lock(mutex_);
  next_token_ = std::move(token);
}

// Marks the Showdown as deleted for all devices. Uploads already recorded stay in the list; only
// later ones are answered with 410.
void DeviceApi::delete_showdown(const std::string& showdown_id) {
  std::lock_guard lock(mutex_);
  deleted_showdowns_.insert(showdown_id);
}

// Returns copies made under the lock, so the caller can read them while requests go on.
std::vector<DeviceRecord> DeviceApi::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceRecord> records;
  for (const auto& [id, record] : devices_) records.push_back(record);
  return records;
}

std::vector<StoredUpload> DeviceApi::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

int DeviceApi::upload_requests() const {
  std::lock_guard lock(mutex_);
  return upload_requests_;
}

// Takes the oldest waiting answer off the queue, or gives no value when there is none.
std::optional<ServiceAnswer> DeviceApi::scripted(DeviceOperation operation) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(operation);
  if (found == scripts_.end() || found->second.empty()) return std::nullopt;
  ServiceAnswer answer = found->second.front();
  found->second.pop_front();
  return answer;
}

// A configured delay replaces the one already in the answer, even when it is zero. Operations
// without an entry keep theirs.
ServiceAnswer DeviceApi::delayed(DeviceOperation operation, ServiceAnswer answer) {
  std::lock_guard lock(mutex_);
  auto found = delays_.find(operation);
  if (found != delays_.end()) answer.delay_seconds = found->second;
  return answer;
}

// Routing depends on the exact number of segments and the method, so a trailing slash on the
// registration path gives 404. An upload path has seven segments: the empty one before the first
// slash, the three fixed ones, the device, "showdowns" and the Showdown.
ServiceAnswer DeviceApi::handle(const ServiceRequest& request) {
  const std::vector<std::string> segments = split_path(request.path);
  // "", "api", "recorder", "devices", ...
  if (segments.size() < 4 || segments[1] != "api" || segments[2] != "recorder" ||
      segments[3] != "devices") {
    return error_answer(404, "Not found");
  }
  // Decoding comes after splitting, so an encoded slash becomes part of an identifier and cannot
  // change the route.
  auto segment = [&](std::size_t index) { return percent_decode(segments[index]); };
  DeviceOperation operation;
  if (segments.size() == 4 && request.method == "POST") {
    operation = DeviceOperation::register_device;
  } else if (segments.size() == 5 && request.method == "DELETE") {
    operation = DeviceOperation::revoke;
  } else if (segments.size() == 6 && segments[5] == "handoffs" && request.method == "POST") {
    operation = DeviceOperation::handoff;
  } else if (segments.size() == 7 && segments[5] == "showdowns" && request.method == "PUT") {
    operation = DeviceOperation::upload;
    // The lock ends with this branch, before scripted takes the same mutex. The request is counted
    // even if a scripted answer, a fault or a refusal follows.
    std::lock_guard lock(mutex_);
    ++upload_requests_;
  } else {
    return error_answer(404, "Not found");
  }
  // A scripted answer goes out as it is: no authorization, configured delay, fault or log entry
  // applies, and nothing is stored. A scripted registration therefore creates no device.
  if (auto answer = scripted(operation)) return *answer;

  ServiceAnswer answer;
  switch (operation) {
    case DeviceOperation::register_device: answer = register_device(request); break;
    case DeviceOperation::revoke: {
      const auto device = segment(4);
      answer = device ? revoke(request, *device) : error_answer(400, "Malformed device identifier");
      break;
    }
    case DeviceOperation::handoff: {
      const auto device = segment(4);
      answer =
          device ? handoff(request, *device) : error_answer(400, "Malformed device identifier");
      break;
    }
    case DeviceOperation::upload: {
      const auto device = segment(4);
      const auto showdown = segment(6);
      if (!device || !showdown) return error_answer(400, "Malformed path segment");
      // Returns directly because the upload path applies its own delay, and a stall must be able
      // to override it.
      return upload_with_faults(request, *device, *showdown);
    }
  }
  return delayed(operation, std::move(answer));
}

// A fault drawn as "before" skips the upload entirely, including its authorization. One drawn as
// "after" lets the upload take effect and spoils only the answer, so a client that retries meets a
// revision that is already stored.
ServiceAnswer DeviceApi::upload_with_faults(const ServiceRequest& request,
                                            const std::string& device_id,
                                            const std::string& showdown_id) {
  const auto [fault, after] = draw_upload_fault();
  if (fault != UploadFault::none && !after) {
    // A success status that never arrives whole: a client that trusted the
    // status line alone would count an upload that nothing stored.
    ServiceAnswer answer = faulted(fault, json_answer(200, Json::object({{"stored", false}})));
    log_upload(request, fault, false, answer.status, false);
    return answer;
  }
  ServiceAnswer answer = delayed(DeviceOperation::upload, upload(request, device_id, showdown_id));
  // 201 is answered only to the request that stored a new revision.
  log_upload(request, fault, after, answer.status, answer.status == 201);
  return fault == UploadFault::none ? answer : faulted(fault, std::move(answer));
}

// Gives the fault and whether it strikes after processing. With a rate of 0.25, a first draw of
// 0.10 leads to a fault and one of 0.25 or more does not. A second draw picks the kind and a third
// splits before and after evenly.
std::pair<UploadFault, bool> DeviceApi::draw_upload_fault() {
  std::lock_guard lock(mutex_);
  if (fault_plan_.kinds.empty() || fault_plan_.rate <= 0) return {UploadFault::none, false};
  std::uniform_real_distribution<double> share(0.0, 1.0);
  if (share(fault_random_) >= fault_plan_.rate) return {UploadFault::none, false};
  // The upper bound is inclusive, hence the minus one. The kinds cannot be empty here, or it would
  // wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, fault_plan_.kinds.size() - 1);
  const UploadFault fault = fault_plan_.kinds[pick(fault_random_)];
  return {fault, share(fault_random_) < 0.5};
}

// Changes only how the answer is delivered and keeps its status and body. A stall replaces any
// delay set earlier; trickle and flood use the same pace and differ in the length they announce.
ServiceAnswer DeviceApi::faulted(UploadFault fault, ServiceAnswer answer) const {
  switch (fault) {
    case UploadFault::none: break;
    case UploadFault::drop: answer.drop_connection = true; break;
    case UploadFault::stall: answer.delay_seconds = fault_plan_.stall_seconds; break;
    case UploadFault::trickle:
      answer.trickle_seconds = fault_plan_.trickle_seconds;
      answer.announced_length = 4096;
      break;
    case UploadFault::flood:
      answer.trickle_seconds = fault_plan_.trickle_seconds;
      answer.announced_length = 100000000;
      break;
  }
  return answer;
}

void DeviceApi::log_upload(const ServiceRequest& request, UploadFault fault, bool after, int status,
                           bool stored) {
  // Indexed by the numeric value of the fault, so the names must stay in the order of the
  // enumeration.
  static const char* const NAMES[] = {"none", "drop", "stall", "trickle", "flood"};
  // The steady clock's own count, so that a campaign on the same machine can
  // set it beside its own monotonic readings.
  const double at =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::vector<std::string> segments = split_path(request.path);
  const std::optional<std::string> showdown =
      segments.size() > 6 ? percent_decode(segments[6]) : std::nullopt;
  const Json line = Json::object(
      {{"at", at},
       {"showdownId", showdown ? Json(*showdown) : Json()},
       {"revision", request.header("X-DuskLedger-Revision")},
       {"archiveSha256", request.header("X-DuskLedger-Archive-Sha256")},
       {"fault", NAMES[static_cast<int>(fault)]},
       {"faultWhen", fault == UploadFault::none ? Json() : Json(after ? "after" : "before")},
       {"status", static_cast<long long>(status)},
       {"stored", stored}});
  // The line is built before the lock is taken, so lines from parallel uploads may be slightly out
  // of time order, but each is written whole.
  std::lock_guard lock(mutex_);
  if (!upload_log_) return;
  // Opened in append mode for each entry, so earlier lines are kept and no stream stays open
  // between uploads.
  std::ofstream out(*upload_log_, std::ios::binary | std::ios::app);
  out << canonical_json(line) << "\n";
}

ServiceAnswer DeviceApi::register_device(const ServiceRequest& request) {
  Json body;
  try {
    body = parse_json(request.body);
  } catch (const std::exception&) {
    return error_answer(400, "Registration body is not JSON");
  }
  // Points into the parsed body, which has to stay alive until the version is copied into the
  // record.
  const Json* version = body.is_object() ? body.find("recorderVersion") : nullptr;
  if (version == nullptr || !version->is_string() || version->as_string().empty()) {
    return error_answer(400, "recorderVersion is required");
  }
  DeviceRecord record;
  record.device_id = "device-" + random_hex(12);
  const std::string code = random_hex(4);
  // Splits 8 digits into two groups, so "a1b2c3d4" becomes "DL-a1b2-c3d4".
  record.binding_code = "DL-" + code.substr(0, 4) + "-" + code.substr(4);
  record.recorder_version = version->as_string();
  {
    // One lock covers taking the prepared token and adding the device, so two registrations cannot
    // both receive that token.
    std::lock_guard lock(mutex_);
    if (next_token_) {
      record.upload_token = *next_token_;
      next_token_.reset();
    } else {
      record.upload_token = "dlut_" + random_hex(24);
    }
    devices_[record.device_id] = record;
  }
  return json_answer(201, Json::object({{"deviceId", record.device_id},
                                        {"bindingCode", record.binding_code},
                                        {"uploadToken", record.upload_token},
                                        {"registeredAt", utc_now()},
                                        {"libraryName", "Private library"}}));
}

// Gives a copy of the record only if the device exists, is not revoked and the header carries its
// exact token. The three failures look the same to callers, which answer 401. It takes the lock,
// so no caller may hold it.
std::optional<DeviceRecord> DeviceApi::authorized(const ServiceRequest& request,
                                                  const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(device_id);
  if (found == devices_.end() || found->second.revoked) return std::nullopt;
  if (request.header("Authorization") != "Bearer " + found->second.upload_token)
    return std::nullopt;
  return found->second;
}

ServiceAnswer DeviceApi::handoff(const ServiceRequest& request, const std::string& device_id) {
  if (!authorized(request, device_id)) return error_answer(401, "Unauthorized");
  // The body is compared as text, so even "{ }" is refused.
  if (request.header("Content-Type") != "application/json" || request.body != "{}") {
    return error_answer(400, "Handoff body must be an empty JSON object");
  }
  return json_answer(200, Json::object({{"connectUrl", service_.url("/connect/" + random_hex(16))},
                                        {"expiresInSeconds", 120}}));
}

// State is checked before the token: an unknown device gives 404 and a revoked one 410, whatever
// the request carries. The inner block releases the lock because authorized takes it again.
ServiceAnswer DeviceApi::revoke(const ServiceRequest& request, const std::string& device_id) {
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device_id);
    if (found == devices_.end()) return error_answer(404, "Unknown device");
    if (found->second.revoked) return error_answer(410, "Device already revoked");
  }
  if (!authorized(request, device_id)) return error_answer(401, "Unauthorized");
  std::lock_guard lock(mutex_);
  // The record is kept and only marked, which is what lets a repeated request be answered with
  // 410.
  devices_[device_id].revoked = true;
  return json_answer(200, Json::object({{"revoked", true}}));
}

// The checks run from the device to the content, and the first failure decides the status. A
// deleted Showdown is reported before the headers and body are examined, so even a malformed
// upload to it gets 410.
ServiceAnswer DeviceApi::upload(const ServiceRequest& request, const std::string& device_id,
                                const std::string& showdown_id) {
  if (!authorized(request, device_id)) return error_answer(401, "Unauthorized");
  {
    std::lock_guard lock(mutex_);
    if (deleted_showdowns_.contains(showdown_id)) {
      return json_answer(410, Json::object({{"tombstone", true}, {"showdownId", showdown_id}}));
    }
  }
  if (request.header("Content-Type") != "application/json") {
    return error_answer(415, "Archives are sent as application/json");
  }
  const std::string revision_text = request.header("X-DuskLedger-Revision");
  if (!is_decimal(revision_text))
    return error_answer(400, "X-DuskLedger-Revision must be a positive integer");
  // The digest covers the body exactly as received and is checked before parsing, so a change in
  // spacing alone counts as a mismatch.
  const std::string digest = sha256_bytes(request.body);
  if (request.header("X-DuskLedger-Archive-Sha256") != digest) {
    return error_answer(400, "X-DuskLedger-Archive-Sha256 does not match the body");
  }
  Json archive;
  try {
    archive = parse_json(request.body);
  } catch (const std::exception&) {
    return error_answer(400, "Archive is not JSON");
  }
  // The archive must name the same Showdown as the path. The name must also work as a folder,
  // which matters because it becomes part of the store's path.
  if (!archive.is_object() || archive.get("kind") != Json("duskledger-showdown-archive") ||
      archive.get("showdown").get("showdownId") != Json(showdown_id) ||
      !is_plain_name(showdown_id)) {
    return error_answer(400, "Body is not an archive of this Showdown");
  }
  StoredUpload stored{device_id, showdown_id, std::stoll(revision_text), digest, request.body};
  {
    // The search and the insertion share one lock, so two identical requests at once store a
    // single upload. If revision 3 is stored, the same bytes again give 200 and different bytes
    // give 409. Revisions need not arrive in order, so 2 may follow 5.
    std::lock_guard lock(mutex_);
    for (const StoredUpload& existing : uploads_) {
      if (existing.device_id != device_id || existing.showdown_id != showdown_id ||
          existing.revision != stored.revision) {
        continue;
      }
      if (existing.archive_sha256 != digest) {
        return error_answer(409, "Revision " + revision_text + " of " + showdown_id +
                                     " already holds another archive");
      }
      // The same revision again (an answer the client never saw): nothing new is stored.
      return json_answer(200,
                         Json::object({{"showdownId", showdown_id},
                                       {"revision", Json(static_cast<long long>(stored.revision))},
                                       {"stored", false}}));
    }
    uploads_.push_back(stored);
  }
  // Reached only for a new revision, after the lock is released, so writing the file does not hold
  // up other requests.
  write_to_store(stored);
  return json_answer(201, Json::object({{"showdownId", showdown_id},
                                        {"revision", Json(static_cast<long long>(stored.revision))},
                                        {"stored", true}}));
}

// Does nothing without a store folder; uploads then exist in memory only. Otherwise revision 3
// goes to revision-3.json under the device and the Showdown, and a file left there by an earlier
// run is overwritten.
void DeviceApi::write_to_store(const StoredUpload& upload) {
  if (!store_dir_) return;
  const std::filesystem::path folder = *store_dir_ / upload.device_id / upload.showdown_id;
  std::filesystem::create_directories(folder);
  // Binary mode keeps line endings as they were sent, so the file still matches the digest.
  std::ofstream out(folder / ("revision-" + std::to_string(upload.revision) + ".json"),
                    std::ios::binary | std::ios::trunc);
  out.write(upload.body.data(), static_cast<std::streamsize>(upload.body.size()));
}

}  // namespace dl::fake
