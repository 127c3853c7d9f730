// Manifests shared by the release check tests.
#pragma once

#include <string>

#include "common/json.h"

namespace dl::test {

// A valid manifest announcing `version` on `channel` with an installer.
inline Json valid_manifest(const std::string& version = "0.2.0",
                           const std::string& channel = "alpha") {
  return Json::object({
      {"manifestSchemaVersion", 1},
      {"recorderVersion", version},
      {"releaseChannel", channel},
      {"minimumSupportedRecorderVersion", "0.1.0"},
      {"releaseNotesUrl", "https://releases.duskledger.example/notes/" + version},
      {"mandatory", false},
      {"supportedSteamBuilds", Json(JsonArray{Json(20251201), Json(20260115)})},
      {"installer",
       Json::object({
           {"url", "https://releases.duskledger.example/DuskLedgerRecorder-" + version + ".exe"},
           {"sha256", std::string(64, 'a')},
           {"signatureType", "authenticode"},
           {"publisher", "DuskLedger"},
       })},
  });
}

}  // namespace dl::test
