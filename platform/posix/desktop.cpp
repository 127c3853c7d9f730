// Handing addresses and folders to the desktop on POSIX systems: xdg-open.
#include <algorithm>
#include <cctype>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dl::platform {
namespace {

// Passes a web address or an existing folder to xdg-open, started detached in the home folder, or
// in "/" without one; both callers check their target first, and a failure inside xdg-open is not
// seen here.
void start_opener(const std::string& target) {
  const auto home = known_folder(KnownFolder::home);
  const std::filesystem::path cwd = home && std::filesystem::is_directory(*home) ? *home : "/";
  spawn_detached({"xdg-open", target}, {cwd, std::nullopt, std::nullopt});
}

}  // namespace

void open_url(const std::string& url) {
  if (!internal::is_web_address(url))
    throw Failure(kind::ValueError, "Only http and https addresses can be opened");
  start_opener(url);
}

void open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::status(folder, error);
  if (error) throw failure_for(error, folder);
  if (!std::filesystem::is_directory(status)) {
    throw failure_for(std::make_error_code(std::errc::not_a_directory), folder);
  }
  // Made absolute because xdg-open runs in another working folder, where a relative "reports"
  // would name a different place.
  start_opener(path_to_utf8(std::filesystem::absolute(folder)));
}

void release_own_console() {}

}  // namespace dl::platform
