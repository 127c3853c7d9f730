// Files that hold a secret, even a protected one: written so that no other
// user can read them and no crash can leave them half-written.
#pragma once

#include <filesystem>
#include <string>

namespace dl::private_sync {

// Writes `text` to `path` + ".tmp" (created afresh, readable and writable by
// its owner alone: mode 0600 on POSIX systems), flushes it to the disk,
// renames it over `path` and flushes the folder, so that after a crash the
// file is either the old one or the new one, whole. Missing parent folders
// are created. Fails with an OSError kind naming the file; the temporary file
// is removed on failure and an earlier `path` is left as it was.
void write_private_file(const std::filesystem::path& path, const std::string& text);

}  // namespace dl::private_sync
