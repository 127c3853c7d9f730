// The game builds this recorder was released for: a build is supported only
// when its Steam build number and the digests of the game's executable and
// pack all match an entry of the version configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace dl {

inline constexpr const char* GAME_EXECUTABLE_NAME = "quorvel_showdown.exe";
inline constexpr const char* GAME_PACK_NAME = "quorvel_showdown.pck";

// One supported build of the version configuration.
struct SteamBuild {
  Json entry;  // the configured object; members are read where they are used
  // Members as integer/text; fail with KeyError/TypeError when absent or wrong.
  std::int64_t steam_build() const;
  std::string executable_sha256() const;
  std::string pack_sha256() const;
};

// The first configured build whose number equals `steam_build` and whose
// digests equal the given ones regardless of letter case; nothing otherwise.
std::optional<SteamBuild> supported_build(const std::vector<SteamBuild>& builds,
                                          std::int64_t steam_build, const std::string& exe_sha256,
                                          const std::string& pack_sha256);

// "Steam build {n} is not supported by DuskLedger Recorder {version}"
std::string unsupported_build_message(std::int64_t steam_build,
                                      const std::string& recorder_version);

using FileHasher = std::function<std::string(const std::filesystem::path&)>;

// Checks the installed game files: FileNotFoundError "The original game
// EXE/PCK were not found" before hashing anything, then RuntimeError
// "Unsupported or changed game executable", and only when the executable
// matched, RuntimeError "Unsupported or changed game pack".
void validate_game_build(const std::filesystem::path& game_dir, const std::string& exe_sha256,
                         const std::string& pack_sha256, const FileHasher& hasher = {});

}  // namespace dl
