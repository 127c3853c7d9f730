// When a file's identity (platform::FileIdentity) can stand for its bytes.
// Any write changes a file's change time, but two writes within one step of
// the file system's clock (a few milliseconds; 2 seconds on FAT) can leave its
// times as they were. So an identity is trusted only once both of its times
// lie further back than the settle time: a later write then shows as a newer
// time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/platform.h"

namespace dl {

// Long enough for every file system the game's folders can be on.
inline constexpr std::chrono::milliseconds FILE_SETTLE_TIME{2000};

// Whether both of the identity's times lie further back than `settle_time`.
bool has_settled(const platform::FileIdentity& identity, std::chrono::milliseconds settle_time);

// The same version of the same file: device, file id, size and both times.
bool same_file_version(const platform::FileIdentity& a, const platform::FileIdentity& b);

// The file's identity when it exists and has settled; none while it may still
// change within its times' step, or when it cannot be looked at.
std::optional<platform::FileIdentity> settled_identity(
    const std::filesystem::path& file, std::chrono::milliseconds settle_time = FILE_SETTLE_TIME);

}  // namespace dl
