// The service client against the fake service over verified HTTPS: the JSON
// request (headers, bodies, answers, transport failures), the three device
// operations, percent-encoded path segments and the plain-http rule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "failure/failure.h"
#include "private_sync/service_client.h"
#include "tests/private_sync/sync_fixtures.h"

namespace dl::private_sync {
namespace {

using fake::DeviceOperation;
using fake::ServiceAnswer;
using sync_test::failure_of;

// A plain-HTTP server on 127.0.0.1 that answers one request with a fixed
// answer and keeps the request's bytes exactly as they arrived.
class RawLoopbackServer {
 public:
  // The socket listens before the constructor returns, so a client may connect at once, even if
  // the thread has not reached accept yet: the connection waits in the backlog.
  explicit RawLoopbackServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one. The getsockname call below
    // reads back which port that was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses fd_ and answer_ straight away.
    thread_ = std::thread([this] { serve_one(); });
  }
  // On Linux the shutdown makes a pending accept return with an error, so the join also ends when
  // no client ever connected.
  ~RawLoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Joins first, so received_ is read after the thread has stopped writing to it. This blocks
  // until the request has been answered; a later call finds nothing to join and returns the same
  // bytes.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Looks for a complete request before each recv. Once the last body byte is in, the client waits
  // for its answer, so one more recv would leave both sides waiting.
  void serve_one() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    while (true) {
      const std::size_t header_end = received_.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::size_t body = 0;
        // The header name with its colon and space is 16 characters, hence the offset below, and
        // stoul stops at the line's "\r". A request without this header counts as having no body.
        const std::size_t at = received_.find("Content-Length: ");
        if (at != std::string::npos && at < header_end)
          body = std::stoul(received_.substr(at + 16));
        // The 4 is the blank line "\r\n\r\n". With header_end at 100 and a length of 11, the
        // request is complete at 115 bytes.
        if (received_.size() >= header_end + 4 + body) break;
      }
      const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
      // A closed or failed connection ends the reading, and the answer is still sent for whatever
      // has arrived.
      if (count <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(count));
    }
    ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

class ServiceClientTest : public test::TrustedServiceTest {
 protected:
  // The base fixture comes first, since the device API is built on the service it provides.
  void SetUp() override {
    TrustedServiceTest::SetUp();
    api_ = std::make_unique<fake::DeviceApi>(service());
  }
  void TearDown() override {
    TrustedServiceTest::TearDown();
    api_.reset();
  }
  // Registers through the client itself and builds the credentials in memory, with no credentials
  // file involved. The plain token goes straight into upload_token, so the protected form is just
  // a filler.
  Credentials registered() {
    const Json registration = register_device(service().url("/"), "0.1.0-test");
    Credentials credential;
    credential.members = Json::object({{"schemaVersion", 1},
                                       {"deviceId", registration.get("deviceId")},
                                       {"bindingCode", registration.get("bindingCode")},
                                       {"protectedUploadToken", "unused"},
                                       {"apiBaseUrl", service().url("")}});
    credential.upload_token = registration.get("uploadToken").as_string();
    return credential;
  }
  // With no request recorded this returns a default one, so the comparisons in a test fail instead
  // of back() being called on an empty list.
  fake::ServiceRequest last_request() {
    const auto requests = service().requests();
    return requests.empty() ? fake::ServiceRequest{} : requests.back();
  }

  std::unique_ptr<fake::DeviceApi> api_;
};

// Uses the raw server because the order of the headers and the exact bytes of the body are what is
// being tested.
TEST_F(ServiceClientTest, RequestSendsHeadersInOrderAndTheCompactPayloadAsWritten) {
  RawLoopbackServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  const Json payload = Json::object({{"zeta", "Zoë ✓"}, {"alpha", JsonArray{Json(1), Json(2.5)}}});
  const JsonAnswer answer = _json_request(server.url("/p"), "POST", payload,
                                          {{"Authorization", "Bearer t"}, {"X-Extra", "1"}}, 5.0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json::object({{"ok", true}}));

  const std::string raw = server.request();
  const std::string expected_body = "{\"zeta\":\"Zoë ✓\",\"alpha\":[1,2.5]}";
  ASSERT_GE(raw.size(), expected_body.size());
  EXPECT_EQ(raw.substr(raw.size() - expected_body.size()), expected_body);
  // Each search includes the line breaks on both sides, so a hit is a whole header line and not a
  // part of another one.
  const std::size_t accept = raw.find("\r\nAccept: application/json\r\n");
  const std::size_t authorization = raw.find("\r\nAuthorization: Bearer t\r\n");
  const std::size_t extra = raw.find("\r\nX-Extra: 1\r\n");
  const std::size_t content_type = raw.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(accept, std::string::npos) << raw;
  ASSERT_NE(authorization, std::string::npos) << raw;
  ASSERT_NE(extra, std::string::npos) << raw;
  ASSERT_NE(content_type, std::string::npos) << raw;
  EXPECT_LT(accept, authorization);
  EXPECT_LT(authorization, extra);
  EXPECT_LT(extra, content_type);
  // With an Expect header a client may hold back the body until an interim 100 answer comes, and
  // the raw server sends none.
  EXPECT_EQ(raw.find("Expect:"), std::string::npos);
}

// An absent payload and an empty object differ: std::nullopt sends neither body nor Content-Type,
// while Json::object() sends "{}" with its type.
TEST_F(ServiceClientTest, BodyOnlyWithAPayloadAndACallersHeaderReplacesTheSameName) {
  service().answer("DELETE", "/d", {200, ""});
  service().answer("POST", "/p", {200, "{}"});
  EXPECT_EQ(_json_request(service().url("/d"), "DELETE", std::nullopt).body, Json::object());
  fake::ServiceRequest deleted = last_request();
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.has_header("Content-Type"));
  EXPECT_EQ(deleted.header("Accept"), "application/json");

  // The name is in lower case on purpose: it has to replace the default Accept header, as header
  // names do not depend on case.
  _json_request(service().url("/p"), "POST", Json::object(), {{"accept", "text/plain"}});
  fake::ServiceRequest posted = last_request();
  EXPECT_EQ(posted.body, "{}");
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(posted.header("Accept"), "text/plain");
}

// A success status demands a readable body, while an error status tolerates anything. The same
// kind of HTML page fails as JSON with 200 but becomes {} with 503, so the caller can still report
// the status.
TEST_F(ServiceClientTest, AnswersAreReadAsTheStatusAsks) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // canonical JSON of the body, or "fails with <kind>"
  };
  // The bytes \xff and \xfe cannot occur in UTF-8: under 200 that is a decoding failure, under 500
  // an empty object. An empty body reads as {} for success and error alike, and an array is passed
  // on as it is.
  const std::vector<Case> cases = {
      {200, "", "{}"},
      {201, R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {200, "[1,2]", "[1,2]"},
      {200, "<html>ok</html>", "fails with JSONDecodeError"},
      {200, "{\"a\":\"\xff\"}", "fails with UnicodeDecodeError"},
      {204, "", "{}"},
      {503, "<html><body>Service Unavailable</body></html>", "{}"},
      {409, R"({"error":"Already registered"})", R"({"error":"Already registered"})"},
      {500, "{\"error\":\"\xfe\"}", "{}"},
      {404, "", "{}"},
      {400, "[\"list\"]", "[\"list\"]"},
  };
  for (const Case& c : cases) {
    service().answer("GET", "/answer", {c.status, c.body});
    std::string seen;
    try {
      const JsonAnswer answer = _json_request(service().url("/answer"), "GET", std::nullopt);
      EXPECT_EQ(answer.status, c.status);
      // Canonical form sorts the keys, which is why the 201 case expects "a" before "b".
      seen = canonical_json(answer.body);
    } catch (const Failure& failure) {
      seen = "fails with " + failure.kind();
      // Both decoding kinds also count as ValueError, so a caller can handle them with one check.
      EXPECT_TRUE(failure.is(kind::ValueError)) << failure.text();
    }
    EXPECT_EQ(seen, c.expected) << c.status << " " << c.body;
  }
}

TEST_F(ServiceClientTest, TransportFailuresPassThrough) {
  // The answer is held back for 3.0 seconds against a client limit of 0.3, so the client gives up
  // first.
  service().answer("GET", "/slow", {200, "{}", "application/json", {}, 3.0});
  EXPECT_TRUE(failure_of([&] {
                _json_request(service().url("/slow"), "GET", std::nullopt, {}, 0.3);
              }).starts_with("TimeoutError: "));
  // The connection breaks off inside the JSON text. URLError is expected, not a JSON error, so a
  // cut answer is not parsed as if it were whole.
  service().answer("GET", "/dropped", {200, R"({"partial":)", "application/json", {}, 0.0, true});
  EXPECT_TRUE(failure_of([&] {
                _json_request(service().url("/dropped"), "GET", std::nullopt);
              }).starts_with("URLError: "));
  // Takes a port and gives it up again, leaving a number on which nothing listens. The port has to
  // be read before the close.
  test::SilentListener closed;
  const int port = closed.port();
  closed.close();
  EXPECT_TRUE(failure_of([&] {
                _json_request("https://127.0.0.1:" + std::to_string(port) + "/x", "GET",
                              std::nullopt, {}, 2.0);
              }).starts_with("URLError: "));
}

TEST_F(ServiceClientTest, ACertificateThatDoesNotVerifyIsRefused) {
  // Makes the client trust a different authority from the one behind the service's certificate.
  // The empty device list below shows that the registration did not get through.
  test::EnvVar other("SSL_CERT_FILE", other_ca_file().string());
  const std::string failure = failure_of([&] { register_device(service().url(""), "0.1.0-test"); });
  EXPECT_TRUE(failure.starts_with("URLError: ")) << failure;
  EXPECT_TRUE(api_->devices().empty());
}

TEST_F(ServiceClientTest, PlainHttpIsRefusedBeforeAnyConnectionExceptToThisComputer) {
  // The kind of failure proves the point: a refused address gives RuntimeError, whereas a failed
  // connection would give URLError. The list covers an upper-case scheme, a missing one, a foreign
  // one, and a host name that merely begins with 127.0.0.1.
  const char* refused[] = {"http://example.invalid/api",   "http://10.255.255.1:9/api",
                           "HTTP://sync.example.test/api", "127.0.0.1:1/api",
                           "ftp://127.0.0.1/api",          "http://127.0.0.1.example.test/api"};
  for (const char* url : refused) {
    const std::string failure = failure_of([&] { register_device(url, "0.1.0-test"); });
    EXPECT_TRUE(failure.starts_with("RuntimeError: ")) << url << ": " << failure;
  }
  // Revocation carries the upload token, so its refusal is checked separately, and the message
  // must not repeat the token.
  Credentials credential;
  credential.members =
      Json::object({{"deviceId", "d"}, {"apiBaseUrl", "http://sync.example.test"}});
  credential.upload_token = "canary-token";
  const std::string failure = failure_of([&] { revoke_device(credential); });
  EXPECT_TRUE(failure.starts_with("RuntimeError: Refusing")) << failure;
  EXPECT_EQ(failure.find("canary-token"), std::string::npos);

  for (const char* host : {"127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST", "[::1]"}) {
    EXPECT_EQ(failure_of([&] { require_secure_address(std::string("http://") + host + ":8/x"); }),
              "no failure")
        << host;
  }
  // A complete registration over plain HTTP. The client returns the empty object as it is, so
  // checking for missing fields is left to whoever uses the answer.
  RawLoopbackServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(register_device(server.url(""), "0.1.0-test"), Json::object());
}

TEST_F(ServiceClientTest, RegistrationSucceedsOnlyWith201) {
  // Three trailing slashes must collapse, or the path checked below would start with more than
  // one.
  const Json answer = register_device(service().url("///"), "0.1.0-test");
  EXPECT_TRUE(answer.get("deviceId").is_string());
  EXPECT_TRUE(answer.get("uploadToken").is_string());
  const fake::ServiceRequest request = last_request();
  EXPECT_EQ(request.path, "/api/recorder/devices");
  EXPECT_EQ(request.body, R"({"recorderVersion":"0.1.0-test"})");
  EXPECT_FALSE(request.has_header("Authorization"));

  struct Case {
    ServiceAnswer answer;
    std::string expected;
  };
  // The first case sends a valid registration with 200 and still fails, so the status decides and
  // not the body. The service's own message is used if "error" is a string; a nested object, a
  // list or an empty body falls back to the general text with the status.
  const std::vector<Case> cases = {
      {{200, compact_json(answer)}, "RuntimeError: Device registration failed (200)"},
      {{503, "<html><h1>Service Unavailable</h1></html>", "text/html"},
       "RuntimeError: Device registration failed (503)"},
      {{409, R"({"error":"This installation is registered already"})"},
       "RuntimeError: This installation is registered already"},
      {{409, R"({"error":{"code":7}})"}, "RuntimeError: Device registration failed (409)"},
      {{502, ""}, "RuntimeError: Device registration failed (502)"},
      {{400, "[\"error\"]"}, "RuntimeError: Device registration failed (400)"},
  };
  for (const Case& c : cases) {
    api_->script(DeviceOperation::register_device, c.answer);
    EXPECT_EQ(failure_of([&] { register_device(service().url(""), "0.1.0-test"); }), c.expected);
  }
}

TEST_F(ServiceClientTest, HandoffReturnsTheConnectAddressOf200Only) {
  const Credentials credential = registered();
  const std::string address = request_handoff(credential);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(address.rfind(service().url("/connect/"), 0), 0u) << address;
  const fake::ServiceRequest request = last_request();
  EXPECT_EQ(request.path, "/api/recorder/devices/" + credential.device_id() + "/handoffs");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + credential.upload_token);

  // A 200 answer still fails if connectUrl is missing or is not a string.
  const std::vector<std::pair<ServiceAnswer, std::string>> cases = {
      {{200, R"({"url":"https://elsewhere"})"}, "RuntimeError: Browser connection failed (200)"},
      {{200, R"({"connectUrl":42})"}, "RuntimeError: Browser connection failed (200)"},
      {{401, R"({"error":"Device token rejected"})"}, "RuntimeError: Device token rejected"},
      {{500, "Internal error", "text/plain"}, "RuntimeError: Browser connection failed (500)"},
      // A service that echoes the token gets it replaced, never shown.
      {{403, compact_json(Json::object({{"error", "bad token " + credential.upload_token}}))},
       "RuntimeError: bad token [redacted]"},
  };
  for (const auto& [answer, expected] : cases) {
    api_->script(DeviceOperation::handoff, answer);
    EXPECT_EQ(failure_of([&] { request_handoff(credential); }), expected);
  }
}

TEST_F(ServiceClientTest, RevocationIsTrueFor200404And410Only) {
  const Credentials credential = registered();
  EXPECT_TRUE(revoke_device(credential));
  const fake::ServiceRequest request = last_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.body, "");
  EXPECT_FALSE(request.has_header("Content-Type"));
  EXPECT_EQ(request.header("Authorization"), "Bearer " + credential.upload_token);
  EXPECT_TRUE(api_->devices().front().revoked);
  // Already revoked: 410.
  EXPECT_TRUE(revoke_device(credential));

  // Other statuses give false instead of throwing, even 204, which is otherwise a success.
  // Scripted answers replace the API's own, so the device revoked above can answer 200 again.
  for (const auto& [status, expected] : std::vector<std::pair<int, bool>>{
           {200, true}, {404, true}, {410, true}, {204, false}, {500, false}, {401, false}}) {
    api_->script(DeviceOperation::revoke, {status, ""});
    EXPECT_EQ(revoke_device(credential), expected) << status;
  }
}

TEST_F(ServiceClientTest, PathSegmentsArePercentEncodedAndTheBaseHasOneSlash) {
  Credentials credential;
  // Each reserved character would change the address: "/" would add a segment and "?" would start
  // a query. The "ü" is encoded byte by byte from its UTF-8 form, giving %C3%BC.
  credential.members = Json::object({{"deviceId", "a/b c?ü"}, {"apiBaseUrl", service().url("//")}});
  credential.upload_token = "t";
  // This device was not registered, so the fallback answers 404, which counts as revoked, and
  // leaves the path to be inspected.
  service().fallback([](const fake::ServiceRequest&) { return ServiceAnswer{404, ""}; });
  EXPECT_TRUE(revoke_device(credential));
  EXPECT_EQ(last_request().path, "/api/recorder/devices/a%2Fb%20c%3F%C3%BC");

  EXPECT_EQ(percent_encode_segment("AZaz09-._~"), "AZaz09-._~");
  // A literal "%" becomes %25, so encoding a segment twice would change it; encode it once.
  EXPECT_EQ(percent_encode_segment("showdown-1/2 %+"), "showdown-1%2F2%20%25%2B");
  EXPECT_EQ(percent_encode_segment(""), "");
}

TEST(ApiBaseUrl, TheEnvironmentWinsWhenSetAndTrailingSlashesGo) {
  {
    test::EnvVar set(API_BASE_URL_VARIABLE, "https://staging.example.test//");
    EXPECT_EQ(api_base_url(), "https://staging.example.test");
  }
  {
    // An empty variable counts as unset and gives the default, not an empty address.
    test::EnvVar empty(API_BASE_URL_VARIABLE, "");
    EXPECT_EQ(api_base_url(), without_trailing_slashes(DEFAULT_API_BASE_URL));
  }
  test::EnvVar unset(API_BASE_URL_VARIABLE, std::nullopt);
  EXPECT_EQ(api_base_url(), without_trailing_slashes(DEFAULT_API_BASE_URL));
}

}  // namespace
}  // namespace dl::private_sync
