// The HTTP(S) transport on Windows: WinHTTP. Certificates are verified by
// the system against the Windows certificate store (no security flag is ever
// relaxed); redirects are followed here, not by WinHTTP, so that only https
// targets are taken.
#include "platform/https.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/internal.h"
#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <winhttp.h>

namespace dl::platform {
namespace {

// Counts redirects followed, not requests: ten hops may lead to an eleventh request, and only a
// further redirect from that one fails.
constexpr int MAX_REDIRECTS = 10;

// Sole owner of one WinHTTP handle. Copying is deleted because two owners would close the same
// handle twice. WinHTTP reports failure with a null handle, so null means "nothing to close" as
// well as "the call failed".
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// WinHTTP's own text for its error codes (they live in winhttp.dll).
std::string winhttp_error_text(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`, hence the cast
  // and the LocalFree below. The module's message table is searched before the system's.
  // IGNORE_INSERTS is needed because no arguments are passed for placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text)
    message = internal::trim_header_text(windows::narrow(std::wstring_view(text, length)));
  if (text) LocalFree(text);
  // Codes without a usable message still give the caller something to report.
  if (message.empty()) message = "WinHTTP error " + std::to_string(code);
  return message;
}

// Tells fail() how to word a time-out; other errors read the same in both phases.
enum class Phase { connecting, answering };

using Clock = std::chrono::steady_clock;

// Ends the exchange once its deadline has passed, however steadily bytes
// trickle in; each wait is bounded by the time-out in between.
void check_deadline(Clock::time_point deadline, const HttpExchange& exchange) {
  if (Clock::now() >= deadline) {
    throw Failure(kind::TimeoutError,
                  "timed out: the exchange did not end within its deadline of " +
                      exchange.deadline_text + " seconds");
  }
}

[[noreturn]] void fail_too_large(const HttpExchange& exchange) {
  throw Failure(kind::URLError,
                "answer larger than " + std::to_string(exchange.max_answer_bytes) + " bytes");
}

[[noreturn]] void fail(DWORD code, Phase phase, const HttpExchange& exchange) {
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    throw Failure(kind::URLError, "answer headers larger than " +
                                      std::to_string(MAX_ANSWER_HEADER_BYTES) + " bytes");
  }
  if (code == ERROR_WINHTTP_TIMEOUT) {
    throw Failure(kind::TimeoutError,
                  "timed out after " + exchange.timeout_text +
                      (phase == Phase::connecting ? " seconds while connecting"
                                                  : " seconds waiting for the answer"));
  }
  throw Failure(kind::URLError,
                winhttp_error_text(code) + " (WinHTTP " + std::to_string(code) + ")");
}

// WinHTTP does not end every wait at its time-outs: under Wine a server that
// keeps its answer's headers back is waited out whatever the receive
// time-out says, and closing the request from another thread does not end
// the wait either. So the exchange runs on a thread of its own and the
// caller keeps both limits: once no call has come back for the time-out, or
// the deadline has passed, it fails with the time-out's failure, closes the
// request (which ends the wait where the system honours it) and leaves the
// thread to finish on its own, with everything it uses kept alive.
class Progress {
 public:
  Progress(const HttpExchange& exchange, Clock::time_point deadline)
      : exchange_(exchange),
        idle_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(exchange.timeout_seconds, 1e9)))),
        deadline_(deadline) {}

  // Runs one blocking call on `request` (the thread of the exchange).
  template <typename Call>
  BOOL call(std::atomic<HINTERNET>& request, Phase phase, Call&& blocking) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) throw Failure(kind::TimeoutError, "abandoned");
      request_ = &request;
      phase_ = phase;
      started_ = Clock::now();
    }
    changed_.notify_all();
    const BOOL result = blocking();
    {
      std::lock_guard lock(mutex_);
      request_ = nullptr;
      if (abandoned_) throw Failure(kind::TimeoutError, "abandoned");
    }
    return result;
  }
  // The system says the request went out: from now on the wait is for the
  // answer (WinHTTP may tell it from inside the call that sends it).
  void request_sent() {
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::answering;
      started_ = Clock::now();
    }
    changed_.notify_all();
  }
  // The request handle is about to be closed by its owner.
  void forget(std::atomic<HINTERNET>& request) {
    std::lock_guard lock(mutex_);
    if (request_ == &request) request_ = nullptr;
  }
  // The exchange's thread has its answer or its failure.
  void finish(std::optional<HttpAnswer> answer, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
      error_ = error;
      done_ = true;
    }
    changed_.notify_all();
  }
  // The caller: waits for the answer while both limits hold.
  HttpAnswer wait() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (done_) {
        if (error_) std::rethrow_exception(error_);
        return std::move(*answer_);
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point limit =
          request_ != nullptr ? std::min(started_ + idle_, deadline_) : deadline_;
      if (now < limit) {
        changed_.wait_until(lock, limit);
        continue;
      }
      abandoned_ = true;
      if (request_ != nullptr) {
        if (HINTERNET handle = request_->exchange(nullptr)) WinHttpCloseHandle(handle);
      }
      if (now >= deadline_) {
        throw Failure(kind::TimeoutError,
                      "timed out: the exchange did not end within its deadline of " +
                          exchange_.deadline_text + " seconds");
      }
      throw Failure(kind::TimeoutError,
                    "timed out after " + exchange_.timeout_text +
                        (phase_ == Phase::connecting ? " seconds while connecting"
                                                     : " seconds waiting for the answer"));
    }
  }

 private:
  const HttpExchange exchange_;  // a copy: the thread may outlive the caller's
  const Clock::duration idle_;
  const Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<HINTERNET>* request_ = nullptr;
  Phase phase_ = Phase::connecting;
  Clock::time_point started_;
  bool abandoned_ = false;
  bool done_ = false;
  std::optional<HttpAnswer> answer_;
  std::exception_ptr error_;
};

// The request handle, shared with the caller, which may close it first.
class RequestHandle {
 public:
  RequestHandle(HINTERNET handle, Progress& progress) : handle_(handle), progress_(progress) {}
  ~RequestHandle() {
    progress_.forget(handle_);
    if (HINTERNET handle = handle_.exchange(nullptr)) WinHttpCloseHandle(handle);
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  HINTERNET get() const { return handle_.load(); }
  std::atomic<HINTERNET>& shared() { return handle_; }
  explicit operator bool() const { return handle_.load() != nullptr; }

 private:
  std::atomic<HINTERNET> handle_;
  Progress& progress_;
};

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

// Splits an address into what WinHttpConnect and WinHttpOpenRequest need. The result is empty for
// an address WinHTTP can't parse, a scheme other than http or https, or a missing host. Without an
// explicit port, WinHTTP fills in the scheme's default, 80 or 443.
std::optional<Target> crack(const std::string& url) {
  const std::wstring wide_url = windows::wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 beside a null pointer asks for a pointer into `wide_url` instead of a copy. The
  // parts are therefore not null-terminated and must be copied by length while `wide_url` is
  // alive.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info starts at the question mark, so "/a" and "?b=1" join to "/a?b=1".
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  if (target.host.empty()) return std::nullopt;
  return target;
}

DWORD timeout_ms(double seconds) {
  // Rounding up keeps a tiny positive time-out from becoming 0, which WinHTTP takes as "wait
  // forever": 0.0004 seconds gives 1 ms, 1.5 seconds gives 1500.
  const double ms = std::ceil(seconds * 1000.0);
  // WinHttpSetTimeouts takes int, and converting an out-of-range double is undefined. 3,000,000
  // seconds would be 3,000,000,000 ms, so it is capped at 2,147,483,647.
  return ms >= static_cast<double>(std::numeric_limits<int>::max())
             ? static_cast<DWORD>(std::numeric_limits<int>::max())
             : static_cast<DWORD>(ms);
}

std::wstring header_lines(const HttpExchange& exchange) {
  std::wstring lines;
  for (const auto& [name, value] : exchange.headers) {
    lines += windows::wide(name) + L": " + windows::wide(value) + L"\r\n";
  }
  return lines;
}

// Reads a textual header item in two calls: the first is meant to fail and report the size needed,
// the second fills the buffer. An empty result means the item could not be had, which callers
// treat as absent.
std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // Sizes are in bytes, and only the first one counts the terminator. For "OK" the first call asks
  // for 6 bytes, or 3 characters; the second reports 4, so the text shrinks to 2.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The answer's status line and headers, as WinHTTP hands them over.
void read_head(HINTERNET request, HttpAnswer& answer) {
  DWORD status = 0;
  DWORD size = sizeof status;
  // FLAG_NUMBER makes WinHTTP write the status as a DWORD rather than as text. An answer without a
  // readable status is an error, whereas a missing reason or header block is tolerated below.
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    throw Failure(kind::URLError, winhttp_error_text(GetLastError()));
  }
  answer.status = static_cast<long>(status);
  answer.reason.clear();
  if (auto reason = query_text(request, WINHTTP_QUERY_STATUS_TEXT)) {
    answer.reason = internal::trim_header_text(windows::narrow(*reason));
  }
  answer.headers.clear();
  if (auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
    const std::string text = windows::narrow(*raw);
    std::size_t start = text.find("\r\n");  // after the status line
    // `start` rests on the line break before the next header. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"
    // it goes from 15 to 21, then to 23 past the empty closing line, where 23 + 2 is no longer
    // below the size of 25. If no further break is found, `start` becomes npos and the loop ends
    // too.
    while (start != std::string::npos && start + 2 < text.size()) {
      start += 2;
      const std::size_t end = text.find("\r\n", start);
      const std::string_view line(text.data() + start,
                                  (end == std::string::npos ? text.size() : end) - start);
      // Only the first colon separates, so a value such as "10:20" stays whole. Lines without a
      // colon are dropped, and repeated names are kept as separate entries in their order of
      // arrival.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        answer.headers.emplace_back(internal::trim_header_text(line.substr(0, colon)),
                                    internal::trim_header_text(line.substr(colon + 1)));
      }
      start = end;
    }
  }
}

// Header names are compared without regard to case; when a name is repeated, the first entry wins.
std::optional<std::string> header_value(const HttpAnswer& answer, std::string_view name) {
  const std::string wanted = internal::ascii_lower(name);
  for (const auto& [key, value] : answer.headers) {
    if (internal::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

void CALLBACK on_request_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT && context != 0) {
    reinterpret_cast<Progress*>(context)->request_sent();
  }
}

// One request and its answer on one address, no redirect followed.
HttpAnswer exchange_once(HINTERNET session, const Target& target, const HttpExchange& exchange,
                         Clock::time_point deadline, Progress& watchdog) {
  InternetHandle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection) fail(GetLastError(), Phase::connecting, exchange);
  const std::wstring method = windows::wide(exchange.method);
  RequestHandle request(
      WinHttpOpenRequest(connection.get(), method.c_str(), target.path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         target.secure ? WINHTTP_FLAG_SECURE : 0),
      watchdog);
  if (!request) fail(GetLastError(), Phase::connecting, exchange);
  // The system's word that the request went out moves the wait on to the answer.
  Progress* told = &watchdog;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &told, sizeof told);
  WinHttpSetStatusCallback(request.get(), on_request_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD header_bytes = static_cast<DWORD>(MAX_ANSWER_HEADER_BYTES);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_bytes,
                   sizeof header_bytes);

  const std::wstring headers = header_lines(exchange);
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    throw Failure(kind::URLError, winhttp_error_text(GetLastError()));
  }
  const std::string* body = exchange.body ? &*exchange.body : nullptr;
  if (body && body->size() > std::numeric_limits<DWORD>::max()) {
    throw Failure(kind::ValueError, "Request body too large");
  }
  const auto body_size = body ? static_cast<DWORD>(body->size()) : DWORD{0};
  HINTERNET handle = request.get();
  if (!watchdog.call(request.shared(), Phase::connecting, [&] {
        return WinHttpSendRequest(
            handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
            body && !body->empty() ? const_cast<char*>(body->data()) : nullptr, body_size,
            body_size, 0);
      })) {
    fail(GetLastError(), Phase::connecting, exchange);
  }
  if (!watchdog.call(request.shared(), Phase::answering,
                     [&] { return WinHttpReceiveResponse(handle, nullptr); })) {
    fail(GetLastError(), Phase::answering, exchange);
  }
  HttpAnswer answer;
  read_head(request.get(), answer);
  // An announced length beyond the cap fails before the body is read.
  if (const auto length = header_value(answer, "Content-Length")) {
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    if (end != length->c_str() && announced > exchange.max_answer_bytes) fail_too_large(exchange);
  }
  for (;;) {
    check_deadline(deadline, exchange);
    DWORD available = 0;
    if (!watchdog.call(request.shared(), Phase::answering,
                       [&] { return WinHttpQueryDataAvailable(handle, &available); })) {
      fail(GetLastError(), Phase::answering, exchange);
    }
    if (available == 0) break;
    if (available > exchange.max_answer_bytes - answer.body.size()) fail_too_large(exchange);
    const std::size_t at = answer.body.size();
    answer.body.resize(at + available);
    DWORD got = 0;
    if (!watchdog.call(request.shared(), Phase::answering, [&] {
          return WinHttpReadData(handle, answer.body.data() + at, available, &got);
        })) {
      fail(GetLastError(), Phase::answering, exchange);
    }
    answer.body.resize(at + got);
    if (got == 0) break;
  }
  return answer;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header points to, relative ones taken against the
// current address's scheme, host and port.
std::string redirect_target(const std::string& location, const Target& current) {
  if (location.find("://") != std::string::npos) return location;
  std::string base = (current.secure ? "https://" : "http://") + windows::narrow(current.host) +
                     ":" + std::to_string(current.port);
  if (location.starts_with("/")) return base + location;
  std::string path = windows::narrow(current.path);
  // The query goes first, so that a slash inside it is not taken for a folder. From "/a/b?x=/y",
  // the location "c" leads to "/a/c".
  path = path.substr(0, path.find_first_of("?#"));
  return base + path.substr(0, path.rfind('/') + 1) + location;
}

// The exchange itself, on the thread that `exchange_http` starts for it.
HttpAnswer exchange_blocking(const HttpExchange& exchange, Clock::time_point deadline,
                             Progress& progress) {
  InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw Failure(kind::URLError, winhttp_error_text(GetLastError()));
  // TLS 1.2 and 1.3 only: older systems (and Wine) default to older protocols.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // A system without TLS 1.3 in WinHTTP refuses the flag: TLS 1.2 alone.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  const auto wait = static_cast<int>(timeout_ms(exchange.timeout_seconds));
  // Name resolution and connecting; sending and every wait on the answer.
  WinHttpSetTimeouts(session.get(), wait, wait, wait, wait);

  HttpExchange current = exchange;
  for (int redirects = 0;; ++redirects) {
    check_deadline(deadline, exchange);
    const std::optional<Target> target = crack(current.url);
    if (!target) {
      throw Failure(kind::URLError,
                    "URL using bad/illegal format or unsupported protocol: " + current.url);
    }
    HttpAnswer answer = exchange_once(session.get(), *target, current, deadline, progress);
    const std::optional<std::string> location = header_value(answer, "Location");
    if (!exchange.follow_redirects || !is_redirect(answer.status) || !location) return answer;
    if (redirects == MAX_REDIRECTS) {
      throw Failure(kind::URLError,
                    "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
    }
    current.url = redirect_target(*location, *target);
    const std::optional<Target> next = crack(current.url);
    if (!next || !next->secure) {
      throw Failure(kind::URLError, "Protocol not allowed for a redirect: " + current.url);
    }
    // As browsers do: a 303, and a 301/302 after a POST, continue as GET.
    if (answer.status == 303 ||
        ((answer.status == 301 || answer.status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.reset();
    }
  }
}

}  // namespace

HttpAnswer exchange_http(const HttpExchange& exchange) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(exchange.deadline_seconds, 1e9)));
  auto progress = std::make_shared<Progress>(exchange, deadline);
  // The thread keeps its own copy of the exchange and the progress alive.
  std::thread([progress, copy = exchange, deadline]() {
    try {
      progress->finish(exchange_blocking(copy, deadline, *progress), nullptr);
    } catch (...) {
      progress->finish(std::nullopt, std::current_exception());
    }
  }).detach();
  return progress->wait();
}

// Uses the same parsing as the exchange, so the host returned is the one a request would contact.
// It is in lower case and without the port; the result is empty for addresses that exchange_http
// would refuse.
std::optional<std::string> url_host(const std::string& url) {
  const std::optional<Target> target = crack(url);
  if (!target) return std::nullopt;
  std::string host = windows::narrow(target->host);
  // WinHTTP hands an IPv6 literal over without its brackets.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return internal::ascii_lower(host);
}

}  // namespace dl::platform
