#include "migration/json_files.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "migration/path_order.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::migration {
namespace fs = std::filesystem;

namespace {

constexpr const char* ARCHIVE_KIND = "duskledger-showdown-archive";
constexpr const char* CONTENT_FOLDERS[] = {EVIDENCE_FOLDER, REPLAYS_FOLDER, EXPORTS_FOLDER};
// Exports are missing here because they are files named by identifier, not folders; export_pass
// renames those.
constexpr const char* IDENTIFIED_FOLDERS[] = {EVIDENCE_FOLDER, REPLAYS_FOLDER};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// A NUL byte is refused too: JSON text cannot hold one, and the reader would
// otherwise take such bytes for UTF-16 or UTF-32 text.
bool is_strict_utf8_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
}

// Reads a file as UTF-8 JSON text; every failure is a Failure.
Json read_json_text_file(const fs::path& path) {
  const std::string bytes = read_file_bytes(path);
  if (!is_strict_utf8_text(bytes)) {
    throw Failure(kind::UnicodeDecodeError, "'" + path.string() + "' is not UTF-8 text");
  }
  return parse_json(bytes);
}

// The comparison is numeric, so a version written as 1.0 counts like 1.
bool is_number_one(const Json& value) { return value.is_number() && value.as_number() == 1.0; }
bool is_number_two(const Json& value) { return value.is_number() && value.as_number() == 2.0; }

// The identifier as text, for the look-up and the failure message.
std::string identifier_text(const Json* value) {
  // A missing identifier reaches only the failure message; upgrade_legacy_archive does not look it
  // up.
  if (value == nullptr) return "None";
  if (value->is_string()) return value->as_string();
  return canonical_json(*value);
}

void upgrade_legacy_archive(Json& archive, const IdentifierMap& map) {
  Json* showdown = archive.find("showdown");
  if (showdown == nullptr || !showdown->is_object()) {
    throw Failure(kind::ValueError, "Legacy Archive has no Showdown record");
  }
  // The identifier is looked up as text: old builds that stored a number as
  // the Showdown's identifier have it in the map in its text form.
  const Json* identifier = showdown->find("showdownId");
  // convert_object has already put the new identifier here if the old one was text. The look-up
  // still succeeds because the map also knows identifiers by their new form.
  const MappingRow* row = identifier != nullptr ? map.find(identifier_text(identifier)) : nullptr;
  if (row == nullptr) {
    throw Failure(kind::ValueError,
                  "Legacy Archive Showdown ID is not present in the SQLite migration map: " +
                      identifier_text(identifier));
  }
  archive.set("archiveSchemaVersion", 2);
  showdown->set("schemaVersion", 2);
  showdown->set("showdownId", row->showdown_id);
  showdown->set("sourceRunFingerprint",
                Json::object({{"scheme", FINGERPRINT_SCHEME},
                              {"digest", row->source_run_fingerprint_digest}}));
}

Json convert_object(const Json& value, const IdentifierMap& map) {
  JsonObject members;
  // A name met twice keeps the position of the first and takes the value of
  // the last one; positions are looked up, so that an object of any size is
  // converted in N log N.
  std::map<std::string, std::size_t, std::less<>> position;
  for (const auto& [name, member] : value.as_object()) {
    const std::string converted = name == "publicShowdownId" ? "showdownId" : name;
    Json replaced = replace_legacy_values(member, map);
    const auto [at, is_new] = position.try_emplace(converted, members.size());
    if (is_new) {
      members.emplace_back(converted, std::move(replaced));
    } else {
      members[at->second].second = std::move(replaced);
    }
  }
  Json result(std::move(members));
  if (Json* identifier = result.find("showdownId"); identifier && identifier->is_string()) {
    if (const MappingRow* row = map.find(identifier->as_string())) *identifier = row->showdown_id;
  }
  const Json& kind = result.get("kind");
  if (kind.is_string() && kind.as_string() == ARCHIVE_KIND &&
      is_number_one(result.get("archiveSchemaVersion"))) {
    upgrade_legacy_archive(result, map);
  }
  return result;
}

bool same_number(const Json& a, const Json& b) {
  // Comparing digits keeps integers beyond 64 bits exact, where a conversion to double could make
  // different ones look equal.
  if (a.is_integer() && b.is_integer()) return a.as_integer().text() == b.as_integer().text();
  const double x = a.as_number();
  const double y = b.as_number();
  // NaN counts as equal to NaN, unlike with ==, so that an unconverted value is not taken for a
  // change.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (a.is_integer() != b.is_integer()) {
    // An integer equals a float only when the float is that whole number.
    const Json& integer = a.is_integer() ? a : b;
    const double real = a.is_integer() ? y : x;
    if (!std::isfinite(real) || std::trunc(real) != real) return false;
    if (!integer.as_integer().fits()) return integer.as_number() == real;
    // The upper bound is excluded because 2^63 is itself a double but does not fit the signed
    // type, and casting it would be undefined. The lower bound, -2^63, does fit.
    if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return false;
    // Comparing as integers avoids rounding: 9007199254740993 and 9007199254740992.0 are equal as
    // doubles but differ here.
    return static_cast<std::int64_t>(real) == integer.as_integer().value;
  }
  return x == y;
}

Json without_member(const Json& object, std::string_view name) {
  Json copy = object;
  copy.erase(name);
  return copy;
}

void content_pass(const fs::path& data_dir, const IdentifierMap& map, JsonFileCounters& counters) {
  for (const char* folder_name : CONTENT_FOLDERS) {
    const fs::path folder = data_dir / folder_name;
    std::error_code error;
    // A missing folder is skipped and not counted as a failure.
    if (!fs::is_directory(folder, error)) continue;
    for (const fs::path& relative : list_files_in_path_order(folder)) {
      if (!has_json_suffix(relative)) continue;
      const fs::path file = folder / relative;
      try {
        const Json parsed = read_json_text_file(file);
        const Json converted = replace_legacy_values(parsed, map);
        // Only a change of content causes a write. Layout and member order do not count, so a file
        // that needs no conversion keeps its bytes.
        if (same_json_value(parsed, converted)) continue;
        atomic_write_json(file, converted);
        ++counters.rewritten_json_files;
      } catch (const std::exception&) {
        ++counters.failed_json_files;
      }
    }
  }
}

void folder_pass(const fs::path& data_dir, const std::vector<MappingRow>& mapping) {
  for (const MappingRow& row : mapping) {
    if (row.showdown_id == row.old_showdown_id) continue;
    // An old identifier with separators or dots would name a folder outside
    // evidence/ or replays/; such a folder is not ours to move.
    if (!is_plain_file_name(row.old_showdown_id) || !is_plain_file_name(row.showdown_id)) continue;
    for (const char* folder_name : IDENTIFIED_FOLDERS) {
      const fs::path source = data_dir / folder_name / row.old_showdown_id;
      const fs::path target = data_dir / folder_name / row.showdown_id;
      if (!platform::path_exists(source) || platform::path_exists(target)) continue;
      // Durable before the next start can take the migration for finished.
      platform::file_system().rename(source, target);
      platform::file_system().flush_folder(target.parent_path());
    }
  }
}

// The canonical export name of a schema 2 archive, or nothing when the file
// is not such an archive. Fails with ValueError for an archive whose
// identifier cannot stand as a file name.
std::optional<fs::path> export_target(const Json& archive, const fs::path& exports) {
  if (!archive.is_object() || !is_number_two(archive.get("archiveSchemaVersion"))) return {};
  const Json& showdown = archive.get("showdown");
  if (!showdown.is_object()) return {};
  const Json& identifier = showdown.get("showdownId");
  if (!identifier.is_string()) return {};
  // The identifier comes from the file's content, so it is checked before it becomes part of a
  // path; "../x" would otherwise lead out of the exports folder.
  if (!is_plain_file_name(identifier.as_string())) {
    throw Failure(kind::ValueError,
                  "Export Showdown ID cannot name a file: " + identifier.as_string());
  }
  return exports / (identifier.as_string() + EXPORT_SUFFIX);
}

bool is_same_file(const fs::path& file, const fs::path& target) {
  if (file.filename() == target.filename()) return true;
  // On a file system that ignores letter case the two names may be one file.
  std::error_code error;
  // A target that does not exist makes this call report an error, which counts as a different
  // file.
  return fs::equivalent(file, target, error) && !error;
}

void consolidate_export(const fs::path& file, const fs::path& exports, JsonFileCounters& counters) {
  const Json archive = read_json_text_file(file);
  const std::optional<fs::path> target = export_target(archive, exports);
  if (!target || is_same_file(file, *target)) return;
  std::error_code error;
  const bool target_exists = fs::exists(*target, error);
  if (target_exists) {
    const Json existing = read_json_text_file(*target);
    if (!existing.is_object() || !same_json_value(without_member(archive, "exportedAt"),
                                                  without_member(existing, "exportedAt"))) {
      throw Failure(kind::ValueError,
                    "Conflicting migrated exports target " + target->filename().string());
    }
    if (!platform::file_system().remove(file))
      throw platform::failure_for(std::make_error_code(std::errc::no_such_file_or_directory), file);
  } else {
    platform::file_system().rename(file, *target);
  }
  platform::file_system().flush_folder(exports);
  ++counters.consolidated_export_files;
}

void export_pass(const fs::path& data_dir, JsonFileCounters& counters) {
  const fs::path exports = exports_dir(data_dir);
  std::error_code error;
  if (!fs::is_directory(exports, error)) return;
  for (const fs::path& name : list_direct_files_in_path_order(exports)) {
    if (!has_json_suffix(name)) continue;
    try {
      consolidate_export(exports / name, exports, counters);
    } catch (const std::exception&) {
      ++counters.failed_json_files;
    }
  }
}

}  // namespace

Json JsonFileCounters::to_json() const {
  return Json::object({{"rewrittenJsonFiles", rewritten_json_files},
                       {"consolidatedExportFiles", consolidated_export_files},
                       {"failedJsonFiles", failed_json_files}});
}

// Builds a new value and leaves the input alone, which lets content_pass compare the two. Bare
// strings are returned unchanged even if they equal an old identifier: only a showdownId or
// publicShowdownId member is mapped, so an array of identifiers stays as it was.
Json replace_legacy_values(const Json& value, const IdentifierMap& map) {
  if (value.is_array()) {
    JsonArray converted;
    converted.reserve(value.as_array().size());
    for (const Json& element : value.as_array()) {
      converted.push_back(replace_legacy_values(element, map));
    }
    return Json(std::move(converted));
  }
  if (value.is_object()) return convert_object(value, map);
  return value;
}

bool same_json_value(const Json& a, const Json& b) {
  // Numbers come before the type test because 2 and 2.0 may differ in type yet be equal.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return a.as_bool() == b.as_bool();
    case Json::Type::String: return a.as_string() == b.as_string();
    case Json::Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::Type::Object: {
      // Members are matched by name, not position. With equal sizes and unique names, finding each
      // member of a in b leaves no room for an extra one in b.
      if (a.size() != b.size()) return false;
      for (const auto& [name, member] : a.as_object()) {
        const Json* other = b.find(name);
        if (other == nullptr || !same_json_value(member, *other)) return false;
      }
      return true;
    }
    default: return false;  // numbers are handled above
  }
}

JsonFileCounters rewrite_json_files(const fs::path& data_dir,
                                    const std::vector<MappingRow>& mapping,
                                    const std::function<void(std::string_view)>& after_step) {
  const IdentifierMap map(mapping);
  JsonFileCounters counters;
  const auto reached = [&after_step](std::string_view step) {
    if (after_step) after_step(step);
  };
  content_pass(data_dir, map, counters);
  reached("content-rewritten");
  folder_pass(data_dir, mapping);
  reached("folders-renamed");
  export_pass(data_dir, counters);
  reached("exports-consolidated");
  return counters;
}

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set contains a NUL, at which a plain literal would end, losing
  // the NUL and the colon. The colon matters on Windows, where it marks a drive or a stream.
  return name.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos;
}

}  // namespace dl::migration
