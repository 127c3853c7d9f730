/*
 * Checks a request completely before any network work, hands a copy of it to the platform
 * transport and moves the transport's answer into a Response. An error status passes through as
 * data; raise_for_status is the separate step that turns it into a Failure. Answer bodies take
 * their own path: parse_json_body checks the UTF-8, refuses zero bytes and only then parses.
 * Nothing here keeps state between calls.
 */
#include "http/http_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/json.h"
#include "common/utf8.h"
#include "failure/failure.h"
#include "platform/https.h"
#include "platform/platform.h"

namespace dl::http {
namespace {

// Folds ASCII letters alone, whatever the locale, so header names and schemes compare the same
// everywhere; bytes from 0x80 up pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// A line break inside a method or header would end its line early and begin another one in the
// request; a zero byte would cut the text short in C string interfaces.
void check_header_text(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    throw Failure(kind::ValueError, "Invalid header text: line breaks are not allowed");
  }
}

std::string timeout_text(double seconds) { return format_float(seconds); }

// Infinity would pass the comparison alone, so finiteness is tested too; NaN fails both.
bool is_positive_seconds(double seconds) { return std::isfinite(seconds) && seconds > 0; }

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

Response send_request(const Request& request) {
  if (!is_positive_seconds(request.timeout_seconds)) {
    // The transports read 0 as "wait forever"; a caller's zero must not mean that.
    throw Failure(kind::ValueError, "Timeout must be a positive number of seconds");
  }
  if (!is_positive_seconds(request.limits.deadline_seconds)) {
    throw Failure(kind::ValueError, "Deadline must be a positive number of seconds");
  }
  if (request.method.empty()) throw Failure(kind::ValueError, "HTTP method is empty");
  check_header_text(request.method);
  for (const auto& [name, value] : request.headers) {
    check_header_text(name);
    check_header_text(value);
    // A colon ends the name on the wire: "A:B" would arrive as header "A" with a value beginning
    // with "B".
    if (name.empty() || name.find(':') != std::string::npos) {
      throw Failure(kind::ValueError, "Invalid header name: " + name);
    }
  }
  platform::HttpExchange exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.headers = request.headers;
  exchange.body = request.body;
  exchange.timeout_seconds = request.timeout_seconds;
  exchange.timeout_text = timeout_text(request.timeout_seconds);
  exchange.follow_redirects = request.follow_redirects;
  exchange.deadline_seconds = request.limits.deadline_seconds;
  exchange.deadline_text = timeout_text(request.limits.deadline_seconds);
  exchange.max_answer_bytes = request.limits.max_answer_bytes;
  platform::HttpAnswer answer = platform::exchange_http(exchange);
  Response response;
  response.status = answer.status;
  response.reason = std::move(answer.reason);
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
  return response;
}

std::optional<std::string> url_host(const std::string& url) { return platform::url_host(url); }

void raise_for_status(const Response& response) {
  // A redirect that was not followed, such as 302, fails here too. Status 404 with an empty reason
  // gives "HTTP Error 404:" without a trailing space.
  if (response.status >= 200 && response.status < 300) return;
  std::string message = "HTTP Error " + std::to_string(response.status) + ":";
  if (!response.reason.empty()) message += " " + response.reason;
  throw Failure(kind::HTTPError, message);
}

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  // A colon at position 0 leaves an empty scheme, on which front() below would be undefined.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(scheme.front())) return {};
  for (char c : scheme) {
    bool allowed = is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return {};
  }
  return lower(scheme);
}

// The result refers to the argument itself, so it must not be kept beyond the life of the string
// passed in.
const std::string& require_utf8(const std::string& bytes) {
  if (const auto error = find_utf8_error(bytes)) {
    char byte_text[8];
    // The cast keeps a byte of 0x80 or more from being sign-extended, so the text is two digits,
    // as in 0xff, and fits the buffer.
    std::snprintf(byte_text, sizeof byte_text, "0x%02x",
                  static_cast<unsigned char>(bytes[error->position]));
    throw Failure(kind::UnicodeDecodeError,
                  std::string("'utf-8' codec can't decode byte ") + byte_text + " in position " +
                      std::to_string(error->position) + ": " + error->reason);
  }
  return bytes;
}

Json parse_json_body(const std::string& bytes) {
  require_utf8(bytes);
  // JSON text never holds a raw zero byte (control characters in strings are
  // escaped); the general reader would take one as a sign of UTF-16 or UTF-32.
  std::size_t zero = bytes.find('\0');
  if (zero != std::string::npos) {
    throw Failure(kind::JSONDecodeError,
                  "Invalid control character (char " + std::to_string(zero) + ")");
  }
  return parse_json(bytes);
}

}  // namespace dl::http
