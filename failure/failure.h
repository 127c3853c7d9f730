// The one failure type of the system: a kind and a message, shown and stored
// as "kind: message" (health rows, last_error columns, error lines, notices).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dl {

// Kinds form a small family tree so that callers can catch a whole branch,
// e.g. every OSError including FileNotFoundError, or every sqlite3.Error.
// The tree lives in failure.cpp (`kind_is_a`).
class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, std::string message);

  const std::string& kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "kind: message"
  std::string text() const { return kind_ + ": " + message_; }
  // True when this failure's kind is `kind` or descends from it.
  bool is(std::string_view kind) const;

 private:
  std::string kind_;
  std::string message_;
};

// True when `kind` equals `ancestor` or descends from it
// (FileNotFoundError -> OSError, sqlite3.IntegrityError -> sqlite3.Error, ...).
bool kind_is_a(std::string_view kind, std::string_view ancestor);

// The failure for an operating-system error number on a path, with the kind
// chosen from the error (ENOENT -> FileNotFoundError, EACCES -> PermissionError,
// otherwise OSError) and a message like "[Errno 2] No such file or directory: 'x'".
Failure os_failure(int error_number, const std::string& path);

// The kind for an operating-system error of any category, on every system:
// FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError,
// NotADirectoryError, else OSError. The platform layer builds failures from
// error codes with it (platform::os_failure).
std::string os_failure_kind(const std::error_code& error);

// "kind: message" for any exception; unknown exceptions read as RuntimeError.
std::string failure_text(const std::exception& error);
// The kind for any exception; unknown exceptions read as RuntimeError.
std::string failure_kind(const std::exception& error);

// Cuts text to at most `limit` characters (code points), never splitting a
// UTF-8 sequence. Stored failure texts are cut to 500, 1000 or 4000.
std::string cut_text(const std::string& text, std::size_t limit);

}  // namespace dl
