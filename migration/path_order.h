// Ordering and listing of files the way Windows orders paths: component by
// component, each component compared without regard to letter case. The
// backup manifest and the file rewriting both visit files in this order, so
// their results do not depend on the file system's listing order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dl::migration {

// True when relative path `a` sorts before `b`: components are compared one
// by one, each lower-cased and then compared by code point, so "a/z" comes
// before "a-b/c" (the folder "a" sorts before its longer sibling "a-b").
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the file name ends in ".json", letter case ignored.
bool has_json_suffix(const std::filesystem::path& path);

// Every regular file under `root` at any depth (symbolic links to files
// included, linked folders not entered), as paths relative to `root`, in path
// order. An unreadable sub-folder is left out rather than failing the walk.
std::vector<std::filesystem::path> list_files_in_path_order(const std::filesystem::path& root);

// The regular files directly inside `folder` (no sub-folders), relative to it,
// in path order.
std::vector<std::filesystem::path> list_direct_files_in_path_order(
    const std::filesystem::path& folder);

// "a/b/c.json": the relative path with "/" between components.
std::string generic_relative_text(const std::filesystem::path& relative);

}  // namespace dl::migration
