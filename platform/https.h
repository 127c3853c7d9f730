// The system's HTTP(S) transport under the http/ client: libcurl on Linux,
// WinHTTP on Windows. http/http_client.h states the contract callers rely on;
// this layer only moves one exchange and reports its failures:
//   "TimeoutError"  no connection within the time-out ("... while
//                   connecting"), or no byte moved for the time-out while
//                   waiting on the answer ("... waiting for the answer");
//   "URLError"      every other failure that kept an answer from arriving,
//                   with the system's own description.
// Server certificates and host names are always verified, against the
// system's trust store (Windows: the certificate store; Linux: OpenSSL's
// default, or SSL_CERT_FILE / SSL_CERT_DIR when set). No switch turns that off.
// Thread-safe: every call uses its own connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure/failure.h"

namespace dl::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
  std::string method;  // checked by the caller: not empty, no line breaks
  std::string url;
  HttpHeaders headers;  // checked by the caller; sent in order, replacing the system's own
  std::optional<std::string> body;
  double timeout_seconds = 8.0;  // positive, checked by the caller
  std::string timeout_text;      // the time-out as the failures' messages write it
  // Follow redirects (at most 10), to https targets only.
  bool follow_redirects = false;
  // The whole exchange ends within this many seconds, connecting included:
  // "TimeoutError" "timed out: the exchange did not end within its deadline
  // of <deadline_text> seconds".
  double deadline_seconds = 60.0;  // positive, checked by the caller
  std::string deadline_text;
  // An answer body beyond this many bytes (announced or arriving) ends the
  // exchange: "URLError" "answer larger than <n> bytes".
  std::size_t max_answer_bytes = std::size_t{4} << 20;
};

// The answer's header lines (status line included, of the final answer) may
// hold at most this many bytes; beyond it the exchange ends with "URLError"
// "answer headers larger than 102400 bytes" (never an "Out of memory").
inline constexpr std::size_t MAX_ANSWER_HEADER_BYTES = 100 * 1024;

struct HttpAnswer {
  long status = 0;
  std::string reason;
  HttpHeaders headers;  // the final answer's
  std::string body;
};

HttpAnswer exchange_http(const HttpExchange& exchange);

// The host of an address as the transport reads it (IPv6 literals in
// brackets), or nothing when it cannot be read.
std::optional<std::string> url_host(const std::string& url);

}  // namespace dl::platform
