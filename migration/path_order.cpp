/*
 * Lists the regular files of a folder, with or without its subfolders, sorted by path instead of
 * in the order the file system gives. Both listings gather entries and then sort them with
 * path_order_less. A folder that cannot be opened gives an empty list, not an exception.
 */
#include "migration/path_order.h"

#include <algorithm>
#include <system_error>

namespace dl::migration {
namespace fs = std::filesystem;

namespace {

// Lower-cases ASCII letters only. Every name the system itself writes is
// ASCII; other bytes keep their UTF-8 form, whose byte order is the order of
// code points.
std::string fold_case(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::vector<std::string> folded_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.generic_string();
    // A trailing slash yields an empty last component; skipping it makes "a/" and "a" compare as
    // equal.
    if (text.empty() || text == "/") continue;
    parts.push_back(fold_case(text));
  }
  return parts;
}

void sort_in_path_order(std::vector<fs::path>& paths) {
  // Names that differ only in case compare as equal, and the stable sort leaves them in the order
  // they were found.
  std::stable_sort(paths.begin(), paths.end(), path_order_less);
}

}  // namespace

// Comparing by component puts "a/b" before "a-b/c", since "a" is a prefix of "a-b". As whole
// strings they would sort the other way, because '-' comes before '/'.
bool path_order_less(const fs::path& a, const fs::path& b) {
  const auto left = folded_components(a);
  const auto right = folded_components(b);
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), which for UTF-8 is code-point order.
  return std::lexicographical_compare(
      left.begin(), left.end(), right.begin(), right.end(),
      [](const std::string& x, const std::string& y) { return x.compare(y) < 0; });
}

bool has_json_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  // A name that is just ".json" passes, although path::extension would give it no extension.
  if (name.size() < 5) return false;
  return fold_case(name.substr(name.size() - 5)) == ".json";
}

std::vector<fs::path> list_files_in_path_order(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    // A separate error code keeps a failed type check from ending the walk; that entry is just
    // left out.
    std::error_code type_error;
    if (it->is_regular_file(type_error)) files.push_back(it->path().lexically_relative(root));
  }
  sort_in_path_order(files);
  return files;
}

std::vector<fs::path> list_direct_files_in_path_order(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return files;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code type_error;
    if (it->is_regular_file(type_error)) files.push_back(it->path().filename());
  }
  sort_in_path_order(files);
  return files;
}

std::string generic_relative_text(const fs::path& relative) { return relative.generic_string(); }

}  // namespace dl::migration
