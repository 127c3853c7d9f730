// The device credential: what the web service handed back when this
// installation registered, kept in <data dir>/private-sync-credentials.json
// with the upload token protected for the current user (Windows data
// protection there; authenticated encryption under a per-user key file
// elsewhere, see platform::protect_data). The plain upload token lives only in
// memory: in the Credentials that load_credentials returns and in the requests
// that carry it. It is never written to a file, a log or command output.
//
// Failures are dl::Failure:
//   ValueError  "Device registration is incomplete" (save),
//               "Recorder private-sync credentials are invalid" / "... incomplete" (load),
//               strict base64 and UTF-8 failures of the protected token (load),
//               JSONDecodeError / UnicodeDecodeError for a file that is not UTF-8 JSON;
//   OSError kinds for files and folders that cannot be read or written, and for
//               protected bytes that cannot be unprotected (damaged, protected by
//               another user or with another entropy; platform::unprotect_data).
// Nothing is retried. A failed save leaves an earlier file untouched; a failed
// load changes nothing. Thread-safe: no state is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "journal/data_layout.h"
#include "private_sync/private_sync_settings.h"

namespace dl::private_sync {

inline constexpr int CREDENTIAL_SCHEMA_VERSION = 1;
// The description Windows stores with the protected bytes.
inline constexpr const char* DPAPI_DESCRIPTION = "DuskLedger Recorder upload token";
// The optional entropy of protect and unprotect, a setting of the build
// (CMake cache variable DL_DPAPI_ENTROPY); files protected with one value
// cannot be loaded with another.
inline constexpr std::string_view DPAPI_ENTROPY = DL_PRIVATE_SYNC_DPAPI_ENTROPY;
// The web service's base address when a caller names none, a setting of the
// build (CMake cache variable DL_DEFAULT_API_BASE_URL); always https.
inline constexpr const char* DEFAULT_API_BASE_URL = DL_PRIVATE_SYNC_DEFAULT_API_BASE_URL;

// A loaded credential: every member of the file as read (members this system
// does not know included), and the plain upload token beside them rather than
// among them, so that printing or storing the members can never reveal it.
struct Credentials {
  Json members;
  std::string upload_token;

  // The members that load_credentials has checked to be non-empty text.
  const std::string& device_id() const;
  const std::string& binding_code() const;
  const std::string& api_base_url() const;
};

// The UTF-8 bytes of `text`, protected for the current user, as base64 text
// (standard alphabet, padded, no line breaks).
std::string protect_secret(const std::string& text);
// Strict base64 (only the alphabet, correct padding; a line break fails) decoded,
// unprotected and checked to be UTF-8.
std::string unprotect_secret(const std::string& text);

// Writes the credentials file from the service's registration answer (members
// deviceId, bindingCode, uploadToken; others are not kept) and returns the
// credential as written (without the plain token). The file is replaced
// atomically and durably, readable by its owner alone.
Json save_credentials(const std::filesystem::path& path, const Json& registration,
                      const std::string& api_base_url = DEFAULT_API_BASE_URL);
// The loaded credential, or nothing when `path` is not an existing regular file.
std::optional<Credentials> load_credentials(const std::filesystem::path& path);

// Base64 of the standard alphabet with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Decodes base64 strictly; fails with ValueError on any character outside the
// alphabet (line breaks and blanks included) and on wrong padding.
std::string base64_decode_strict(std::string_view text);

// `url` without any trailing "/".
std::string without_trailing_slashes(std::string_view url);

}  // namespace dl::private_sync
