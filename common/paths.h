// Paths as the commands take them from their users.
#pragma once

#include <filesystem>

namespace dl {

// Makes a path absolute against the current folder with "." and ".." and
// symbolic links resolved; the path need not exist. When links cannot be
// followed, the absolute path as written.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The same for a file about to be replaced: its folder resolved as above, its
// own name kept as written. A link under that name (which another user may
// have planted in a shared folder) is then replaced by the new file, never
// followed to the file it points at.
std::filesystem::path resolve_output_path(const std::filesystem::path& path);

}  // namespace dl
