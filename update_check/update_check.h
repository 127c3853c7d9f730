// The release check: the vendor's release manifest, validated strictly and
// compared with the running recorder's version and release channel. Serves
// the `check-update` command and the window's update check (which evaluates
// the packaged update-manifest.json when the online check fails).
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/defaults.h"
#include "common/json.h"
#include "http/http_client.h"

namespace dl {

// Comparable key of a semantic version: major.minor.patch with an optional
// pre-release part, ordered as Semantic Versioning 2.0.0 orders precedence.
// Numbers of any length are kept as digit text without leading zeros, so
// 01.2.3 equals 1.2.3 and no number overflows.
struct SemanticVersionKey {
  struct Identifier {
    bool numeric = false;
    std::string text;  // digits without leading zeros when numeric
  };
  std::string major, minor, patch;
  bool has_pre_release = false;
  std::vector<Identifier> pre_release;

  friend std::strong_ordering operator<=>(const SemanticVersionKey& a, const SemanticVersionKey& b);
  friend bool operator==(const SemanticVersionKey& a, const SemanticVersionKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Fails with ValueError "Invalid semantic version: <text>".
SemanticVersionKey semantic_version_key(std::string_view text);

// Returns the manifest unchanged when valid; otherwise fails with the
// ValueError of the first rule it breaks.
const Json& validate_update_manifest(const Json& manifest);

// The running recorder as the release check sees it.
struct RecorderRelease {
  std::string version;  // semantic version text
  std::string channel;  // "alpha", "beta" or "stable"
};

// Validates a manifest and returns the update result:
// status, currentVersion, latestVersion, releaseChannel, mandatory,
// installerAvailable, releaseNotesUrl, supportedSteamBuilds.
Json evaluate_update_manifest(const Json& manifest, const RecorderRelease& current);

// Fetches the manifest over HTTPS and evaluates it. A non-https address fails
// with ValueError "Recorder update manifests must use HTTPS" before any
// network activity; transport failures, time-outs and error statuses fail
// with the HTTPS client's failure (URLError, TimeoutError, HTTPError); an
// answer that is not UTF-8 or JSON with the reader's ValueError. The whole
// fetch ends within `limits.deadline_seconds` (60 s) and reads at most
// `limits.max_answer_bytes` (4 MiB); beyond either it fails (TimeoutError,
// URLError) as a transport failure does.
Json check_for_updates(const std::string& url, double timeout_seconds,
                       const RecorderRelease& current, const http::Limits& limits = {});

}  // namespace dl
