#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/json.h"
#include "common/utf8.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::http {
namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
  // curl_global_init is not thread-safe; the window and the workers may send
  // their first request from any thread.
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw Failure(kind::URLError,
                    std::string("HTTPS client could not start: ") + curl_easy_strerror(code));
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  Response response;
  bool connected = false;  // TCP and TLS done; the connect time-out governs until then
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
  std::chrono::duration<double> idle_limit{0};
  bool idle_timed_out = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->response.body.append(data, size * count);
  transfer->last_activity = Clock::now();
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer (after a redirect or a 100
    // Continue): only the final answer's headers are kept.
    transfer->response.headers.clear();
    transfer->response.reason.clear();
    std::size_t code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      std::size_t reason_start = line.find(' ', code_start + 1);
      if (reason_start != std::string_view::npos) {
        transfer->response.reason = trim(line.substr(reason_start + 1));
      }
    }
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(trim(line.substr(0, colon)),
                                            trim(line.substr(colon + 1)));
  }
  return size * count;
}

// libcurl has a time-out for connecting but none for "each wait on the
// answer"; a total time-out would cut off a slow but moving transfer. So
// the transfer is aborted when no byte moved for the time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->connected) return 0;
  auto now = Clock::now();
  if (ulnow != transfer->uploaded) {
    transfer->uploaded = ulnow;
    transfer->last_activity = now;
  }
  if (now - transfer->last_activity > transfer->idle_limit) {
    transfer->idle_timed_out = true;
    return 1;
  }
  return 0;
}

// Called once the connection (TLS included) stands, before the request goes
// out: from here on the time-out counts waits on the answer.
int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void check_header_text(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    throw Failure(kind::ValueError, "Invalid header text: line breaks are not allowed");
  }
}

HeaderList build_headers(const Request& request) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw Failure(kind::MemoryError, "out of memory building request headers");
    }
    list = grown;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    check_header_text(name);
    check_header_text(value);
    if (name.empty() || name.find(':') != std::string::npos) {
      curl_slist_free_all(list);
      throw Failure(kind::ValueError, "Invalid header name: " + name);
    }
    if (lower(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body && !has_content_type) {
    // libcurl would label a body as a form; a body is only what the caller says it is.
    append("Content-Type:");
  }
  // Never wait for "100 Continue" before sending a body.
  append("Expect:");
  return HeaderList(list);
}

void set_option_checked(CURLcode code) {
  if (code != CURLE_OK) throw Failure(kind::URLError, curl_easy_strerror(code));
}

void configure_trust(CURL* handle) {
  auto ca_file = platform::get_env("SSL_CERT_FILE");
  if (ca_file && !ca_file->empty()) {
    set_option_checked(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str()));
  }
  auto ca_dir = platform::get_env("SSL_CERT_DIR");
  if (ca_dir && !ca_dir->empty()) {
    set_option_checked(curl_easy_setopt(handle, CURLOPT_CAPATH, ca_dir->c_str()));
  }
  set_option_checked(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set_option_checked(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
}

std::string timeout_text(double seconds) { return format_float(seconds); }

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

Response send_request(const Request& request) {
  if (!std::isfinite(request.timeout_seconds) || request.timeout_seconds <= 0) {
    // libcurl reads 0 as "wait forever"; a caller's zero must not mean that.
    throw Failure(kind::ValueError, "Timeout must be a positive number of seconds");
  }
  if (request.method.empty()) throw Failure(kind::ValueError, "HTTP method is empty");
  check_header_text(request.method);
  init_curl_once();

  EasyHandle handle(curl_easy_init());
  if (!handle) throw Failure(kind::URLError, "HTTPS client could not create a connection handle");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.idle_limit = std::chrono::duration<double>(request.timeout_seconds);
  char error_text[CURL_ERROR_SIZE] = {0};
  HeaderList headers = build_headers(request);
  auto timeout_ms = static_cast<long>(std::ceil(request.timeout_seconds * 1000.0));

  set_option_checked(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set_option_checked(
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L));
  // Signals are not safe in a multi-threaded window process.
  set_option_checked(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected));
  set_option_checked(curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer));
  configure_trust(curl);

  if (request.method == "HEAD") {
    set_option_checked(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
  } else if (request.method != "GET" || request.body) {
    set_option_checked(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.body) {
    set_option_checked(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(request.body->size())));
    set_option_checked(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data()));
  }

  transfer.last_activity = Clock::now();
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idle_timed_out) {
    throw Failure(kind::TimeoutError, "timed out after " + timeout_text(request.timeout_seconds) +
                                          " seconds waiting for the answer");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Only the connect time-out is set, so this is the connection phase
    // (name resolution, TCP and the TLS handshake).
    throw Failure(kind::TimeoutError, "timed out after " + timeout_text(request.timeout_seconds) +
                                          " seconds while connecting");
  }
  if (code != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? trim(error_text) : curl_easy_strerror(code);
    throw Failure(kind::URLError, message);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

void raise_for_status(const Response& response) {
  if (response.status >= 200 && response.status < 300) return;
  std::string message = "HTTP Error " + std::to_string(response.status) + ":";
  if (!response.reason.empty()) message += " " + response.reason;
  throw Failure(kind::HTTPError, message);
}

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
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

const std::string& require_utf8(const std::string& bytes) {
  if (const auto error = find_utf8_error(bytes)) {
    char byte_text[8];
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
