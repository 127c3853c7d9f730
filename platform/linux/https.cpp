// The HTTP(S) transport on Linux: libcurl (with OpenSSL).
#include "platform/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {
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

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  HttpAnswer response;
  bool connected = false;  // TCP and TLS done; the connect time-out governs until then
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
  std::chrono::duration<double> idle_limit{0};
  bool idle_timed_out = false;
  Clock::time_point deadline = Clock::time_point::max();
  bool deadline_passed = false;
  std::size_t max_answer_bytes = 0;
  bool answer_too_large = false;
  std::size_t header_bytes = 0;  // of the answer being read
  bool body_started = false;
  bool headers_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body_started = true;
  if (size * count > transfer->max_answer_bytes - transfer->response.body.size()) {
    // A chunked answer, or one whose length was not announced: stop reading
    // before the cap is passed (a short count makes libcurl abort).
    transfer->answer_too_large = true;
    return 0;
  }
  transfer->response.body.append(data, size * count);
  transfer->last_activity = Clock::now();
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer->header_bytes = 0;
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > MAX_ANSWER_HEADER_BYTES) {
    // Many header lines, each short enough for libcurl: not kept without end.
    transfer->headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer (after a redirect or a 100
    // Continue): only the final answer's headers are kept.
    transfer->response.headers.clear();
    transfer->response.reason.clear();
    std::size_t code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      std::size_t reason_start = line.find(' ', code_start + 1);
      if (reason_start != std::string_view::npos) {
        transfer->response.reason = internal::trim_header_text(line.substr(reason_start + 1));
      }
    }
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(internal::trim_header_text(line.substr(0, colon)),
                                            internal::trim_header_text(line.substr(colon + 1)));
  }
  return size * count;
}

// libcurl has a time-out for connecting but none for "each wait on the
// answer"; a total time-out would cut off a slow but moving transfer. So
// the transfer is aborted when no byte moved for the time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (now >= transfer->deadline) {
    transfer->deadline_passed = true;
    return 1;
  }
  if (!transfer->connected) return 0;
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

// libcurl takes milliseconds as a long; a deadline of years is as good as none.
long milliseconds_of(double seconds) {
  constexpr double LARGEST = 1e12;
  return static_cast<long>(std::ceil(std::min(seconds, LARGEST) * 1000.0));
}

HeaderList build_headers(const HttpExchange& request) {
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
    if (internal::ascii_lower(name) == "content-type") has_content_type = true;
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
  auto ca_file = get_env("SSL_CERT_FILE");
  if (ca_file && !ca_file->empty()) {
    set_option_checked(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str()));
  }
  auto ca_dir = get_env("SSL_CERT_DIR");
  if (ca_dir && !ca_dir->empty()) {
    set_option_checked(curl_easy_setopt(handle, CURLOPT_CAPATH, ca_dir->c_str()));
  }
  set_option_checked(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set_option_checked(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
}

}  // namespace

HttpAnswer exchange_http(const HttpExchange& request) {
  init_curl_once();

  EasyHandle handle(curl_easy_init());
  if (!handle) throw Failure(kind::URLError, "HTTPS client could not create a connection handle");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.idle_limit = std::chrono::duration<double>(request.timeout_seconds);
  transfer.max_answer_bytes = request.max_answer_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  HeaderList headers = build_headers(request);
  const long timeout_ms = milliseconds_of(request.timeout_seconds);
  const long deadline_ms = milliseconds_of(request.deadline_seconds);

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
  // The progress callback ends the exchange at the deadline; libcurl's own
  // total time-out is the backstop should the callback not come in time.
  set_option_checked(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadline_ms));
  // An announced Content-Length beyond the cap fails before the body is read.
  set_option_checked(
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::size_t>(
                           request.max_answer_bytes,
                           static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())))));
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

  const Clock::time_point started = Clock::now();
  transfer.last_activity = started;
  transfer.deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(deadline_ms));
  CURLcode code = curl_easy_perform(curl);
  // One header line beyond libcurl's own bound is refused by libcurl as "out
  // of memory" before any callback sees it: before the body, that is what it means.
  if (transfer.headers_too_large ||
      (code == CURLE_OUT_OF_MEMORY && !transfer.body_started && transfer.connected)) {
    throw Failure(kind::URLError, "answer headers larger than " +
                                      std::to_string(MAX_ANSWER_HEADER_BYTES) + " bytes");
  }
  if (transfer.answer_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw Failure(kind::URLError,
                  "answer larger than " + std::to_string(request.max_answer_bytes) + " bytes");
  }
  // libcurl's own total time-out may fire a moment before our clock says so.
  // Once connected only the deadline can end the exchange that way; before,
  // whichever of the two limits is shorter.
  const bool deadline_ended =
      code == CURLE_OPERATION_TIMEDOUT && (transfer.connected || deadline_ms <= timeout_ms);
  if (transfer.deadline_passed || deadline_ended) {
    throw Failure(kind::TimeoutError,
                  "timed out: the exchange did not end within its deadline of " +
                      request.deadline_text + " seconds");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idle_timed_out) {
    throw Failure(kind::TimeoutError,
                  "timed out after " + request.timeout_text + " seconds waiting for the answer");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Before the deadline only the connect time-out can end the exchange this
    // way: the connection phase (name resolution, TCP and the TLS handshake).
    throw Failure(kind::TimeoutError,
                  "timed out after " + request.timeout_text + " seconds while connecting");
  }
  if (code != CURLE_OK) {
    std::string message =
        error_text[0] != '\0' ? internal::trim_header_text(error_text) : curl_easy_strerror(code);
    throw Failure(kind::URLError, message);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string text(host);
  curl_free(host);
  return text;
}

}  // namespace dl::platform
