// The version configuration (recorder-version.json beside the program files),
// read once at start-up by the entry point and passed to what needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/game_build.h"
#include "common/json.h"
#include "journal/journal.h"
#include "update_check/update_check.h"

namespace dl {

struct RecorderConfig {
  std::int64_t data_schema_version = 0;
  std::string recorder_version;
  std::string release_channel;
  std::int64_t showdown_archive_schema_version = 0;
  std::string update_manifest_url;
  std::vector<SteamBuild> supported_steam_builds;  // never empty
  const SteamBuild& default_build() const { return supported_steam_builds.front(); }
};

inline constexpr const char* CONFIG_FILE_NAME = "recorder-version.json";

// Reads and checks a configuration file.
RecorderConfig load_recorder_config(const std::filesystem::path& path);
// What the running process knows of itself: read once by the entry point and
// passed down, so that nothing below the shell asks for it again.
struct ProcessFacts {
  std::filesystem::path executable;      // the running program, symbolic links resolved
  std::optional<std::string> time_zone;  // TZ, which local times follow
  // The folder of the running program, where its resource files lie.
  std::filesystem::path program_dir() const { return executable.parent_path(); }
};
// The facts of this process: the platform's executable path and TZ.
ProcessFacts read_process_facts();
// The configuration beside the running executable; the entry point loads it
// once and passes it on.
RecorderConfig load_program_config(const ProcessFacts& facts);
// Version information object (the output of `version`).
Json version_information(const RecorderConfig& config);
// The values every opening of the journal records.
JournalMeta journal_meta(const RecorderConfig& config);
// The running recorder as the release check sees it.
RecorderRelease recorder_release(const RecorderConfig& config);

}  // namespace dl
