/*
 * Turns the JSON settings beside the executable into a RecorderConfig and refuses values this
 * build cannot work with. Loading fails with an exception rather than handing back a half-filled
 * object. The remaining functions reshape a loaded configuration into what the `version` output,
 * the journal and the release check need. The process facts are read first, because the
 * configuration's path is derived from them.
 */
#include "recorder/config.h"

#include "common/config_values.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {
namespace {

// Each entry pairs the number from the file (first) with the constant compiled into this build
// (second). Only equality passes: with 4 in the file and 5 in the build, loading stops, and so it
// does the other way round.
void refuse_other_schema_versions(const RecorderConfig& config) {
  const std::pair<const char*, std::pair<std::int64_t, std::int64_t>> checks[] = {
      {"dataSchemaVersion", {config.data_schema_version, DATA_SCHEMA_VERSION}},
      {"showdownArchiveSchemaVersion",
       {config.showdown_archive_schema_version, SHOWDOWN_ARCHIVE_SCHEMA_VERSION}},
  };
  for (const auto& [name, values] : checks) {
    if (values.first != values.second) {
      throw Failure(kind::RuntimeError, std::string("Recorder version configuration has ") + name +
                                            " " + std::to_string(values.first) +
                                            ", but this build writes " +
                                            std::to_string(values.second));
    }
  }
}

}  // namespace

RecorderConfig load_recorder_config(const std::filesystem::path& path) {
  const Json value = load_json_file(path, SETTINGS_FILE_LIMIT);
  const Json* schema = value.find("configSchemaVersion");
  // The null test must stay ahead of the dereference, since a missing key leaves `schema` null.
  // Only the number 1 is accepted.
  if (!value.is_object() || !schema || !(*schema == Json(1))) {
    throw Failure(kind::RuntimeError, "Recorder version configuration is invalid");
  }
  const Json& builds = value.get("supportedSteamBuilds");
  // Refusing an empty list here is what lets `default_build()` call `front()` without a check of
  // its own.
  if (!builds.is_array() || builds.size() == 0) {
    throw Failure(kind::RuntimeError,
                  "Recorder version configuration has no supported Steam builds");
  }
  RecorderConfig config;
  config.data_schema_version =
      config_integer(required_member(value, "dataSchemaVersion"), "dataSchemaVersion");
  config.recorder_version = config_text(required_member(value, "recorderVersion"));
  config.release_channel = config_text(required_member(value, "releaseChannel"));
  config.showdown_archive_schema_version = config_integer(
      required_member(value, "showdownArchiveSchemaVersion"), "showdownArchiveSchemaVersion");
  config.update_manifest_url = config_text(required_member(value, "updateManifestUrl"));
  // File order is kept, and it matters: the first entry becomes the default build.
  for (const Json& entry : builds.as_array()) config.supported_steam_builds.push_back({entry});
  refuse_other_schema_versions(config);
  // A build number that does not fit is refused here rather than wherever it is used.
  for (const Json& entry : builds.as_array()) {
    if (const Json* build = entry.find("steamBuild")) config_integer(*build, "steamBuild");
  }
  return config;
}

ProcessFacts read_process_facts() {
  return ProcessFacts{platform::executable_path(), platform::get_env("TZ")};
}

RecorderConfig load_program_config(const ProcessFacts& facts) {
  // The path starts from the program's folder, not the working directory, so the same file is
  // found wherever the recorder is launched from.
  return load_recorder_config(facts.program_dir() / CONFIG_FILE_NAME);
}

Json version_information(const RecorderConfig& config) {
  JsonArray builds;
  // Only the build numbers are listed, in configuration order, so the default build comes first.
  for (const SteamBuild& build : config.supported_steam_builds)
    builds.emplace_back(build.steam_build());
  return Json::object({
      {"recorderVersion", config.recorder_version},
      {"releaseChannel", config.release_channel},
      {"dataSchemaVersion", config.data_schema_version},
      {"showdownArchiveSchemaVersion", config.showdown_archive_schema_version},
      {"updateManifestUrl", config.update_manifest_url},
      {"supportedSteamBuilds", Json(std::move(builds))},
  });
}

JournalMeta journal_meta(const RecorderConfig& config) {
  return {config.data_schema_version, config.recorder_version, config.release_channel,
          config.showdown_archive_schema_version};
}

RecorderRelease recorder_release(const RecorderConfig& config) {
  return {config.recorder_version, config.release_channel};
}

}  // namespace dl
