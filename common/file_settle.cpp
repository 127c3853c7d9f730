/*
 * Decides whether a file's recorded identity is old enough to stand for its contents, and whether
 * two identities describe the same version. settled_identity looks the file up and returns the
 * identity only when has_settled accepts it.
 */
#include "common/file_settle.h"

#include <span>
#include <string>
#include <vector>

#include "failure/failure.h"

namespace dl {

bool has_settled(const platform::FileIdentity& identity, std::chrono::milliseconds settle_time) {
  const std::int64_t trusted_before =
      platform::file_clock_now_ns() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(settle_time).count();
  // With a settle time of 2000 ms, a time exactly 2000 ms back still counts as unsettled, and so
  // does one ahead of the clock.
  return identity.modified_ns < trusted_before && identity.changed_ns < trusted_before;
}

bool same_file_version(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.exists == b.exists && a.device == b.device && a.file_id == b.file_id &&
         a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

std::optional<platform::FileIdentity> settled_identity(const std::filesystem::path& file,
                                                       std::chrono::milliseconds settle_time) {
  std::vector<platform::FileIdentity> found;
  const std::string name = platform::path_to_utf8(file.filename());
  try {
    // The lookup takes a folder and a list of names, so the single name is passed as a span of
    // one; `name` must outlive the call.
    platform::identify_files(file.parent_path(), std::span<const std::string>(&name, 1), found);
  } catch (const Failure&) {
    return std::nullopt;
  }
  // The size is tested first because front() needs an element.
  if (found.size() != 1 || !found.front().exists || !has_settled(found.front(), settle_time)) {
    return std::nullopt;
  }
  return found.front();
}

}  // namespace dl
