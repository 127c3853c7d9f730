// Paths as the commands take them from their users.
#pragma once

#include <filesystem>

namespace dl {

// Makes a path absolute against the current folder with "." and ".." and
// symbolic links resolved; the path need not exist. When links cannot be
// followed, the absolute path as written.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace dl
