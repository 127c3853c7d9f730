// A small HTTPS client (libcurl on Linux, WinHTTP on Windows: platform/https.h), shared by the
// release check and the web service's device API.
//
// What callers rely on:
// - Only http and https addresses are accepted; server certificates and host
//   names are always verified. The trust store is the system's default, or
//   the file named by SSL_CERT_FILE (CA bundle) and/or the folder named by
//   SSL_CERT_DIR (hashed CA folder) when those are set and not empty.
// - Every HTTP status is an answer, not a failure: `send_request` returns 404
//   and 500 like 200. `raise_for_status` turns an error status into a failure
//   for callers that want that.
// - Transport failures are dl::Failure:
//     "TimeoutError"  no connection within the time-out, or no byte moved in
//                     either direction for the time-out while waiting on the
//                     answer; the message begins with "timed out".
//     "URLError"      everything else that kept an answer from arriving:
//                     malformed or unsupported address, name resolution,
//                     refused connection, TLS and certificate failures, a
//                     connection dropped mid-answer. The message is the
//                     transport's own description of the error.
//     "TimeoutError"  also when the whole exchange (connecting included) did
//                     not end within the request's deadline, however steadily
//                     bytes trickle in; the message begins with "timed out".
//     "URLError"      also an answer body larger than the request's cap (its
//                     Content-Length, or the bytes as they arrive); the message
//                     begins with "answer larger than"; and answer headers
//                     beyond platform::MAX_ANSWER_HEADER_BYTES in all: "answer
//                     headers larger than 102400 bytes".
//     "ValueError"    a time-out or deadline that is not a positive number of
//                     seconds.
// - Redirects are not followed unless the request asks for it; when followed,
//   only https targets are allowed, so an answer can never downgrade the
//   connection to plain http.
// - Thread-safe: every call uses its own connection and holds no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/defaults.h"
#include "common/json.h"

namespace dl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answers this system asks for are small JSON documents (a release
// manifest, the device API's answers): a few MiB is far more than any of them.
inline constexpr std::size_t DEFAULT_MAX_ANSWER_BYTES = std::size_t{4} << 20;

// Bounds of one exchange beyond the idle time-out: a server that keeps the
// connection alive with a byte now and then, or announces a huge answer, must
// not hold the caller for ever nor fill its memory.
struct Limits {
  // Seconds the whole exchange may take, connecting included.
  double deadline_seconds = DEFAULT_HTTP_DEADLINE;
  // Largest answer body accepted, in bytes.
  std::size_t max_answer_bytes = DEFAULT_MAX_ANSWER_BYTES;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header named here replaces the client's own
  // header of the same name (libcurl adds none but Host, Content-Length and,
  // only when a body is sent, Content-Type, which is cleared unless given).
  Headers headers;
  // Sent as the request body when present (also when empty).
  std::optional<std::string> body;
  // Seconds allowed for connecting and for every wait on the answer.
  double timeout_seconds = DEFAULT_HTTP_TIMEOUT;
  // Follow redirects to https addresses (at most 10).
  bool follow_redirects = false;
  // The deadline of the whole exchange and the cap on the answer's size.
  Limits limits;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, may be empty
  Headers headers;     // the final answer's headers, in order
  std::string body;    // the whole answer body, as bytes

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the whole answer.
Response send_request(const Request& request);

// Fails with "HTTPError" "HTTP Error <status>: <reason>" unless the status is
// 2xx. HTTPError descends from URLError.
void raise_for_status(const Response& response);

// The scheme of an address: the text before its first ":" when it begins with
// a letter and holds only letters, digits, "+", "-" and "."; lower-cased.
// Empty when the address has no such scheme.
std::string url_scheme(std::string_view url);

// The host of an address as the transport reads it (IPv6 literals in
// brackets), or nothing when it cannot be read.
std::optional<std::string> url_host(const std::string& url);

// Checks that bytes are valid UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF) and returns them unchanged; otherwise fails with
// "UnicodeDecodeError" naming the first bad byte and its position, e.g.
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte".
const std::string& require_utf8(const std::string& bytes);

// An answer body read as UTF-8 text and parsed as JSON: invalid UTF-8 fails
// with UnicodeDecodeError, anything else that is not JSON with
// JSONDecodeError (both ValueErrors). Unlike the general reader, no other
// encoding is guessed: UTF-16 or UTF-32 bytes fail on their zero bytes.
Json parse_json_body(const std::string& bytes);

}  // namespace dl::http
