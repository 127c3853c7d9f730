// The identifier mapping that the journal migration produces and the file
// rewriting consumes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace dl::migration {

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
