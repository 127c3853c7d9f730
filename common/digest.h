// SHA-256 as 64 lowercase hexadecimal characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace dl {

std::string sha256_bytes(std::string_view bytes);
// Hashes a file in 1 MiB chunks so that large files are never held in memory.
// The file is opened without waiting and must be a regular file of at most
// `max_bytes` (a FIFO or a link to a device would never end): otherwise
// ValueError "<path> is not a regular file" / "<path> is larger than N bytes".
// A missing file fails with FileNotFoundError.
std::string sha256_file(const std::filesystem::path& path,
                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
// True when `text` is exactly 64 characters from 0-9 and a-f.
bool is_sha256_text(std::string_view text);

}  // namespace dl
