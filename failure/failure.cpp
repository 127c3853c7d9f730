#include "failure/failure.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace dl {
namespace {

struct KindParent {
  std::string_view kind;
  std::string_view parent;
};

// Child -> parent links of the kinds the system raises.
constexpr KindParent KIND_TREE[] = {
    {"FileNotFoundError", "OSError"},
    {"FileExistsError", "OSError"},
    {"PermissionError", "OSError"},
    {"IsADirectoryError", "OSError"},
    {"NotADirectoryError", "OSError"},
    {"TimeoutError", "OSError"},
    {"URLError", "OSError"},
    {"HTTPError", "URLError"},
    {"JSONDecodeError", "ValueError"},
    {"UnicodeDecodeError", "ValueError"},
    {"UnicodeEncodeError", "ValueError"},
    {"KeyError", "LookupError"},
    {"IndexError", "LookupError"},
    {"sqlite3.DatabaseError", "sqlite3.Error"},
    {"sqlite3.OperationalError", "sqlite3.DatabaseError"},
    {"sqlite3.IntegrityError", "sqlite3.DatabaseError"},
    {"sqlite3.ProgrammingError", "sqlite3.DatabaseError"},
    {"sqlite3.InternalError", "sqlite3.DatabaseError"},
    {"sqlite3.NotSupportedError", "sqlite3.DatabaseError"},
    {"sqlite3.DataError", "sqlite3.DatabaseError"},
    {"sqlite3.InterfaceError", "sqlite3.Error"},
};

std::string_view parent_of(std::string_view kind) {
  for (const auto& link : KIND_TREE) {
    if (link.kind == kind) return link.parent;
  }
  return {};
}

}  // namespace

Failure::Failure(std::string kind, std::string message)
    : std::runtime_error(kind + ": " + message),
      kind_(std::move(kind)),
      message_(std::move(message)) {}

bool Failure::is(std::string_view kind) const { return kind_is_a(kind_, kind); }

bool kind_is_a(std::string_view kind, std::string_view ancestor) {
  for (std::string_view current = kind; !current.empty(); current = parent_of(current)) {
    if (current == ancestor) return true;
  }
  return false;
}

std::string os_failure_kind(const std::error_code& error) {
  // Compared as portable conditions, so that Windows error codes of the
  // system category land on the same kinds as errno values.
  if (error == std::errc::no_such_file_or_directory) return "FileNotFoundError";
  if (error == std::errc::file_exists) return "FileExistsError";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "PermissionError";
  }
  if (error == std::errc::is_a_directory) return "IsADirectoryError";
  if (error == std::errc::not_a_directory) return "NotADirectoryError";
  return "OSError";
}

Failure os_failure(int error_number, const std::string& path) {
  const std::string kind = os_failure_kind(std::error_code(error_number, std::generic_category()));
  std::string message =
      "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) message += ": '" + path + "'";
  return Failure(kind, message);
}

std::string failure_text(const std::exception& error) {
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->text();
  return std::string("RuntimeError: ") + error.what();
}

std::string failure_kind(const std::exception& error) {
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return failure->kind();
  return "RuntimeError";
}

std::string cut_text(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace dl
