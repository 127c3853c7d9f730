/*
 * Fetches an update manifest over HTTPS, checks it field by field and reports how the running
 * release stands to the one it announces. check_for_updates makes the request and hands the parsed
 * JSON to evaluate_update_manifest, which validates first so that its later reads can rely on the
 * types. Versions become keys that hold digit text rather than integers, and one ordering over
 * those keys feeds both the status and the mandatory flag. A malformed version or manifest ends in
 * a ValueError, not in a status.
 */
#include "update_check/update_check.h"

#include <algorithm>

#include "failure/failure.h"
#include "http/http_client.h"

namespace dl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void invalid_version(std::string_view text) {
  throw Failure(kind::ValueError, "Invalid semantic version: " + std::string(text));
}

// Decimal digit text without leading zeros ("007" -> "7", "0" -> "0").
std::string strip_zeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

// Numbers held as digit text without leading zeros compare by length first.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the larger number, so 10 ranks above 9, and equal
  // lengths compare digit by digit. Nothing is converted to an integer, so a long number cannot
  // overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const SemanticVersionKey::Identifier& a,
                                         const SemanticVersionKey::Identifier& b) {
  // A numeric identifier ranks below a textual one, so 1.0.0-1 comes before 1.0.0-alpha.
  if (a.numeric != b.numeric)
    return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.numeric) return compare_numbers(a.text, b.text);
  // Pre-release text is ASCII, so byte order is character-code order.
  return a.text.compare(b.text) <=> 0;
}

// Takes a pointer so that a missing member, passed as null, fails in the same way as one of the
// wrong type.
bool is_nonempty_string(const Json* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

bool is_https(const Json* value) {
  return value != nullptr && value->is_string() && http::url_scheme(value->as_string()) == "https";
}

bool is_lower_hex_digest(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f');
         });
}

bool is_positive_integer(const Json& value) {
  // Json keeps booleans and floats apart from integers, so true and 12.0 fail here.
  if (!value.is_integer()) return false;
  const JsonInteger& number = value.as_integer();
  if (number.fits()) return number.value > 0;
  // An integer that does not fit cannot be zero, so its sign alone decides.
  return !number.wide.starts_with("-");
}

// Always throws, and callers count on it: after a failed test they go straight on to use the
// member they tested.
void fail(const char* message) { throw Failure(kind::ValueError, message); }

bool has_installer(const Json& manifest) {
  const Json* installer = manifest.find("installer");
  return installer != nullptr && !installer->is_null();
}

}  // namespace

std::strong_ordering operator<=>(const SemanticVersionKey& a, const SemanticVersionKey& b) {
  for (auto part :
       {&SemanticVersionKey::major, &SemanticVersionKey::minor, &SemanticVersionKey::patch}) {
    if (auto order = compare_numbers(a.*part, b.*part); order != 0) return order;
  }
  if (a.has_pre_release != b.has_pre_release) {
    // A release ranks above every pre-release of the same numbers.
    return a.has_pre_release ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // The first differing pair decides: beta.2 ranks below beta.11 because 2 and 11 compare as
  // numbers, not as text.
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0)
      return order;
  }
  // When the shared identifiers are equal the longer list ranks higher, so alpha comes before
  // alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// Walks the text once: three numbers, then either the end or a hyphen and a pre-release part.
// Leading zeros are accepted and dropped, so 1.02.0 gives the same numbers as 1.2.0, while build
// metadata after a plus sign is refused.
SemanticVersionKey semantic_version_key(std::string_view text) {
  SemanticVersionKey key;
  std::size_t position = 0;
  // Reads one run of digits and, when asked, the dot behind it, leaving position at the next
  // unread character. The three calls below must therefore stay in this order.
  auto read_number = [&](bool dot_follows) {
    std::size_t start = position;
    while (position < text.size() && is_digit(text[position])) ++position;
    if (position == start) invalid_version(text);
    std::string number = strip_zeros(text.substr(start, position - start));
    if (dot_follows) {
      if (position >= text.size() || text[position] != '.') invalid_version(text);
      ++position;
    }
    return number;
  };
  key.major = read_number(true);
  key.minor = read_number(true);
  key.patch = read_number(false);
  if (position == text.size()) return key;
  if (text[position] != '-') invalid_version(text);
  // Only the first hyphen separates: in 1.0.0-rc-1 the pre-release is the single textual
  // identifier rc-1.
  std::string_view pre_release = text.substr(position + 1);
  if (pre_release.empty()) invalid_version(text);
  for (char c : pre_release) {
    if (!(is_letter(c) || is_digit(c) || c == '.' || c == '-')) invalid_version(text);
  }
  key.has_pre_release = true;
  // Split at every ".": "a..b" has an empty identifier in the middle.
  std::size_t start = 0;
  while (true) {
    std::size_t dot = pre_release.find('.', start);
    std::string_view identifier =
        pre_release.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test matters because all_of is true for an empty range; without it an empty
    // identifier would become the number 0.
    bool numeric =
        !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
    key.pre_release.push_back(
        {numeric, numeric ? strip_zeros(identifier) : std::string(identifier)});
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

// Hands back the very manifest it was given, by reference, once the checks have passed; the first
// failing check throws.
const Json& validate_update_manifest(const Json& manifest) {
  const Json* schema = manifest.is_object() ? manifest.find("manifestSchemaVersion") : nullptr;
  if (schema == nullptr || !schema->is_number() || !(*schema == Json(1))) {
    fail("Unsupported Recorder update manifest");
  }
  for (const char* name : {"recorderVersion", "releaseChannel", "minimumSupportedRecorderVersion",
                           "releaseNotesUrl"}) {
    if (!is_nonempty_string(manifest.find(name)))
      fail("Recorder update manifest is missing required fields");
  }
  // Called only to throw on a malformed version; the key is discarded.
  semantic_version_key(manifest.get("recorderVersion").as_string());
  semantic_version_key(manifest.get("minimumSupportedRecorderVersion").as_string());
  const std::string& channel = manifest.get("releaseChannel").as_string();
  if (channel != "alpha" && channel != "beta" && channel != "stable") {
    fail("Recorder update manifest has an invalid release channel");
  }
  if (!is_https(manifest.find("releaseNotesUrl"))) fail("Recorder release notes must use HTTPS");
  const Json* mandatory = manifest.find("mandatory");
  if (mandatory == nullptr || !mandatory->is_bool()) {
    fail("Recorder update manifest has an invalid mandatory flag");
  }
  const Json* builds = manifest.find("supportedSteamBuilds");
  if (builds == nullptr || !builds->is_array() || builds->as_array().empty() ||
      !std::all_of(builds->as_array().begin(), builds->as_array().end(), is_positive_integer)) {
    fail("Recorder update manifest has invalid Steam builds");
  }
  // The installer is optional: when it is absent or null the manifest still validates, and a newer
  // version is then reported as release-announced.
  if (has_installer(manifest)) {
    const Json& installer = *manifest.find("installer");
    if (!installer.is_object() || !is_https(installer.find("url")))
      fail("Recorder installer must use HTTPS");
    if (!is_lower_hex_digest(installer.find("sha256")))
      fail("Recorder installer has an invalid SHA-256");
    const Json* signature = installer.find("signatureType");
    bool signature_ok =
        signature != nullptr && signature->is_string() && signature->as_string() == "authenticode";
    if (!signature_ok || !is_nonempty_string(installer.find("publisher"))) {
      fail("Recorder installer signature metadata is invalid");
    }
  }
  return manifest;
}

Json evaluate_update_manifest(const Json& manifest, const RecorderRelease& current_release) {
  validate_update_manifest(manifest);
  const std::string& latest_version = manifest.get("recorderVersion").as_string();
  SemanticVersionKey current = semantic_version_key(current_release.version);
  SemanticVersionKey latest = semantic_version_key(latest_version);
  SemanticVersionKey minimum =
      semantic_version_key(manifest.get("minimumSupportedRecorderVersion").as_string());
  bool installer = has_installer(manifest);

  std::string status;
  // The channel is tested first, so a newer version on another channel gives channel-mismatch
  // rather than an update.
  if (manifest.get("releaseChannel").as_string() != current_release.channel) {
    status = "channel-mismatch";
  } else if (latest > current) {
    status = installer ? "update-available" : "release-announced";
  } else if (latest == current) {
    status = "up-to-date";
  } else {
    status = "development-version";
  }
  // Being below the minimum makes the update mandatory whatever the manifest's flag says, as with
  // 1.2.0 against a minimum of 1.3.0. The flag itself counts only while the manifest's version is
  // newer, so it has no effect on a release already up to date. The status plays no part here.
  bool mandatory = current < minimum || (manifest.get("mandatory").as_bool() && latest > current);

  return Json::object({
      {"status", status},
      {"currentVersion", current_release.version},
      {"latestVersion", latest_version},
      {"releaseChannel", current_release.channel},
      {"mandatory", mandatory},
      {"installerAvailable", installer},
      {"releaseNotesUrl", manifest.get("releaseNotesUrl")},
      {"supportedSteamBuilds", manifest.get("supportedSteamBuilds")},
  });
}

Json check_for_updates(const std::string& url, double timeout_seconds,
                       const RecorderRelease& current) {
  // Tested before the request is built, so nothing is sent to an address with another scheme.
  if (http::url_scheme(url) != "https") fail("Recorder update manifests must use HTTPS");
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "DuskLedger-Recorder/" + current.version}};
  request.timeout_seconds = timeout_seconds;
  // A moved manifest may redirect, but only to another https address.
  request.follow_redirects = true;
  http::Response response = http::send_request(request);
  http::raise_for_status(response);
  Json manifest = http::parse_json_body(response.body);
  return evaluate_update_manifest(manifest, current);
}

}  // namespace dl
