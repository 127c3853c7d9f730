// What is the same on every system: paths as UTF-8 text, the FILE closer.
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

}  // namespace dl::platform::internal
