// `duskledger-recorder --worker check-update` run as a user would.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_support.h"
#include "tests/update_check/manifest_fixtures.h"
#include "update_check/update_check.h"

namespace dl {
namespace {

using test::valid_manifest;

// Runs the real update check command against a loopback HTTPS service and judges it by exit
// status, standard output and the last line of standard error. Each test first registers the
// answers it needs with the service, then starts the worker through check_update, which hands the
// child a certificate authority in its environment. The requests recorded by the service, or
// connections waiting at a silent listener, show whether the command went out to the network at
// all.
const std::string MANIFEST_PATH = "/recorder/alpha/update-manifest.json";

// Trailing newlines are removed first, so "note\nValueError: x\n" gives "ValueError: x" and not an
// empty line. Text without a newline is returned whole.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

class CheckUpdateCommandTest : public test::ServiceTest {
 protected:
  // The child trusts the fixture's own authority unless `trusted` names another file.
  // SSL_CERT_FILE is set for the child alone; the test process keeps its environment.
  test::ProgramResult check_update(const std::vector<std::string>& options,
                                   std::optional<std::filesystem::path> trusted = std::nullopt) {
    std::vector<std::string> args = {"check-update"};
    args.insert(args.end(), options.begin(), options.end());
    return test::run_worker(args, {{"SSL_CERT_FILE", (trusted ? *trusted : ca_file()).string()}},
                            working_dir_.path());
  }
  std::string manifest_url() { return service().url(MANIFEST_PATH); }

  // Kept apart from the fixture's scratch_, which is used for certificate files, so that a test
  // can require this folder to stay empty.
  test::ScratchDir working_dir_;
};

TEST_F(CheckUpdateCommandTest, PrintsTheEvaluationAsIndentedJson) {
  Json manifest = valid_manifest("9.0.0", "alpha");
  manifest.set("mandatory", true);
  service().answer("GET", MANIFEST_PATH, {200, indented_json(manifest)});

  // One option is given as two arguments and the other in the "=" form, so both spellings are
  // exercised.
  auto result = check_update({"--manifest-url", manifest_url(), "--update-timeout=5"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The expected text comes from calling the evaluation directly; the literal checks below make
  // sure that the shared result is itself the right one.
  EXPECT_EQ(result.out, indented_json(evaluate_update_manifest(
                            manifest, recorder_release(test::shipped_config()))) +
                            "\n");
  EXPECT_EQ(parse_json(result.out).get("status").as_string(), "update-available");
  EXPECT_TRUE(parse_json(result.out).get("mandatory").as_bool());

  auto requests = service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"),
            "DuskLedger-Recorder/" + recorder_release(test::shipped_config()).version);
  // Neither a data directory nor a journal appears anywhere it could.
  EXPECT_TRUE(std::filesystem::is_empty(working_dir_.path()));
}

TEST_F(CheckUpdateCommandTest, FailuresEndWithStatusOneAndKindColonMessage) {
  service().answer("GET", "/unavailable", {503, R"({"error": "maintenance"})"});
  fake::ServiceAnswer slow{200, canonical_json(valid_manifest())};
  // Far longer than the 0.5 second limit used below, so the client gives up first.
  slow.delay_seconds = 30;
  service().answer("GET", "/slow", slow);
  Json stable = valid_manifest();
  stable.set("releaseChannel", "Stable");
  service().answer("GET", "/bad-channel", {200, canonical_json(stable)});
  // The seven bytes {"a": " fill positions 0 to 6, which puts the invalid byte 0xfe at position 7,
  // as the expected message says.
  service().answer("GET", "/not-utf8", {200, "{\"a\": \"\xfe\"}"});

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {"error status",
       {"--manifest-url", service().url("/unavailable")},
       "HTTPError: HTTP Error 503: Service Unavailable"},
      {"time-out",
       {"--manifest-url", service().url("/slow"), "--update-timeout", "0.5"},
       "TimeoutError: timed out after 0.5 seconds waiting for the answer"},
      {"invalid manifest",
       {"--manifest-url", service().url("/bad-channel")},
       "ValueError: Recorder update manifest has an invalid release channel"},
      {"invalid UTF-8",
       {"--manifest-url", service().url("/not-utf8")},
       "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xfe in position 7: invalid start "
       "byte"},
  };
  for (const auto& c : cases) {
    auto result = check_update(c.options);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // Only the last line is compared, so other diagnostics may come before it.
    EXPECT_EQ(last_line(result.err), c.expected) << c.name << "\n" << result.err;
  }
}

TEST_F(CheckUpdateCommandTest, TransportFailuresAreUrlErrors) {
  service().answer("GET", MANIFEST_PATH, {200, canonical_json(valid_manifest())});
  // The service's certificate was signed by the fixture's authority, but the child is told to
  // trust a different one, so the TLS handshake must fail.
  auto untrusted = check_update({"--manifest-url", manifest_url()}, other_ca_file());
  EXPECT_EQ(untrusted.exit_status, 1);
  // Only the start is compared, because the rest of the text comes from the TLS library.
  EXPECT_TRUE(last_line(untrusted.err).starts_with("URLError: SSL certificate problem"))
      << untrusted.err;

  // Binding to port 0 lets the system pick a free port; closing the socket then leaves a port
  // where nothing listens and a connection is refused.
  test::SilentListener closed;
  int port = closed.port();
  closed.close();
  auto refused =
      check_update({"--manifest-url", "https://127.0.0.1:" + std::to_string(port) + "/m.json"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(last_line(refused.err).starts_with("URLError: ")) << refused.err;
  // The first attempt failed before any HTTP request could be sent, and the second went to another
  // port.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(CheckUpdateCommandTest, PlainHttpAddressIsRefusedWithoutARequest) {
  test::SilentListener listener;
  auto result = check_update(
      {"--manifest-url", "http://127.0.0.1:" + std::to_string(listener.port()) + "/m.json"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(last_line(result.err), "ValueError: Recorder update manifests must use HTTPS");
  // The system completes TCP connections into the backlog without an accept, so even an attempt
  // that the client dropped before sending anything would normally show up here.
  EXPECT_FALSE(listener.has_pending_connection());
}

}  // namespace
}  // namespace dl
