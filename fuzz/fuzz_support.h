// Helpers shared by the fuzz targets: the input as text, and a scratch folder
// of this process for the parsers that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace dl::fuzz {

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A folder of this process under the system's temporary folder, made once.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path made = std::filesystem::temp_directory_path() /
                                 ("dl-fuzz-" + std::to_string(dl::platform::current_process_id()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

// Writes `bytes` to `path` (its folders made), replacing what was there.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits the input at the first line "----" into two documents (a save pair);
// without one, both halves are the whole input.
inline std::pair<std::string, std::string> two_parts(std::string_view text) {
  static constexpr std::string_view MARK = "\n----\n";
  const std::size_t at = text.find(MARK);
  if (at == std::string_view::npos) return {std::string(text), std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + MARK.size()))};
}

}  // namespace dl::fuzz
