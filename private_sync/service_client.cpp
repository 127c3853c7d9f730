/*
 * Carries JSON requests to the web service and turns its answers into a status and a JSON value.
 * Both request functions end in `exchange`, which checks the address, merges the headers, sends
 * the request and decides how the body is read. The device operations build their URL and headers,
 * call `_json_request` and judge the status themselves, because an HTTP error status comes back as
 * an ordinary answer. No state is shared between calls; what a call needs comes in through its
 * arguments, except the base address, which `api_base_url` reads from the environment.
 */
#include "private_sync/service_client.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::private_sync {
namespace {

constexpr const char* JSON_TYPE = "application/json";

// Header names are compared without regard to case, so a caller's "accept" replaces "Accept"
// instead of being sent beside it. The casts matter because tolower is undefined for negative char
// values.
bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A dotted IPv4 address of four decimal parts whose first part is 127.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  int first = -1;
  // The bound is inclusive so that a trailing dot produces one more, empty part and is refused: in
  // "127.0.0.1." the last round starts at 10, the size of the text. An empty host fails the same
  // way.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    // At most three digits reach stoi, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    start = end + 1;
  }
  return parts == 4 && first == 127;
}

// Names are matched whole, so "localhost.example" does not count as this computer. No name lookup
// takes place, and the IPv6 address is accepted only in brackets and in these two spellings.
bool is_loopback_host(const std::string& host) {
  const std::string name = lower(host);
  return name == "localhost" || name == "[::1]" || name == "[0:0:0:0:0:0:0:1]" ||
         is_ipv4_loopback(name);
}

http::Headers request_headers(const http::Headers& caller_headers, bool has_body) {
  http::Headers headers{{"Accept", JSON_TYPE}};
  // Replaces the value in place when the name is already there, otherwise appends. Content-Type is
  // put last, so with a body it overrides one from the caller.
  auto put = [&headers](const std::string& name, const std::string& value) {
    for (auto& [existing, existing_value] : headers) {
      if (same_header_name(existing, name)) {
        existing_value = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  for (const auto& [name, value] : caller_headers) put(name, value);
  if (has_body) put("Content-Type", JSON_TYPE);
  return headers;
}

JsonAnswer exchange(const std::string& url, const std::string& method,
                    std::optional<std::string> body, const http::Headers& headers, double timeout,
                    const http::Limits& limits) {
  // This must stay ahead of sending: the headers and the body can carry the upload token, and both
  // request functions rely on this one check.
  require_secure_address(url);
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = request_headers(headers, body.has_value());
  request.body = std::move(body);
  request.timeout_seconds = timeout;
  request.limits = limits;
  const http::Response response = http::send_request(request);

  JsonAnswer answer;
  answer.status = response.status;
  // An empty body is not valid JSON, so it is handled before parsing; otherwise a success without
  // content would fail.
  if (response.body.empty()) {
    answer.body = Json::object();
  } else if (response.status >= 200 && response.status < 300) {
    // An unreadable success answer is the request's failure.
    answer.body = http::parse_json_body(response.body);
  } else {
    try {
      answer.body = http::parse_json_body(response.body);
    } catch (const Failure&) {
      // An error page (HTML, plain text, broken bytes) says nothing more than its status.
      answer.body = Json::object();
    }
  }
  return answer;
}

// The device id is escaped so that it stays a single path segment: an id "a/b" becomes "a%2Fb" and
// cannot reach another path. The base address loses its trailing slashes first, which avoids a
// double slash.
std::string device_url(const Credentials& credential) {
  return without_trailing_slashes(credential.api_base_url()) + "/api/recorder/devices/" +
         percent_encode_segment(credential.device_id());
}

std::string status_message(const char* what, long status) {
  return std::string(what) + " (" + std::to_string(status) + ")";
}

}  // namespace

const Json* JsonAnswer::member(std::string_view name) const {
  return body.is_object() ? body.find(name) : nullptr;
}

std::optional<std::string> JsonAnswer::error() const {
  const Json* value = member("error");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::string api_base_url() {
  // A variable that is set but empty counts as not set.
  const std::optional<std::string> configured = platform::get_env(API_BASE_URL_VARIABLE);
  return without_trailing_slashes(configured && !configured->empty() ? *configured
                                                                     : DEFAULT_API_BASE_URL);
}

std::string percent_encode_segment(std::string_view segment) {
  // Every byte outside A-Z a-z 0-9 - . _ ~ is escaped, in upper-case hex.
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  text.reserve(segment.size());
  for (const char c : segment) {
    // Where char is signed, bytes from 0x80 up would be negative and the shift below would index
    // before the start of `hex`. As unsigned values the two bytes of "é", C3 A9, become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      text.push_back(c);
    } else {
      text.push_back('%');
      text.push_back(hex[byte >> 4]);
      text.push_back(hex[byte & 0xF]);
    }
  }
  return text;
}

void require_secure_address(const std::string& url) {
  const std::string scheme = http::url_scheme(url);
  if (scheme == "https") return;
  if (scheme == "http") {
    const std::optional<std::string> host = http::url_host(url);
    // An address whose host cannot be read is refused too. The message names only the host, not
    // the whole URL.
    if (host && is_loopback_host(*host)) return;
    throw Failure(
        kind::RuntimeError,
        "Refusing to talk to the web service over plain http at " +
            (host ? *host : std::string("an unreadable address")) +
            ": device credentials travel only over https (plain http only to this computer)");
  }
  throw Failure(kind::RuntimeError, "The web service's address must begin with https://");
}

JsonAnswer _json_request(const std::string& url, const std::string& method,
                         const std::optional<Json>& payload, const http::Headers& headers,
                         double timeout, const http::Limits& limits) {
  std::optional<std::string> body;
  // No payload and an empty object differ: `revoke_device` sends no body at all, while
  // `request_handoff` sends "{}" together with a Content-Type.
  if (payload) body = compact_json(*payload);
  return exchange(url, method, std::move(body), headers, timeout, limits);
}

JsonAnswer _json_request_text(const std::string& url, const std::string& method,
                              const std::string& json_body, const http::Headers& headers,
                              double timeout, const http::Limits& limits) {
  return exchange(url, method, json_body, headers, timeout, limits);
}

std::pair<std::string, std::string> authorization_header(const Credentials& credential) {
  return {"Authorization", "Bearer " + credential.upload_token};
}

std::string redact_secret(std::string text, const std::string& secret) {
  // An empty secret is found at every position, so the loop below would insert marks without end.
  if (secret.empty()) return text;
  static constexpr std::string_view MARK = "[redacted]";
  // The search goes on behind the inserted mark, so a secret that is itself part of the mark, such
  // as "redacted", cannot loop for ever. With the secret "abc", "tok=abc;abc" is replaced at 4,
  // the search resumes at 14 and finds the second one at 15.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + MARK.size())) {
    text.replace(at, secret.size(), MARK);
  }
  return text;
}

Json register_device(const std::string& api_base_url, const std::string& recorder_version,
                     double timeout) {
  // Sent without an Authorization header, because there is no credential before the registration
  // succeeds.
  const JsonAnswer answer =
      _json_request(without_trailing_slashes(api_base_url) + "/api/recorder/devices", "POST",
                    Json::object({{"recorderVersion", recorder_version}}), {}, timeout);
  if (answer.status == 201) return answer.body;
  throw Failure(kind::RuntimeError, answer.error().value_or(status_message(
                                        "Device registration failed", answer.status)));
}

std::string request_handoff(const Credentials& credential, double timeout) {
  const JsonAnswer answer =
      _json_request(device_url(credential) + "/handoffs", "POST", Json::object(),
                    {authorization_header(credential)}, timeout);
  if (answer.status == 200) {
    // A 200 whose connectUrl is missing or not text falls through to the failure below, which then
    // reads "Browser connection failed (200)" unless the answer carries an error text.
    if (const Json* connect = answer.member("connectUrl"); connect && connect->is_string()) {
      return connect->as_string();
    }
  }
  throw Failure(kind::RuntimeError, redact_secret(answer.error().value_or(status_message(
                                                      "Browser connection failed", answer.status)),
                                                  credential.upload_token));
}

bool revoke_device(const Credentials& credential, double timeout) {
  const JsonAnswer answer = _json_request(device_url(credential), "DELETE", std::nullopt,
                                          {authorization_header(credential)}, timeout);
  // Counting 404 and 410 as success lets a revocation be repeated after its first answer was lost.
  // Transport failures are still thrown, so false means that the service answered with another
  // status.
  return answer.status == 200 || answer.status == 404 || answer.status == 410;
}

}  // namespace dl::private_sync
