/*
 * Gives exceptions, operating-system error codes and stored kind names one common form, the
 * failure kinds. Kinds are compared by address, so a name read back from text must first be turned
 * into its constant by find_kind before its ancestors can be climbed. Exceptions pass through
 * as_failure, on which both failure_text and failure_kind rest. A new kind also needs an entry in
 * ALL_KINDS, or its stored name is not recognised.
 */
#include "failure/failure.h"

#include <utility>

namespace dl {
namespace {

// Every named kind, for reading kinds back from stored texts.
constexpr const FailureKind* ALL_KINDS[] = {
    &kind::RuntimeError,
    &kind::ValueError,
    &kind::TypeError,
    &kind::LookupError,
    &kind::KeyError,
    &kind::IndexError,
    &kind::OverflowError,
    &kind::MemoryError,
    &kind::JSONDecodeError,
    &kind::UnicodeDecodeError,
    &kind::UnicodeEncodeError,
    &kind::OSError,
    &kind::FileNotFoundError,
    &kind::FileExistsError,
    &kind::PermissionError,
    &kind::IsADirectoryError,
    &kind::NotADirectoryError,
    &kind::TimeoutError,
    &kind::URLError,
    &kind::HTTPError,
    &kind::TimeoutExpired,
    &kind::SqliteError,
    &kind::SqliteInterfaceError,
    &kind::SqliteDatabaseError,
    &kind::SqliteOperationalError,
    &kind::SqliteIntegrityError,
    &kind::SqliteProgrammingError,
    &kind::SqliteInternalError,
    &kind::SqliteNotSupportedError,
    &kind::SqliteDataError,
};

}  // namespace

const FailureKind* find_kind(std::string_view name) {
  for (const FailureKind* known : ALL_KINDS) {
    if (known->name == name) return known;
  }
  return nullptr;
}

// "sqlite3.DataError" climbs through sqlite3.DatabaseError to sqlite3.Error, so it is true for all
// three. A name outside the table gives false.
bool kind_is_a(std::string_view kind_name, const FailureKind& ancestor) {
  const FailureKind* known = find_kind(kind_name);
  return known != nullptr && known->is_a(ancestor);
}

// The base class is initialised first and copies the message into its text; only afterwards is the
// message moved into the member. The kind is kept by address, so it must outlive the failure, as
// the named constants do.
Failure::Failure(const FailureKind& kind, std::string message)
    : std::runtime_error(std::string(kind.name) + ": " + message),
      kind_(&kind),
      kind_name_(kind.name),
      message_(std::move(message)) {}

const FailureKind& os_failure_kind(const std::error_code& error) {
  // Compared as portable conditions, so that Windows error codes of the
  // system category land on the same kinds as errno values.
  if (error == std::errc::no_such_file_or_directory) return kind::FileNotFoundError;
  if (error == std::errc::file_exists) return kind::FileExistsError;
  // Two separate system conditions share this kind.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return kind::PermissionError;
  }
  if (error == std::errc::is_a_directory) return kind::IsADirectoryError;
  if (error == std::errc::not_a_directory) return kind::NotADirectoryError;
  return kind::OSError;
}

Failure as_failure(const std::exception& error) {
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return *failure;
  return Failure(kind::RuntimeError, error.what());
}

std::string failure_text(const std::exception& error) { return as_failure(error).text(); }

std::string failure_kind(const std::exception& error) { return as_failure(error).kind(); }

// For "aéb" and limit 2, the third character starts at byte 3, so the first three bytes, "aé", are
// returned.
std::string cut_text(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The limit is tested where the next character starts, so all bytes of the last kept one are
      // included, and a text of exactly `limit` characters comes back whole.
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace dl
