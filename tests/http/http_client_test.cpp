/*
 * Checks the HTTP client by sending requests to a local fake service and comparing both ends: the
 * response the caller gets, and the request the service recorded. A test registers an answer for a
 * method and path, builds a request with the service's URL, sends it, then reads back what
 * arrived. Inputs that must be refused go through failure_of, which turns a thrown failure into
 * "Kind: message" text and gives "no failure" when nothing is thrown. The last tests need no
 * service: they call the status, scheme and UTF-8 helpers directly with tables of inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "failure/failure.h"
#include "http/http_client.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using test::failure_of;

class HttpClientTest : public test::TrustedServiceTest {
 protected:
  // Returns the single request the service recorded. The size check does not stop the test, so an
  // empty list yields a default request instead of calling front() on an empty vector, and the
  // later checks then fail with readable values.
  fake::ServiceRequest only_request() {
    auto requests = service().requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? fake::ServiceRequest{} : requests.front();
  }
};

TEST_F(HttpClientTest, PutSendsBodyAndCallerHeadersUnchanged) {
  service().answer("PUT", "/api/items/a%2Fb",
                   {201, R"({"ok": true})", "application/json", {{"X-Revision", "7"}}});
  http::Request request;
  request.method = "PUT";
  request.url = service().url("/api/items/a%2Fb");
  request.headers = {{"Accept", "application/json"},
                     {"Authorization", "Bearer t0ken"},
                     {"Content-Type", "application/json"}};
  request.body = std::string("{\"name\":\"Zoë\",\"n\":[1,2]}") +
                 std::string(3000, ' ');  // beyond Expect's threshold
  http::Response response = http::send_request(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, R"({"ok": true})");
  // Header lookup ignores case: the service sent "X-Revision" and "Content-Type", and both are
  // found under other spellings. A header that was not sent gives nullopt, not an empty string.
  EXPECT_EQ(response.header("x-revision"), "7");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);

  auto seen = only_request();
  EXPECT_EQ(seen.method, "PUT");
  // The escaped slash has to arrive as "%2F". Decoding it on the way would turn the one segment
  // "a/b" into two.
  EXPECT_EQ(seen.path, "/api/items/a%2Fb");
  EXPECT_EQ(seen.body, *request.body);
  EXPECT_EQ(seen.header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // With an Expect header a client waits for an interim answer before it sends the body, so even
  // this long body must go out without one.
  EXPECT_FALSE(seen.has_header("Expect"));
  // Counted by hand because a lookup by name would not show a second Accept header, such as a
  // default one sent beside the caller's.
  int accept_headers = 0;
  for (const auto& [name, value] : seen.headers) accept_headers += name == "Accept" ? 1 : 0;
  EXPECT_EQ(accept_headers, 1);
  EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(HttpClientTest, BodyWithoutContentTypeIsNotLabelledAsAForm) {
  service().answer("POST", "/p", {200, "{}"});
  http::Request request;
  request.method = "POST";
  request.url = service().url("/p");
  request.body = "{}";
  http::send_request(request);
  auto seen = only_request();
  EXPECT_EQ(seen.body, "{}");
  // The service must see no type at all when the caller named none; on failure the message prints
  // the label that was sent.
  EXPECT_FALSE(seen.has_header("Content-Type")) << seen.header("Content-Type");
}

TEST_F(HttpClientTest, DeleteWithoutBodyCarriesNoContentType) {
  service().answer("DELETE", "/d", {410, ""});
  http::Request request;
  request.method = "DELETE";
  request.url = service().url("/d");
  http::Response response = http::send_request(request);
  EXPECT_EQ(response.status, 410);
  auto seen = only_request();
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(seen.body, "");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersWithTheirBodies) {
  // The length is given because the text starts with a NUL byte; without it the string would end
  // there and be empty. The 19 bytes are the NUL, 0xff and 17 characters of JSON, so the body is
  // neither plain text nor valid UTF-8.
  const std::string bytes("\x00\xff{\"error\": \"nope\"}", 19);
  service().answer("GET", "/e", {500, bytes, "application/octet-stream"});
  http::Request request;
  // No method is set, so this also relies on GET being the default, the method the answer is
  // registered under.
  request.url = service().url("/e");
  http::Response response = http::send_request(request);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.reason, "Internal Server Error");
  EXPECT_EQ(response.body, bytes);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  service().answer("GET", "/target", {200, "here"});
  service().answer("GET", "/moved",
                   {301, "", "text/plain", {{"Location", service().url("/target")}}});
  http::Request request;
  request.url = service().url("/moved");
  // The same request is sent twice. With the flag at its default the caller gets the 301 itself;
  // with the flag set, status, body and reason all belong to the final answer, so the reason is
  // "OK" and nothing of the redirect remains.
  EXPECT_EQ(http::send_request(request).status, 301);
  request.follow_redirects = true;
  http::Response followed = http::send_request(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.reason, "OK");
}

TEST_F(HttpClientTest, BadRequestsFailBeforeAnyConnection) {
  test::SilentListener listener;
  std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  struct Case {
    const char* name;
    http::Request request;
    std::string expected;
  };
  // Starts each case from a request that has only the listener's URL and applies one change, so a
  // failure can have only that change as its cause.
  auto with = [&](auto change) {
    http::Request request;
    request.url = url;
    change(request);
    return request;
  };
  // NaN has a case of its own because it compares false with every number: a test for "zero or
  // less" alone would let it through.
  const Case cases[] = {
      {"zero time-out", with([](auto& r) { r.timeout_seconds = 0; }),
       "ValueError: Timeout must be a positive number of seconds"},
      {"negative time-out", with([](auto& r) { r.timeout_seconds = -1; }),
       "ValueError: Timeout must be a positive number of seconds"},
      {"NaN time-out", with([](auto& r) { r.timeout_seconds = std::nan(""); }),
       "ValueError: Timeout must be a positive number of seconds"},
      {"line break in a header", with([](auto& r) {
         r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
       }),
       "ValueError: Invalid header text: line breaks are not allowed"},
      {"colon in a header name", with([](auto& r) {
         r.headers = {{"X-A: b", "1"}};
       }),
       "ValueError: Invalid header name: X-A: b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { http::send_request(c.request); }), c.expected) << c.name;
  // The listener would hold a pending connection if a request above had got as far as connecting,
  // so this proves the checks run first.
  EXPECT_FALSE(listener.has_pending_connection());
}

// A server that keeps the connection busy with a byte now and then (so the
// idle time-out never fires) must not hold the caller past the deadline; an
// answer beyond the cap is refused before it is read whole.
TEST_F(HttpClientTest, DeadlineAndSizeCapEndAnswersThatNeverFinish) {
  // The answer announces 4096 bytes but comes one byte every 0.2 s, so it would need over 13
  // minutes to arrive.
  fake::ServiceAnswer trickle{200, "{\"ok\": true}"};
  trickle.trickle_seconds = 0.2;
  trickle.announced_length = 4096;
  service().answer("GET", "/trickle", trickle);
  // As the probe's service did: 100,000,000 bytes announced, then a byte at a time.
  trickle.announced_length = 100000000;
  service().answer("GET", "/trickle-huge", trickle);
  service().answer("GET", "/huge", {200, std::string(64 * 1024, 'x'), "text/plain"});
  service().answer("GET", "/fits", {200, std::string(1024, 'y'), "text/plain"});
  struct Case {
    const char* path;
    http::Limits limits;
    std::string expected;
  };
  // Each pair of limits is the deadline in seconds and the cap in bytes. With 30 s and a cap of
  // 512, at most about 150 bytes can trickle in before the deadline, so the size message can only
  // come from the announced length. "/fits" sends exactly 1024 bytes against a cap of 1024: the
  // cap itself is still allowed.
  const Case cases[] = {
      {"/trickle",
       {1.0, http::DEFAULT_MAX_ANSWER_BYTES},
       "TimeoutError: timed out: the exchange did not end within its deadline of 1.0 seconds"},
      {"/trickle", {30.0, 512}, "URLError: answer larger than 512 bytes"},
      {"/trickle-huge",
       {30.0, http::DEFAULT_MAX_ANSWER_BYTES},
       "URLError: answer larger than 4194304 bytes"},
      {"/huge", {30.0, 1024}, "URLError: answer larger than 1024 bytes"},
      {"/fits", {30.0, 1024}, "no failure"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.url = service().url(c.path);
    request.timeout_seconds = 5.0;  // never idle that long: a byte comes every 0.2 s
    request.limits = c.limits;
    EXPECT_EQ(failure_of([&] { http::send_request(request); }), c.expected) << c.path;
  }
}

// A peer that floods its answer's headers, in one long line or in many short
// ones, is refused by name, not with "Out of memory".
TEST_F(HttpClientTest, AnswerHeadersBeyondTheCapAreSaidToBeTooLarge) {
  // 102400 is 100 * 1024. The single line of 1 MiB passes it at once, while 2000 lines of more
  // than 100 bytes each pass it only in sum, so the cap must count all headers together. The 51200
  // bytes of "/within" stay below it.
  const std::string too_large = "URLError: answer headers larger than 102400 bytes";
  fake::ServiceAnswer one_line{200, "{}"};
  one_line.headers = {{"X-Flood", std::string(1 << 20, 'h')}};
  service().answer("GET", "/one-line", one_line);
  fake::ServiceAnswer many_lines{200, "{}"};
  for (int i = 0; i < 2000; ++i)
    many_lines.headers.emplace_back("X-Flood-" + std::to_string(i), std::string(100, 'h'));
  service().answer("GET", "/many-lines", many_lines);
  fake::ServiceAnswer within{200, "{}"};
  within.headers = {{"X-Fits", std::string(50 * 1024, 'h')}};
  service().answer("GET", "/within", within);
  // Only the first element names the pair type; the compiler takes the type of the list from it
  // and builds the braced elements after it to match.
  for (const auto& [path, expected] : {std::pair<std::string, std::string>{"/one-line", too_large},
                                       {"/many-lines", too_large},
                                       {"/within", "no failure"}}) {
    http::Request request;
    request.url = service().url(path);
    EXPECT_EQ(failure_of([&] { http::send_request(request); }), expected) << path;
  }
}

// The deadline is checked apart from the idle time-out and has its own message. As there, NaN is
// refused along with zero and negative values, and no connection is tried.
TEST_F(HttpClientTest, DeadlineMustBePositive) {
  test::SilentListener listener;
  for (double deadline : {0.0, -1.0, std::nan("")}) {
    http::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x";
    request.limits.deadline_seconds = deadline;
    EXPECT_EQ(failure_of([&] { http::send_request(request); }),
              "ValueError: Deadline must be a positive number of seconds");
  }
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    http::Request request;
    request.url = url;
    std::string text = failure_of([&] { http::send_request(request); });
    // Only the kind is compared, since the rest of the text may differ from scheme to scheme.
    EXPECT_TRUE(text.starts_with("URLError: ")) << url << ": " << text;
  }
}

TEST(RaiseForStatus, OnlyTwoHundredsPass) {
  for (long status : {200L, 201L, 204L, 299L}) {
    http::Response response;
    response.status = status;
    EXPECT_NO_THROW(http::raise_for_status(response)) << status;
  }
  struct Case {
    long status;
    const char* reason;
    std::string expected;
  };
  // An empty reason leaves no trailing blank: 599 gives "HTTP Error 599:", ending at the colon.
  for (const auto& c :
       {Case{301, "Moved Permanently", "HTTPError: HTTP Error 301: Moved Permanently"},
        Case{404, "Not Found", "HTTPError: HTTP Error 404: Not Found"},
        Case{599, "", "HTTPError: HTTP Error 599:"}}) {
    http::Response response;
    response.status = c.status;
    response.reason = c.reason;
    try {
      http::raise_for_status(response);
      // Reached only when nothing was thrown; without it a status that wrongly passes would go
      // unnoticed.
      ADD_FAILURE() << c.status;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), c.expected);
      // An HTTPError also counts as a URLError, so callers that handle the wider kind catch bad
      // statuses too.
      EXPECT_TRUE(failure.is(kind::URLError));
    }
  }
}

TEST(UrlScheme, ReadsTheSchemeOfAnAddress) {
  struct Case {
    const char* url;
    const char* scheme;
  };
  const Case cases[] = {
      {"https://x", "https"},
      {"HTTPS://x", "https"},
      {"HtTpS:x", "https"},
      {"git+ssh://x", "git+ssh"},
      {"a.b-c://x", "a.b-c"},
      {"http://x", "http"},
      {"//x/https:", ""},
      {"1https://x", ""},
      {"https", ""},
      {":https", ""},
      {"ht tps://x", ""},
      {"", ""},
      {"/path?u=https://x", ""},
      {"é://x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::url_scheme(c.url), c.scheme) << c.url;
}

TEST(RequireUtf8, AcceptsUtf8AndNamesTheFirstBadByte) {
  // Covers sequences of one to four bytes, up to U+10FFFF as the highest code point. The NUL case
  // gives its length, 6, so that the bytes after the NUL are part of the string.
  for (const std::string& good : {std::string(""), std::string("plain"), std::string("Zo\xc3\xab"),
                                  std::string("\xe2\x82\xac"), std::string("\xf0\x9f\x8e\xb2"),
                                  std::string("\xf4\x8f\xbf\xbf"), std::string("nul\0ok", 6)}) {
    EXPECT_NO_THROW(http::require_utf8(good)) << good;
  }
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The position is where the bad sequence starts, not where it breaks: in "x\xc3(" the "(" at 2
  // breaks it, but byte 0xc3 at 1 is named. A sequence cut off by the end of the input has a
  // message of its own.
  const Case cases[] = {
      {"ab\xff", "byte 0xff in position 2: invalid start byte"},
      {"\x80", "byte 0x80 in position 0: invalid start byte"},
      {"\xc0\xaf", "byte 0xc0 in position 0: invalid start byte"},             // overlong "/"
      {"\xe0\x80\xaf", "byte 0xe0 in position 0: invalid continuation byte"},  // overlong
      {"\xed\xa0\x80", "byte 0xed in position 0: invalid continuation byte"},  // surrogate
      {"\xf4\x90\x80\x80",
       "byte 0xf4 in position 0: invalid continuation byte"},  // beyond U+10FFFF
      {"x\xc3(", "byte 0xc3 in position 1: invalid continuation byte"},
      {"x\xe2\x82", "byte 0xe2 in position 1: unexpected end of data"},
  };
  for (const auto& c : cases) {
    try {
      http::require_utf8(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), "UnicodeDecodeError: 'utf-8' codec can't decode " + c.expected);
      // Callers that handle ValueError also catch this narrower kind.
      EXPECT_TRUE(failure.is(kind::ValueError));
    }
  }
}

}  // namespace
}  // namespace dl
