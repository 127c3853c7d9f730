// Helpers shared by the implementations of platform.h; not for callers.
#pragma once

#include <string>
#include <string_view>

namespace dl::platform::internal {

// True for an http or https address without blanks or control characters.
bool is_web_address(const std::string& url);

// The text with A-Z as a-z (header names compare without case).
std::string ascii_lower(std::string_view text);
// The text without blanks and tabs before it and blanks, tabs and line ends
// after it: a header's name or value, a status line's reason.
std::string trim_header_text(std::string_view text);

}  // namespace dl::platform::internal

#include "platform/platform.h"

namespace dl::platform::internal {

// Ends the process and its live descendants at once, by force (no grace).
void kill_tree_now(ProcessId pid);

}  // namespace dl::platform::internal

#include <filesystem>

namespace dl::platform::internal {

// The operating system's halves of the default file system (file_system.h).
// Puts the data of the file at `path` on disk.
void flush_file_at(const std::filesystem::path& path);
// Makes a folder's entries durable (see each system's file for how far it can).
void flush_folder_entries(const std::filesystem::path& folder);
// Renames, replacing an existing file, in one step.
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dl::platform::internal
