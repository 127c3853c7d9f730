#include "desktop_app/isolated_runtime.h"

#include <string>
#include <vector>

#include "capture/game_build.h"
#include "common/digest.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Where a name leads with every link followed, or nothing when it cannot be
// resolved (a link loop).
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

// True when `path`, resolved, is a direct child of the (resolved) data
// directory whose name starts with `prefix` (case-sensitive).
bool inside_data_dir(const fs::path& path, const fs::path& data_dir, const std::string& prefix) {
  const auto target = resolved(path);
  const auto home = resolved(data_dir);
  if (!target || !home) return false;
  return same_path(target->parent_path(), *home) &&
         platform::path_to_utf8(target->filename()).starts_with(prefix);
}

// Removes whatever stands under `name` after the safety check; a link under
// the name goes too once its target is gone, so the name is free afterwards.
void remove_checked(const fs::path& name, const fs::path& data_dir, const std::string& prefix,
                    const char* refusal) {
  if (!present(name)) return;
  if (!inside_data_dir(name, data_dir, prefix)) throw Failure(kind::RuntimeError, refusal);
  const fs::path target = *resolved(name);
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) throw platform::failure_for(ec, target);
  if (present(name)) {
    fs::remove(name, ec);
    if (ec) throw platform::failure_for(ec, name);
  }
}

bool copy_matches(const fs::path& copy, const fs::path& data_dir, const BuildResult& build) {
  std::error_code ec;
  if (!fs::is_directory(copy, ec)) return false;
  // A link under the copy's name that leads elsewhere (the player's own
  // installation, say) is not our copy: replays must never run there.
  if (!inside_data_dir(copy, data_dir, ISOLATED_COPY_PREFIX)) return false;
  const fs::path exe = copy / GAME_EXECUTABLE_NAME;
  const fs::path pack = copy / GAME_PACK_NAME;
  if (!fs::is_regular_file(exe, ec) || !fs::is_regular_file(pack, ec)) return false;
  try {
    return sha256_file(exe) == build.exe_sha256 && sha256_file(pack) == build.pack_sha256;
  } catch (const Failure&) {
    return false;  // a copy that cannot be read is made again
  }
}

// Copies a folder tree; links are followed and copied as what they lead to.
// Every file is tried; what could not be copied is added to `errors`.
class TreeCopy {
 public:
  explicit TreeCopy(fs::path source_root) : source_root_(std::move(source_root)) {}

  void copy_folder(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directory(target, ec);
    if (ec) return record(source, ec.message());
    const auto here = resolved(source);
    if (here) ancestors_.push_back(*here);
    fs::directory_iterator it(source, ec);
    if (ec) record(source, ec.message());
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      copy_entry(it->path(), target / it->path().filename());
    }
    if (ec) record(source, ec.message());
    if (here) ancestors_.pop_back();
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void copy_entry(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const auto status = fs::status(source, ec);  // follows links
    if (ec) return record(source, ec.message());
    if (fs::is_directory(status)) {
      const auto real = resolved(source);
      for (const fs::path& ancestor : ancestors_) {
        if (real && *real == ancestor) return record(source, "link leads back into its own folder");
      }
      return copy_folder(source, target);
    }
    if (!fs::is_regular_file(status)) return record(source, "not a regular file");
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return record(source, ec.message());
    const auto modified = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(target, modified, ec);
    if (ec) record(source, "modification time: " + ec.message());
  }

  void record(const fs::path& source, const std::string& reason) {
    const fs::path relative = source.lexically_relative(source_root_);
    errors_.push_back(platform::path_to_utf8(relative.empty() ? source : relative) + ": " + reason);
  }

  fs::path source_root_;
  std::vector<fs::path> ancestors_;
  std::vector<std::string> errors_;
};

void copy_game_folder(const fs::path& game_dir, const fs::path& staging) {
  TreeCopy copy(game_dir);
  copy.copy_folder(game_dir, staging);
  if (copy.errors().empty()) return;
  std::string message = "Could not copy the game folder: ";
  for (std::size_t i = 0; i < copy.errors().size(); ++i) {
    if (i > 0) message += "; ";
    message += copy.errors()[i];
  }
  throw Failure(kind::OSError, message);
}

}  // namespace

fs::path isolated_copy_dir(const fs::path& data_dir, std::int64_t steam_build) {
  return data_dir / (std::string(ISOLATED_COPY_PREFIX) + std::to_string(steam_build));
}

fs::path staging_dir(const fs::path& data_dir, std::int64_t steam_build) {
  return data_dir / (std::string(STAGING_PREFIX) + std::to_string(steam_build) + "-staging");
}

fs::path isolated_copy(const fs::path& data_dir, const fs::path& game_dir,
                       const BuildResult& build) {
  if (!build.supported || !build.steam_build) {
    throw Failure(kind::RuntimeError, "A supported Quorvel Showdown installation is required");
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw platform::failure_for(ec, data_dir);

  const fs::path target = isolated_copy_dir(data_dir, *build.steam_build);
  if (copy_matches(target, data_dir, build)) return target;

  const fs::path staging = staging_dir(data_dir, *build.steam_build);
  remove_checked(staging, data_dir, STAGING_PREFIX,
                 "Refusing to replace an unexpected staging directory");
  copy_game_folder(game_dir, staging);
  remove_checked(target, data_dir, ISOLATED_COPY_PREFIX,
                 "Refusing to replace an unexpected isolated directory");
  fs::rename(staging, target, ec);
  if (ec) throw platform::failure_for(ec, staging);
  return target;
}

}  // namespace dl::desktop
