#include "recorder/config.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "common/failure.h"
#include "platform/platform.h"

namespace dl {
namespace {

const Json& required_member(const Json& object, const char* name) {
  const Json* value = object.find(name);
  if (!value) {
    throw Failure("KeyError", std::string("'") + name + "'");
  }
  return *value;
}

// Integer conversion as the configuration allows it: an integer, a float
// (truncated) or decimal text.
std::int64_t to_integer(const Json& value, const char* name) {
  if (value.is_integer()) return value.as_int64();
  if (value.is_float() && std::isfinite(value.as_float())) {
    return static_cast<std::int64_t>(value.as_float());
  }
  if (value.is_string()) {
    std::string text = value.as_string();
    std::int64_t result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return result;
  }
  throw Failure("ValueError", std::string("invalid integer value for ") + name);
}

// Text conversion: strings as they are, numbers and booleans in their JSON text.
std::string to_text(const Json& value) {
  if (value.is_string()) return value.as_string();
  return canonical_json(value);
}

}  // namespace

std::int64_t SteamBuild::steam_build() const {
  return to_integer(required_member(entry, "steamBuild"), "steamBuild");
}
std::string SteamBuild::executable_sha256() const {
  return to_text(required_member(entry, "executableSha256"));
}
std::string SteamBuild::pack_sha256() const { return to_text(required_member(entry, "packSha256")); }

RecorderConfig load_recorder_config(const std::filesystem::path& path) {
  const Json value = load_json_file(path);
  const Json* schema = value.find("configSchemaVersion");
  if (!value.is_object() || !schema || !(*schema == Json(1))) {
    throw Failure("RuntimeError", "Recorder version configuration is invalid");
  }
  const Json& builds = value.get("supportedSteamBuilds");
  if (!builds.is_array() || builds.size() == 0) {
    throw Failure("RuntimeError", "Recorder version configuration has no supported Steam builds");
  }
  RecorderConfig config;
  config.data_schema_version =
      to_integer(required_member(value, "dataSchemaVersion"), "dataSchemaVersion");
  config.recorder_version = to_text(required_member(value, "recorderVersion"));
  config.release_channel = to_text(required_member(value, "releaseChannel"));
  config.showdown_archive_schema_version = to_integer(
      required_member(value, "showdownArchiveSchemaVersion"), "showdownArchiveSchemaVersion");
  config.update_manifest_url = to_text(required_member(value, "updateManifestUrl"));
  for (const Json& entry : builds.as_array()) config.supported_steam_builds.push_back({entry});
  return config;
}

std::filesystem::path program_dir() { return platform::executable_path().parent_path(); }

const RecorderConfig& recorder_config() {
  static const RecorderConfig config = load_recorder_config(program_dir() / CONFIG_FILE_NAME);
  return config;
}

Json version_information(const RecorderConfig& config) {
  JsonArray builds;
  for (const SteamBuild& build : config.supported_steam_builds) builds.emplace_back(build.steam_build());
  return Json::object({
      {"recorderVersion", config.recorder_version},
      {"releaseChannel", config.release_channel},
      {"dataSchemaVersion", config.data_schema_version},
      {"showdownArchiveSchemaVersion", config.showdown_archive_schema_version},
      {"updateManifestUrl", config.update_manifest_url},
      {"supportedSteamBuilds", Json(std::move(builds))},
  });
}

Json version_information() { return version_information(recorder_config()); }

}  // namespace dl
