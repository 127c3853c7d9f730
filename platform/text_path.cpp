// What is the same on every system: paths as UTF-8 text, the FILE closer,
// small text helpers of the HTTPS transports.
#include <cctype>
#include <cstdio>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
  // u8string converts from the native form: bytes as they are on Linux,
  // UTF-16 to UTF-8 on Windows.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void FileCloser::operator()(std::FILE* file) const {
  if (file) std::fclose(file);
}

}  // namespace dl::platform

namespace dl::platform::internal {

// Only web addresses are handed to the desktop: a shell "open" of anything
// else could run a program or a file of the sender's choosing.
bool is_web_address(const std::string& url) {
  std::string scheme;
  for (const char c : url) {
    if (c == ':') break;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool web = scheme == "http" || scheme == "https";
  return web && url.size() > scheme.size() + 3 && url.compare(scheme.size(), 3, "://") == 0 &&
         url.find_first_of(std::string("\0\r\n\t ", 5)) == std::string::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_header_text(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || last < begin) return {};
  return std::string(text.substr(begin, last + 1 - begin));
}

}  // namespace dl::platform::internal
