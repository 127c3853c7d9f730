// Bringing the data directory's JSON files to the current identifiers after
// the journal has been migrated: evidence and replay files, their folders, and
// exported archives (legacy archives upgraded, exports gathered under their
// canonical names). A bad file never stops the rewriting: it is counted and
// left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "migration/mapping.h"

namespace dl::migration {

struct JsonFileCounters {
  std::int64_t rewritten_json_files = 0;
  std::int64_t consolidated_export_files = 0;
  std::int64_t failed_json_files = 0;

  // {rewrittenJsonFiles, consolidatedExportFiles, failedJsonFiles}
  Json to_json() const;
  friend bool operator==(const JsonFileCounters&, const JsonFileCounters&) = default;
};

// A converted copy of `value`: `publicShowdownId` members become `showdownId`,
// every mapped `showdownId` text becomes the current identifier, and archives
// of schema 1 are upgraded to schema 2. Fails with ValueError for a legacy
// archive without a Showdown record or whose Showdown is not in the map.
Json replace_legacy_values(const Json& value, const IdentifierMap& map);

// Equality of JSON values as the rewriting needs it: objects by their members
// regardless of order, arrays element by element, numbers by value (1 == 1.0),
// and a NaN equal to a NaN, so that a file holding NaN is not seen as changed.
bool same_json_value(const Json& a, const Json& b);

// Content pass, folder pass and export pass over <data_dir>/evidence,
// <data_dir>/replays and <data_dir>/exports. A failure to rename an evidence
// or replay folder is passed on; per-file failures are counted. Each pass is
// durable when it ends (files, renames and removals flushed), and running the
// three again after any of them was cut off finishes what was left: a file
// already converted converts to itself, a folder already renamed is skipped.
// `after_step` (tests) is called after "content-rewritten",
// "folders-renamed" and "exports-consolidated".
JsonFileCounters rewrite_json_files(const std::filesystem::path& data_dir,
                                    const std::vector<MappingRow>& mapping,
                                    const std::function<void(std::string_view)>& after_step = {});

// True when `name` can stand as one folder or file name inside a folder: not
// empty, not "." or "..", and without separators or NUL characters. Names
// taken from the journal or from files are checked with it before they are
// joined to a path.
bool is_plain_file_name(const std::string& name);

}  // namespace dl::migration
