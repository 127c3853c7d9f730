// The one failure type of the system: a kind and a message, shown and stored
// as "kind: message" (health rows, last_error columns, error lines, notices).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dl {

// A failure kind: a name and the kind it descends from, so that callers can
// catch a whole branch (every OSError including FileNotFoundError, every
// sqlite3.Error). Kinds exist only as the named constants of `kind::` below,
// so a misspelt kind does not compile.
struct FailureKind {
  std::string_view name;
  const FailureKind* parent = nullptr;

  // True when this kind is `ancestor` or descends from it.
  constexpr bool is_a(const FailureKind& ancestor) const {
    for (const FailureKind* current = this; current != nullptr; current = current->parent) {
      if (current == &ancestor) return true;
    }
    return false;
  }
};

namespace kind {
// clang-format off
inline constexpr FailureKind RuntimeError{"RuntimeError"};
inline constexpr FailureKind ValueError{"ValueError"};
inline constexpr FailureKind TypeError{"TypeError"};
inline constexpr FailureKind LookupError{"LookupError"};
inline constexpr FailureKind KeyError{"KeyError", &LookupError};
inline constexpr FailureKind IndexError{"IndexError", &LookupError};
inline constexpr FailureKind OverflowError{"OverflowError"};
inline constexpr FailureKind MemoryError{"MemoryError"};
inline constexpr FailureKind JSONDecodeError{"JSONDecodeError", &ValueError};
inline constexpr FailureKind UnicodeDecodeError{"UnicodeDecodeError", &ValueError};
inline constexpr FailureKind UnicodeEncodeError{"UnicodeEncodeError", &ValueError};
inline constexpr FailureKind OSError{"OSError"};
inline constexpr FailureKind FileNotFoundError{"FileNotFoundError", &OSError};
inline constexpr FailureKind FileExistsError{"FileExistsError", &OSError};
inline constexpr FailureKind PermissionError{"PermissionError", &OSError};
inline constexpr FailureKind IsADirectoryError{"IsADirectoryError", &OSError};
inline constexpr FailureKind NotADirectoryError{"NotADirectoryError", &OSError};
inline constexpr FailureKind TimeoutError{"TimeoutError", &OSError};
// HTTP transport failures.
inline constexpr FailureKind URLError{"URLError", &OSError};
inline constexpr FailureKind HTTPError{"HTTPError", &URLError};
// A child process over its time limit.
inline constexpr FailureKind TimeoutExpired{"TimeoutExpired"};
// SQLite failures, by the result code's class.
inline constexpr FailureKind SqliteError{"sqlite3.Error"};
inline constexpr FailureKind SqliteInterfaceError{"sqlite3.InterfaceError", &SqliteError};
inline constexpr FailureKind SqliteDatabaseError{"sqlite3.DatabaseError", &SqliteError};
inline constexpr FailureKind SqliteOperationalError{"sqlite3.OperationalError", &SqliteDatabaseError};
inline constexpr FailureKind SqliteIntegrityError{"sqlite3.IntegrityError", &SqliteDatabaseError};
inline constexpr FailureKind SqliteProgrammingError{"sqlite3.ProgrammingError", &SqliteDatabaseError};
inline constexpr FailureKind SqliteInternalError{"sqlite3.InternalError", &SqliteDatabaseError};
inline constexpr FailureKind SqliteNotSupportedError{"sqlite3.NotSupportedError", &SqliteDatabaseError};
inline constexpr FailureKind SqliteDataError{"sqlite3.DataError", &SqliteDatabaseError};
// clang-format on
}  // namespace kind

// The named kind whose name is `name` (a kind read back from a stored
// "kind: message" text), or nullptr when no kind has that name.
const FailureKind* find_kind(std::string_view name);

// True when the kind named `kind_name` is `ancestor` or descends from it; an
// unknown name descends from nothing but itself.
bool kind_is_a(std::string_view kind_name, const FailureKind& ancestor);

class Failure : public std::runtime_error {
 public:
  Failure(const FailureKind& kind, std::string message);

  // The kind's name, as shown and stored.
  const std::string& kind() const { return kind_name_; }
  const std::string& message() const { return message_; }
  // "kind: message"
  std::string text() const { return kind_name_ + ": " + message_; }
  // True when this failure's kind is `ancestor` or descends from it.
  bool is(const FailureKind& ancestor) const { return kind_->is_a(ancestor); }

 private:
  const FailureKind* kind_;
  std::string kind_name_;
  std::string message_;
};

// The kind for an operating-system error of any category, on every system:
// FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError,
// NotADirectoryError, else OSError. The platform layer builds failures from
// error codes with it (platform::failure_for); nothing else converts OS errors.
const FailureKind& os_failure_kind(const std::error_code& error);

// Any exception as a failure: a Failure as it is, anything else (the
// standard library's own exceptions) as a RuntimeError with its text.
Failure as_failure(const std::exception& error);
// "kind: message" for any exception; unknown exceptions read as RuntimeError.
std::string failure_text(const std::exception& error);
// The kind for any exception; unknown exceptions read as RuntimeError.
std::string failure_kind(const std::exception& error);

// Cuts text to at most `limit` characters (code points), never splitting a
// UTF-8 sequence. Stored failure texts are cut to 500, 1000 or 4000.
std::string cut_text(const std::string& text, std::size_t limit);

}  // namespace dl
