/*
 * Runs check_for_updates against a local HTTPS service and against listeners that never answer,
 * and checks both the result and the exact way each failure is reported. The fixture registers an
 * answer under one path, and the check then fetches it through a real TLS connection. Trust comes
 * from the SSL_CERT_FILE and SSL_CERT_DIR variables, so the certificate tests change those before
 * they make the call. Failures are compared as text that starts with the kind of error, or by kind
 * where one kind covers several.
 */
#include <gtest/gtest.h>

#include <string>

#include "failure/failure.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_support.h"
#include "tests/update_check/manifest_fixtures.h"
#include "update_check/update_check.h"

namespace dl {
namespace {

using test::failure_of;

using test::valid_manifest;

// This version ranks below 0.1.0, so a manifest for 0.1.0 gives "update-available", while one for
// 0.1.0-alpha.4 gives "up-to-date".
const RecorderRelease RUNNING{"0.1.0-alpha.4", "alpha"};
const std::string MANIFEST_PATH = "/recorder/alpha/update-manifest.json";

// Puts a zero byte after each character, so "{" becomes 7B 00. This is right for ASCII only, and
// no byte order mark is written.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Ties the registered answer and the fetched address to the same path. An answer has to be
// registered before the check runs.
class FetchTest : public test::TrustedServiceTest {
 protected:
  void serve_manifest(const Json& manifest) {
    service().answer("GET", MANIFEST_PATH, {200, canonical_json(manifest)});
  }
  // Takes a whole answer, so a test can choose an error status, a raw body or a delay. The loops
  // below call it once per case and rely on the latest call deciding the next answer.
  void serve(fake::ServiceAnswer answer) {
    service().answer("GET", MANIFEST_PATH, std::move(answer));
  }
  std::string manifest_url() { return service().url(MANIFEST_PATH); }
};

// The expected result comes from evaluating the same manifest directly, so fetching may neither
// add to it nor change it.
TEST_F(FetchTest, FetchesAndEvaluatesOverVerifiedHttps) {
  serve_manifest(valid_manifest("0.1.0", "alpha"));
  Json result = check_for_updates(manifest_url(), 8.0, RUNNING);
  EXPECT_EQ(result, evaluate_update_manifest(valid_manifest("0.1.0", "alpha"), RUNNING));
  EXPECT_EQ(result.get("status").as_string(), "update-available");

  auto requests = service().requests();
  // Stops the test here if the count is wrong, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, MANIFEST_PATH);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "DuskLedger-Recorder/0.1.0-alpha.4");
  EXPECT_EQ(requests[0].body, "");
}

// Dropping the first five characters removes "https" and leaves "://" with the rest, so only the
// case of the scheme differs.
TEST_F(FetchTest, SchemeInCapitalsIsHttps) {
  serve_manifest(valid_manifest("0.1.0-alpha.4", "alpha"));
  std::string url = "HTTPS" + manifest_url().substr(5);
  EXPECT_EQ(check_for_updates(url, 8.0, RUNNING).get("status").as_string(), "up-to-date");
}

// The port belongs to a live listener, so an attempt to connect would leave a trace instead of
// just being refused. The addresses without a scheme must fail with the same message as the wrong
// schemes.
TEST_F(FetchTest, NonHttpsAddressSendsNothing) {
  test::SilentListener listener;
  const std::string port = std::to_string(listener.port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/m.json", "HTTP://127.0.0.1:" + port + "/m.json",
        "ftp://127.0.0.1:" + port + "/m.json", "127.0.0.1:" + port + "/m.json",
        "//127.0.0.1:" + port + "/m.json", std::string("file:///m.json")}) {
    EXPECT_EQ(failure_of([&] { check_for_updates(url, 2.0, RUNNING); }),
              "ValueError: Recorder update manifests must use HTTPS")
        << url;
  }
  // Checked once after the loop, so it covers every address that names the port. The file address
  // never could reach the listener and is covered by its message alone.
  EXPECT_FALSE(listener.has_pending_connection());
}

// The service keeps its certificate while the client is pointed at a different authority. The
// wording comes partly from the TLS library, so only the kind and the word "certificate" are
// compared.
TEST_F(FetchTest, UntrustedCertificateIsRejected) {
  serve_manifest(valid_manifest());
  test::EnvVar other("SSL_CERT_FILE", other_ca_file().string());
  std::string text = failure_of([&] { check_for_updates(manifest_url(), 8.0, RUNNING); });
  EXPECT_TRUE(text.starts_with("URLError: ")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

// With the variable unset, the client falls back to the default authorities, which must not
// include the one made for the tests.
TEST_F(FetchTest, SystemTrustStoreDoesNotKnowTheTestAuthority) {
  serve_manifest(valid_manifest());
  test::EnvVar no_file("SSL_CERT_FILE", std::nullopt);
  std::string text = failure_of([&] { check_for_updates(manifest_url(), 8.0, RUNNING); });
  EXPECT_TRUE(text.starts_with("URLError: ")) << text;
}

TEST_F(FetchTest, CertificateFolderIsTrustedToo) {
  // SSL_CERT_DIR holds authorities under their subject hash, as c_rehash makes them.
  serve_manifest(valid_manifest("0.1.0-alpha.4", "alpha"));
  auto folder = scratch_ / "certs";
  std::filesystem::create_directories(folder);
  // OpenSSL finds an authority in a folder by file name: eight hex digits of the subject hash, a
  // dot and a counter that starts at 0. That is 10 characters and a terminator, which fit in the
  // 16 bytes.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0",
                X509_subject_name_hash(identity_.ca_certificate.get()));
  std::filesystem::copy_file(ca_file(), folder / hash);
  // A file variable that is still set could supply the authority by itself, and the test would
  // pass without the folder being read.
  test::EnvVar no_file("SSL_CERT_FILE", std::nullopt);
  test::EnvVar dir("SSL_CERT_DIR", folder.string());
  EXPECT_EQ(check_for_updates(manifest_url(), 8.0, RUNNING).get("status").as_string(),
            "up-to-date");
}

// The expected texts include the standard reason phrase for each status.
TEST_F(FetchTest, ErrorStatusFailsWithHttpError) {
  struct Case {
    int status;
    std::string expected;
  };
  for (const auto& c : {Case{404, "HTTPError: HTTP Error 404: Not Found"},
                        Case{503, "HTTPError: HTTP Error 503: Service Unavailable"},
                        Case{500, "HTTPError: HTTP Error 500: Internal Server Error"}}) {
    // A valid manifest in the body does not make an error status a success.
    serve({c.status, canonical_json(valid_manifest())});
    EXPECT_EQ(failure_of([&] { check_for_updates(manifest_url(), 8.0, RUNNING); }), c.expected);
  }
  // This path has no answer registered in this test. The failure is checked by kind, not text, and
  // a plain URLError and an HTTPError may both satisfy that.
  try {
    check_for_updates(service().url("/nothing-here"), 8.0, RUNNING);
    FAIL() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.is(kind::URLError)) << failure.text();
  }
}

// The 30 second delay is far beyond the 0.5 second limit, so the limit decides. The message names
// the phase: the connection worked and the answer was awaited.
TEST_F(FetchTest, SlowAnswerTimesOut) {
  fake::ServiceAnswer slow{200, canonical_json(valid_manifest())};
  slow.delay_seconds = 30;
  serve(slow);
  EXPECT_EQ(failure_of([&] { check_for_updates(manifest_url(), 0.5, RUNNING); }),
            "TimeoutError: timed out after 0.5 seconds waiting for the answer");
}

// The listener never speaks TLS, so the handshake cannot finish. That phase must count as
// connecting, unlike the slow answer above.
TEST_F(FetchTest, StalledHandshakeTimesOutWhileConnecting) {
  test::SilentListener listener;
  std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/m.json";
  EXPECT_EQ(failure_of([&] { check_for_updates(url, 0.5, RUNNING); }),
            "TimeoutError: timed out after 0.5 seconds while connecting");
}

// The port is read before the listener closes. Afterwards nothing listens there, so the connection
// is refused quickly instead of timing out.
TEST_F(FetchTest, RefusedConnectionFailsWithUrlError) {
  test::SilentListener listener;
  int port = listener.port();
  listener.close();
  std::string text = failure_of([&] {
    check_for_updates("https://127.0.0.1:" + std::to_string(port) + "/m.json", 2.0, RUNNING);
  });
  EXPECT_TRUE(text.starts_with("URLError: ")) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST_F(FetchTest, UnreadableAnswersFailWithTheReadersValueError) {
  struct Case {
    std::string body;
    std::string expected_prefix;
  };
  // The byte positions count from zero. In the first body the opening brace, the quoted name, the
  // colon, the space and the opening quote fill 0 to 20, so 0xff is at 21. The shorter bodies have
  // 7 bytes before the bad one. 0xc3 needs a continuation byte, which 0x28 is not, and ed a0 80
  // would encode a surrogate. In the UTF-16 body the zero byte after the brace is character 1.
  const Case cases[] = {
      {"{\"recorderVersion\": \"\xff\"}",
       "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 21: invalid start "
       "byte"},
      {"{\"a\": \"\xc3\x28\"}",
       "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3 in position 7"},
      {"{\"a\": \"\xed\xa0\x80\"}",
       "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xed in position 7"},
      {"not json", "JSONDecodeError: "},
      // A whole valid manifest in UTF-16: the answer is read as UTF-8 only.
      {utf16le(canonical_json(valid_manifest())),
       "JSONDecodeError: Invalid control character (char 1)"},
      {"", "JSONDecodeError: "},
      {"[1, 2]", "ValueError: Unsupported Recorder update manifest"},
  };
  for (const auto& c : cases) {
    serve({200, c.body});
    // Caught here because both the kind and the text matter: the decoding errors have names of
    // their own but must still count as ValueError.
    try {
      check_for_updates(manifest_url(), 8.0, RUNNING);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.is(kind::ValueError)) << failure.text();
      EXPECT_TRUE(failure.text().starts_with(c.expected_prefix)) << failure.text();
    }
  }
}

TEST_F(FetchTest, FollowsRedirectsOnlyToHttps) {
  serve_manifest(valid_manifest("0.1.0-alpha.4", "alpha"));
  service().answer("GET", "/moved", {302, "", "text/plain", {{"Location", manifest_url()}}});
  EXPECT_EQ(check_for_updates(service().url("/moved"), 8.0, RUNNING).get("status").as_string(),
            "up-to-date");

  // The second redirect leads to a plain listener. The client must refuse the target before it
  // connects, so the failure alone is not enough and the listener must have seen nothing.
  test::SilentListener plain;
  std::string http_target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/m.json";
  service().answer("GET", "/downgrade", {302, "", "text/plain", {{"Location", http_target}}});
  std::string text =
      failure_of([&] { check_for_updates(service().url("/downgrade"), 2.0, RUNNING); });
  EXPECT_TRUE(text.starts_with("URLError: ")) << text;
  EXPECT_FALSE(plain.has_pending_connection());
}

}  // namespace
}  // namespace dl
