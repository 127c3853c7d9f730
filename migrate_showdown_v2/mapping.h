// The identifier mapping that the journal migration produces and the file
// rewriting consumes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace dl::migration {

inline constexpr const char* SOURCE_RUN_FINGERPRINT_SCHEME = "duskledger-showdown-recorder-v1";
inline constexpr const char* FULL_SHOWDOWN_ID =
    "^showdown-[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
inline constexpr int ID_ALLOCATION_ATTEMPTS = 8;

// One Showdown's identifiers before and after the migration.
struct MappingRow {
  std::string old_showdown_id;
  std::string showdown_id;
  std::string source_run_fingerprint_digest;

  // {oldShowdownId, showdownId, sourceRunFingerprintDigest}
  Json to_json() const;
  friend bool operator==(const MappingRow&, const MappingRow&) = default;
};

// True when the whole text matches FULL_SHOWDOWN_ID.
bool is_full_showdown_id(const std::string& text);

// "showdown-" and the first 16 hex characters of the SHA-256 of the old
// identifier: the short form that the earliest builds derived from it.
std::string legacy_short_id(const std::string& old_showdown_id);

// Looks identifiers up by their old form, their new form and the legacy
// short form of the old one; a later row replaces an earlier one under an
// equal key.
class IdentifierMap {
 public:
  explicit IdentifierMap(const std::vector<MappingRow>& rows);
  const MappingRow* find(const std::string& identifier) const;

 private:
  std::unordered_map<std::string, MappingRow> rows_;
};

}  // namespace dl::migration
