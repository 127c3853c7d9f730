// The web service's device API: the JSON request every exchange goes through,
// and the three device operations of the window (register, browser handoff,
// revoke). Uploads use the same request (outbox.h).
//
// What callers rely on:
// - Requests go to https addresses, with the server's certificate and host
//   name verified (http/http_client). Plain http is accepted only to this
//   computer (localhost, 127.0.0.0/8, ::1): the device API carries the upload
//   token, in the registration answer and in every later request, so any
//   other http address is refused with RuntimeError before a connection is made.
// - HTTP error statuses are answers, not failures. Transport failures pass
//   through as the HTTPS client raises them (URLError, TimeoutError), and a 2xx
//   answer that is not UTF-8 JSON fails with JSONDecodeError / UnicodeDecodeError.
// - The upload token is never part of a failure message, and libcurl's verbose
//   output stays off.
// - Thread-safe: no state is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/http_client.h"
#include "private_sync/credentials.h"

namespace dl::private_sync {

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 8.0;
inline constexpr const char* API_BASE_URL_VARIABLE = "DUSKLEDGER_API_BASE_URL";

// An answer of the service: the HTTP status and the body read as JSON. For a
// 2xx status the body is the answer's JSON value (an empty answer reads as {}),
// for other statuses it is {} unless the answer was JSON. The body may be a
// JSON value other than an object; read members through `member`.
struct JsonAnswer {
  long status = 0;
  Json body;

  // The member of an object body, or nullptr (also when the body is not an object).
  const Json* member(std::string_view name) const;
  // The `error` member when it is text.
  std::optional<std::string> error() const;
};

// The base address for new registrations: DUSKLEDGER_API_BASE_URL when it is
// set and not empty, else DEFAULT_API_BASE_URL; without trailing "/".
std::string api_base_url();

// Percent-encodes a path segment taken from data: every byte of its UTF-8 text
// except ASCII letters, digits and "-", ".", "_", "~" ("/" included).
std::string percent_encode_segment(std::string_view segment);

// Fails with RuntimeError unless `url` is https, or http to a loopback host.
void require_secure_address(const std::string& url);

// One exchange: "Accept: application/json", then `headers` (a header of the
// same name replaces Accept), then "Content-Type: application/json" only when
// a payload is sent. The payload is sent as compact JSON in its own member
// order; without one the request has no body. `timeout` bounds the connection
// and every wait on the answer; `limits` the whole exchange (60 s) and the
// answer's size (4 MiB): beyond either the request fails (TimeoutError,
// URLError) like a transport failure.
JsonAnswer _json_request(const std::string& url, const std::string& method,
                         const std::optional<Json>& payload, const http::Headers& headers = {},
                         double timeout = DEFAULT_TIMEOUT_SECONDS, const http::Limits& limits = {});
// The same with a body that already is JSON text, sent byte for byte (the
// outbox's canonical payloads, whose digest travels in a header).
JsonAnswer _json_request_text(const std::string& url, const std::string& method,
                              const std::string& json_body, const http::Headers& headers = {},
                              double timeout = DEFAULT_TIMEOUT_SECONDS,
                              const http::Limits& limits = {});

// POST <base>/api/recorder/devices with {"recorderVersion": ...}. Returns the
// answer of a 201; any other status fails with RuntimeError: the answer's
// `error`, else "Device registration failed (<status>)".
Json register_device(const std::string& api_base_url, const std::string& recorder_version,
                     double timeout = DEFAULT_TIMEOUT_SECONDS);
// POST <apiBaseUrl>/api/recorder/devices/<deviceId>/handoffs with {}; returns
// `connectUrl` of a 200. Otherwise RuntimeError: the answer's `error`, else
// "Browser connection failed (<status>)".
std::string request_handoff(const Credentials& credential,
                            double timeout = DEFAULT_TIMEOUT_SECONDS);
// DELETE <apiBaseUrl>/api/recorder/devices/<deviceId>; true for 200, 404 and
// 410 (revoked, or already gone), false for every other status.
bool revoke_device(const Credentials& credential, double timeout = DEFAULT_TIMEOUT_SECONDS);

// "Bearer <token>", the Authorization header of a device request.
std::pair<std::string, std::string> authorization_header(const Credentials& credential);

// `text` with every occurrence of `secret` replaced by "[redacted]": a service
// that echoes the token in an error must not get it stored or shown.
std::string redact_secret(std::string text, const std::string& secret);

}  // namespace dl::private_sync
