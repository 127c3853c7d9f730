// The version configuration (recorder-version.json beside the program files),
// read once at start-up; its values are constants for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace dl {

struct SteamBuild {
  Json entry;  // the configured object; members are read where they are used
  // Members as integer/text; fail with KeyError/TypeError when absent or wrong.
  std::int64_t steam_build() const;
  std::string executable_sha256() const;
  std::string pack_sha256() const;
};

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
// The folder of the running executable (symbolic links resolved).
std::filesystem::path program_dir();
// The process-wide configuration, loaded from beside the executable on first use.
const RecorderConfig& recorder_config();
// Version information object (the output of `version`).
Json version_information(const RecorderConfig& config);
Json version_information();

}  // namespace dl
