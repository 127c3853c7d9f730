// SHA-256 as 64 lowercase hexadecimal characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dl {

std::string sha256_bytes(std::string_view bytes);
// Hashes a file in 1 MiB chunks so that large files are never held in memory.
// A missing file fails with FileNotFoundError.
std::string sha256_file(const std::filesystem::path& path);
// True when `text` is exactly 64 characters from 0-9 and a-f.
bool is_sha256_text(std::string_view text);

}  // namespace dl
