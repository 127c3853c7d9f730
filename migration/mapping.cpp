/*
 * Stores each mapping row under three keys, so that the file rewriting can resolve an identifier
 * in whichever form a file holds it.
 */
#include "migration/mapping.h"

#include "common/digest.h"
#include "journal/journal.h"

namespace dl::migration {

Json MappingRow::to_json() const {
  return Json::object({{"oldShowdownId", old_showdown_id},
                       {"showdownId", showdown_id},
                       {"sourceRunFingerprintDigest", source_run_fingerprint_digest}});
}

std::string legacy_short_id(const std::string& old_showdown_id) {
  return "showdown-" + sha256_bytes(old_showdown_id).substr(0, 16);
}

IdentifierMap::IdentifierMap(const std::vector<MappingRow>& rows) {
  for (const auto& row : rows) {
    rows_.insert_or_assign(row.old_showdown_id, row);
    rows_.insert_or_assign(row.showdown_id, row);
    rows_.insert_or_assign(legacy_short_id(row.old_showdown_id), row);
  }
}

// The pointer refers into rows_, so it must not outlive this map; null means that the identifier
// is not mapped.
const MappingRow* IdentifierMap::find(const std::string& identifier) const {
  const auto it = rows_.find(identifier);
  return it == rows_.end() ? nullptr : &it->second;
}

}  // namespace dl::migration
