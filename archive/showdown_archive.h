// The Showdown archive: the Showdown record inside an envelope with the export
// time, the recorder's version, every lifecycle event of the Showdown and a
// validation block from the terminal completeness account. An archive that
// holds a private field never leaves `build_showdown_archive`, so it can be
// neither exported nor uploaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace dl {

inline constexpr int ARCHIVE_SCHEMA_VERSION = 2;
inline constexpr const char* ARCHIVE_KIND = "duskledger-showdown-archive";
inline constexpr const char* LOCAL_ACCOUNT_PATH_FINDING = "local account path";

// Builds, scans and returns the archive of one Showdown. Fails as
// `build_showdown` does, with ValueError "Recorder Showdown was not found" when
// the Showdown disappears meanwhile, and with ValueError "Archive contains a
// private field (<finding>)" when the privacy scan finds something.
Json build_showdown_archive(const std::filesystem::path& database,
                            const std::filesystem::path& data_dir,
                            const std::string& archive_showdown_id);

// The first private finding of a depth-first walk in writing order: a member
// name that is a sensitive key (as written), or "local account path" for a
// string holding a Windows user or account folder (\users\ or \accounts\, any
// case). Nothing when the value is clean.
std::optional<std::string> find_sensitive_value(const Json& value);

// The archive's identifier for an event key: the first 24 hex characters of
// the SHA-256 of the key's UTF-8 bytes.
std::string lifecycle_event_id(const std::string& event_key);

}  // namespace dl
