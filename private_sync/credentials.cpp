#include "private_sync/credentials.h"

#include <cerrno>
#include <system_error>

#include "common/time.h"
#include "failure/failure.h"
#include "http/http_client.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace dl::private_sync {
namespace {

constexpr const char* REGISTRATION_INCOMPLETE = "Device registration is incomplete";
constexpr const char* CREDENTIALS_INVALID = "Recorder private-sync credentials are invalid";
constexpr const char* CREDENTIALS_INCOMPLETE = "Recorder private-sync credentials are incomplete";

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The member's text when it is a non-empty string; nullptr otherwise.
const std::string* non_empty_text(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return nullptr;
  return &value->as_string();
}

// The returned reference points into `members`, so it is valid only while that object lives and
// the member is left unchanged.
const std::string& checked_member(const Json& members, std::string_view name) {
  const std::string* text = non_empty_text(members, name);
  // load_credentials checked every member this reads; a hand-made Credentials may not have.
  if (text == nullptr) throw Failure(kind::ValueError, CREDENTIALS_INCOMPLETE);
  return *text;
}

std::string entropy() { return std::string(DPAPI_ENTROPY); }

// Whether a credentials file is there to load: a missing file (or a missing
// folder on the way) means "not registered"; any other error of the look-up is
// a failure of its own.
bool is_credentials_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return false;
    throw platform::failure_for(error, path);
  }
  // The status follows symbolic links, so a link to a regular file counts. A directory at this
  // path yields false, which load_credentials reports as not registered rather than as an error.
  return std::filesystem::is_regular_file(status);
}

}  // namespace

const std::string& Credentials::device_id() const { return checked_member(members, "deviceId"); }
const std::string& Credentials::binding_code() const {
  return checked_member(members, "bindingCode");
}
const std::string& Credentials::api_base_url() const {
  return checked_member(members, "apiBaseUrl");
}

std::string base64_encode(std::string_view bytes) { return platform::base64_encode(bytes); }

std::string base64_decode_strict(std::string_view text) {
  // At most two trailing "=" count as padding; a third stays in the data and fails the alphabet
  // check below.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  for (char c : data) {
    if (!is_base64_letter(c)) throw Failure(kind::ValueError, "Non-base64 digit found");
  }
  // A lone leftover letter carries 6 bits, less than a byte, so no padding could complete it:
  // "QUJDR" has 5 data characters and fails here.
  if (data.size() % 4 == 1) {
    throw Failure(kind::ValueError, "Invalid base64-encoded string: number of data characters (" +
                                        std::to_string(data.size()) +
                                        ") cannot be 1 more than a multiple of 4");
  }
  // With a total that is a multiple of 4, the padding also fits the data: "QUI=" has 3 letters and
  // one "=" and passes, while "QUI" and "QUJD=" fail. Empty text passes every check.
  if (text.size() % 4 != 0) throw Failure(kind::ValueError, "Incorrect padding");
  return platform::base64_decode(text);
}

// Removes the whole run, so "a/b//" becomes "a/b" and text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string protect_secret(const std::string& text) {
  return base64_encode(platform::protect_data(text, entropy(), DPAPI_DESCRIPTION));
}

std::string unprotect_secret(const std::string& text) {
  std::string plain = platform::unprotect_data(base64_decode_strict(text), entropy());
  http::require_utf8(plain);
  return plain;
}

Json save_credentials(const std::filesystem::path& path, const Json& registration,
                      const std::string& api_base_url) {
  // All three members are checked before anything is protected or written, so an incomplete answer
  // leaves the file as it was.
  const std::string* device_id = non_empty_text(registration, "deviceId");
  const std::string* binding_code = non_empty_text(registration, "bindingCode");
  const std::string* upload_token = non_empty_text(registration, "uploadToken");
  if (device_id == nullptr || binding_code == nullptr || upload_token == nullptr) {
    throw Failure(kind::ValueError, REGISTRATION_INCOMPLETE);
  }
  Json credential = Json::object({{"schemaVersion", CREDENTIAL_SCHEMA_VERSION},
                                  {"deviceId", *device_id},
                                  {"bindingCode", *binding_code},
                                  {"protectedUploadToken", protect_secret(*upload_token)},
                                  {"apiBaseUrl", without_trailing_slashes(api_base_url)},
                                  {"createdAt", utc_now()}});
  platform::write_file_durably(path, indented_json(credential) + "\n", {.owner_only = true});
  return credential;
}

std::optional<Credentials> load_credentials(const std::filesystem::path& path) {
  if (!is_credentials_file(path)) return std::nullopt;
  Json members = http::parse_json_body(read_file_bytes(path, SETTINGS_FILE_LIMIT));
  if (!members.is_object() || !(members.get("schemaVersion") == Json(CREDENTIAL_SCHEMA_VERSION)) ||
      members.get("schemaVersion").is_bool()) {
    throw Failure(kind::ValueError, CREDENTIALS_INVALID);
  }
  for (const char* name : {"deviceId", "bindingCode", "protectedUploadToken", "apiBaseUrl"}) {
    if (non_empty_text(members, name) == nullptr)
      throw Failure(kind::ValueError, CREDENTIALS_INCOMPLETE);
  }
  Credentials credential;
  credential.upload_token = unprotect_secret(members.get("protectedUploadToken").as_string());
  credential.members = std::move(members);
  return credential;
}

}  // namespace dl::private_sync
