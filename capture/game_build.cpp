/*
 * Decides in two separate ways whether a game is a configured build. supported_build compares
 * values already known with the configured entries and answers with a copy of the match or
 * nothing, while validate_game_build hashes the installed files and throws a Failure on the first
 * difference.
 */
#include "capture/game_build.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/config_values.h"
#include "common/digest.h"
#include "failure/failure.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

// The character goes through unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::int64_t SteamBuild::steam_build() const {
  return config_integer(required_member(entry, "steamBuild"), "steamBuild");
}
std::string SteamBuild::executable_sha256() const {
  return config_text(required_member(entry, "executableSha256"));
}
std::string SteamBuild::pack_sha256() const {
  return config_text(required_member(entry, "packSha256"));
}

std::optional<SteamBuild> supported_build(const std::vector<SteamBuild>& builds,
                                          std::int64_t steam_build, const std::string& exe_sha256,
                                          const std::string& pack_sha256) {
  const std::string exe = lower(exe_sha256);
  const std::string pack = lower(pack_sha256);
  for (const SteamBuild& build : builds) {
    // The number is tested first, so digests of entries for other builds are not read and a
    // malformed one there causes no failure. The number itself is read from each entry up to the
    // match and has to be valid.
    if (build.steam_build() == steam_build && lower(build.executable_sha256()) == exe &&
        lower(build.pack_sha256()) == pack) {
      return build;
    }
  }
  return std::nullopt;
}

std::string unsupported_build_message(std::int64_t steam_build,
                                      const std::string& recorder_version) {
  return "Steam build " + std::to_string(steam_build) +
         " is not supported by DuskLedger Recorder " + recorder_version;
}

void validate_game_build(const fs::path& game_dir, const std::string& exe_sha256,
                         const std::string& pack_sha256, const FileHasher& hasher) {
  const fs::path executable = game_dir / GAME_EXECUTABLE_NAME;
  const fs::path pack = game_dir / GAME_PACK_NAME;
  if (!is_regular(executable) || !is_regular(pack)) {
    throw Failure(kind::FileNotFoundError, "The original game EXE/PCK were not found");
  }
  // An empty hasher means sha256_file. The expected digest is lowered but the computed one is
  // compared as it comes, so a custom hasher has to return lower-case text.
  auto digest = [&](const fs::path& path) { return hasher ? hasher(path) : sha256_file(path); };
  if (digest(executable) != lower(exe_sha256)) {
    throw Failure(kind::RuntimeError, "Unsupported or changed game executable");
  }
  if (digest(pack) != lower(pack_sha256)) {
    throw Failure(kind::RuntimeError, "Unsupported or changed game pack");
  }
}

}  // namespace dl
