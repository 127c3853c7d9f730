/*
 * Runs an HTTPS server on loopback in a background thread and turns each request into a
 * ServiceRequest, which a handler answers with a ServiceAnswer. The server's catch-all handler
 * calls dispatch(), which logs the request and picks the handler, then waits out the answer's
 * delay and sends a normal, trickled or dropped body. mutex_ guards the routes, the fallback, the
 * request log and the stopping flag, but is not held while a handler runs. Pauses sleep on a
 * condition variable, so stop() can wake them before it joins the thread.
 */
#include "tools/fake_service/fake_service.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace dl::fake {
namespace {

// The size check comes first because std::equal gets no end for b. The casts keep bytes above 127
// from reaching std::tolower as negative values, which is undefined.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ServiceRequest to_service_request(const httplib::Request& request) {
  ServiceRequest out;
  out.method = request.method;
  // The raw target keeps percent-encoding, so callers can check how path
  // segments were encoded.
  const std::string& target = request.target.empty() ? request.path : request.target;
  // For "/a%2Fb?x=1" the path becomes "/a%2Fb" and the query "x=1". Without a "?" find() returns
  // npos, so substr(0, npos) keeps the whole target and the query stays empty.
  std::size_t question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string::npos) out.query = target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds these for its own bookkeeping; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  out.body = request.body;
  return out;
}

ServiceAnswer not_found(const ServiceRequest&) { return {404, R"({"error": "Not found"})"}; }

}  // namespace

// A missing header and one sent with an empty value both give ""; has_header() tells them apart.
std::string ServiceRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool ServiceRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return same_name(h.first, name); });
}

struct FakeService::Server {
  // The callback runs inside the SSLServer constructor, so capturing the identity by reference is
  // enough. OpenSSL takes its own references to the certificate and key. Returning false, for
  // instance when the key does not match the certificate, leaves the server invalid, which
  // FakeService's constructor turns into an exception.
  explicit Server(const ServerIdentity& identity)
      : https([&identity](SSL_CTX& context) {
          return SSL_CTX_use_certificate(&context, identity.server_certificate.get()) == 1 &&
                 SSL_CTX_use_PrivateKey(&context, identity.server_key.get()) == 1 &&
                 SSL_CTX_check_private_key(&context) == 1;
        }) {}
  httplib::SSLServer https;
};

FakeService::FakeService(const ServerIdentity& identity)
    : server_(std::make_unique<Server>(identity)), fallback_(not_found) {
  if (!server_->https.is_valid()) throw std::runtime_error("fake service: TLS set-up failed");
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    // The handler runs before the pause, so whatever it stores is already in place while the
    // client still waits.
    ServiceAnswer answer = dispatch(to_service_request(request));
    wait_before_answer(answer.delay_seconds);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // Trickling is tested before dropping, so it wins when an answer asks for both.
    if (answer.trickle_seconds > 0) {
      response.set_content_provider(answer.announced_length, answer.content_type,
                                    [this, body = answer.body, pause = answer.trickle_seconds](
                                        std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // The pause precedes every byte, the first included.
                                      // Returning false makes httplib give up the answer, so
                                      // stop() need not wait for the announced length.
                                      if (!wait_unless_stopping(pause)) return false;
                                      // offset is the number of body bytes sent so far: with the
                                      // body "{}", offsets 0 and 1 send the braces and offset 2
                                      // onwards sends blanks.
                                      const char byte = offset < body.size() ? body[offset] : ' ';
                                      return sink.write(&byte, 1);
                                    });
      return;
    }
    if (answer.drop_connection) {
      // The provider gives up after the body: the server closes the
      // connection with the announced length not reached.
      response.set_content_provider(
          answer.body.size() + 64, answer.content_type,
          [body = answer.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // A 20-byte body is announced as 84 bytes, so the client is left waiting for 64 more.
            // The margin makes an empty body count as cut off too.
            if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
            return false;
          });
      return;
    }
    response.set_content(answer.body, answer.content_type.c_str());
  };
  auto& https = server_->https;
  https.Get(".*", handler);
  https.Post(".*", handler);
  https.Put(".*", handler);
  https.Patch(".*", handler);
  https.Delete(".*", handler);
  https.Options(".*", handler);
  // Every connection is closed after its answer, so stop() never waits on an
  // idle keep-alive connection.
  https.set_keep_alive_max_count(1);
}

FakeService::~FakeService() { stop(); }

void FakeService::route(const std::string& method, const std::string& path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeService::answer(const std::string& method, const std::string& path, ServiceAnswer answer) {
  route(method, path, [answer](const ServiceRequest&) { return answer; });
}

void FakeService::fallback(RouteHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

int FakeService::start(int port) {
  // A second call while the thread exists changes nothing and returns the port in use, whatever
  // port was asked for.
  if (thread_.joinable()) return port_;
  if (port == 0) {
    port = server_->https.bind_to_any_port("127.0.0.1");
  } else if (!server_->https.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  port_ = port;
  // The socket is listening already, so clients may connect before the
  // thread reaches accept().
  auto listening_ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is set when listening ends, also when it fails at once. Without it the loop below
  // would spin forever, as is_running() might never be seen true.
  thread_ = std::thread([this, listening_ended] {
    server_->https.listen_after_bind();
    *listening_ended = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so a service
  // stopped right after starting would otherwise wait in accept() forever.
  while (!server_->https.is_running() && !*listening_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void FakeService::stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between checking
    // the flag and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  // This must follow the wake-up above: httplib finishes its running handlers before listening
  // returns, so join() would otherwise last as long as the longest pause. After the first stop, or
  // without a start, the thread is not joinable and nothing happens.
  if (thread_.joinable()) {
    server_->https.stop();
    thread_.join();
  }
}

std::string FakeService::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ServiceRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ServiceAnswer FakeService::dispatch(const ServiceRequest& request) {
  RouteHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before the handler runs, so a handler that calls requests() finds its own request
    // there, and unmatched requests are logged too.
    requests_.push_back(request);
    auto found = routes_.find({request.method, request.path});
    // The handler is copied, so replacing the route meanwhile cannot destroy the one being run.
    handler = found != routes_.end() ? found->second : fallback_;
  }
  // Outside the lock: a handler may look at requests() or change routes.
  try {
    return handler(request);
  } catch (const std::exception&) {
    // A throwing handler becomes a 500 answer that the client can see, and the error text itself
    // is not passed on.
    return {500, std::string(R"({"error": "fake service handler failed"})")};
  }
}

bool FakeService::wait_unless_stopping(double seconds) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: true once stopping, false when the time ran out, hence
  // the negation. The mutex is released while waiting, so other requests go on.
  return !stopping_changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [this] { return stopping_; });
}

void FakeService::wait_before_answer(double seconds) {
  if (seconds <= 0) return;
  std::unique_lock lock(mutex_);
  // The result is ignored on purpose: a delay cut short by stop() still goes on to send its
  // answer.
  stopping_changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return stopping_; });
}

}  // namespace dl::fake
