// A real HTTPS server on loopback that stands in for the vendor's web
// service in tests and the demo: the release manifest now, the device API
// later. Routes are pluggable: each (method, path) has a handler that sees
// the request and returns the answer; unknown routes answer 404.
//
// The certificate is throw-away: a fresh certificate authority and a server
// certificate for 127.0.0.1 and localhost are made at run time, the
// authority written to a PEM file that clients trust through SSL_CERT_FILE.
// Private keys never leave memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dl::fake {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A throw-away certificate authority and the server certificate it signed.
struct ServerIdentity {
  X509Ptr ca_certificate;
  X509Ptr server_certificate;
  PkeyPtr server_key;
  std::filesystem::path ca_file;  // the authority as PEM, for SSL_CERT_FILE
};

// Makes a new authority named `ca_name` and a server certificate for
// 127.0.0.1 and localhost, valid from an hour ago for two days; writes the
// authority's certificate (never a key) to `ca_file`.
ServerIdentity make_server_identity(const std::filesystem::path& ca_file,
                                    const std::string& ca_name = "DuskLedger Test Authority");

struct ServiceRequest {
  std::string method;
  std::string path;   // as sent, percent-encoding kept, without the query
  std::string query;  // after "?", may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (without regard to case), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ServiceAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Waits this long before answering (to exercise client time-outs); cut
  // short when the service stops.
  double delay_seconds = 0.0;
  // Sends the status line, the headers (announcing more body than there is)
  // and the body, then closes the connection: an answer dropped mid-way.
  bool drop_connection = false;
  // When above 0: announces `announced_length` bytes of body, then sends one
  // byte every `trickle_seconds` (the body's bytes, then blanks) and never
  // finishes: an answer that keeps a connection busy without ending. Cut
  // short when the client goes away or the service stops.
  double trickle_seconds = 0.0;
  std::size_t announced_length = 100000000;
};

using RouteHandler = std::function<ServiceAnswer(const ServiceRequest&)>;

class FakeService {
 public:
  // Serves HTTPS with the identity's server certificate.
  explicit FakeService(const ServerIdentity& identity);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Sets the handler for a method and exact path (query not included),
  // replacing an earlier one. May be called while running.
  void route(const std::string& method, const std::string& path, RouteHandler handler);
  // Shorthand: always the same answer.
  void answer(const std::string& method, const std::string& path, ServiceAnswer answer);
  // Answers every request that no route matches (by default 404 with
  // {"error": "Not found"}); for APIs whose paths carry identifiers.
  void fallback(RouteHandler handler);

  // Listens on 127.0.0.1 on `port` (0: a free port) in a background thread;
  // returns the port. A service is started once.
  int start(int port = 0);
  // Stops listening, cuts delayed answers short and joins the thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  // Every request received so far, in order of arrival.
  std::vector<ServiceRequest> requests() const;

 private:
  struct Server;
  ServiceAnswer dispatch(const ServiceRequest& request);
  void wait_before_answer(double seconds);
  // Waits; returns false when the service began stopping meanwhile.
  bool wait_unless_stopping(double seconds);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
  RouteHandler fallback_;
  std::vector<ServiceRequest> requests_;
};

}  // namespace dl::fake
