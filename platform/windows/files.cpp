// Files on Windows: wide paths, FlushFileBuffers before the replace and
// MoveFileExW with write-through for the replace itself.
#include <io.h>

#include "platform/windows/windows_support.h"

namespace dl::platform {

File open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode = windows::wide(mode);
  std::FILE* file = _wfopen(path.c_str(), wide_mode.c_str());
  if (!file) throw last_error_failure(path);
  return File(file);
}

void flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) throw last_error_failure();
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) throw windows::last_windows_failure();
}

void replace_file_durably(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Write-through: the call returns once the move is on disk, folder entry included.
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw windows::last_windows_failure(target);
  }
}

}  // namespace dl::platform
