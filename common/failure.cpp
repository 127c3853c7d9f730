/*
 * Gives errors a textual kind and a small hierarchy of kinds, so that a handler can test for a
 * broad kind and catch the narrower ones below it. Failure::is climbs the parent links through
 * kind_is_a. os_failure builds a Failure from an errno value, and the text helpers describe other
 * exceptions as RuntimeError.
 */
#include "common/failure.h"

#include <cstring>
#include <utility>

namespace dl {
namespace {

// Each kind has one parent, and the links must never form a circle, or kind_is_a would not end.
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

// An empty result means the kind is a root or is not listed, which ends the climb.
std::string_view parent_of(std::string_view kind) {
  for (const auto& link : KIND_TREE) {
    if (link.kind == kind) return link.parent;
  }
  return {};
}

}  // namespace

// The base class is initialised first, from `kind` and `message` while they are still whole; only
// then are they moved into the members.
Failure::Failure(std::string kind, std::string message)
    : std::runtime_error(kind + ": " + message),
      kind_(std::move(kind)),
      message_(std::move(message)) {}

bool Failure::is(std::string_view kind) const { return kind_is_a(kind_, kind); }

// HTTPError matches itself, then URLError, then OSError. An unlisted kind matches only its own
// name, and an empty kind matches nothing.
bool kind_is_a(std::string_view kind, std::string_view ancestor) {
  for (std::string_view current = kind; !current.empty(); current = parent_of(current)) {
    if (current == ancestor) return true;
  }
  return false;
}

Failure os_failure(int error_number, const std::string& path) {
  std::string kind = "OSError";
  switch (error_number) {
    case ENOENT: kind = "FileNotFoundError"; break;
    case EEXIST: kind = "FileExistsError"; break;
    case EACCES:
    case EPERM: kind = "PermissionError"; break;
    case EISDIR: kind = "IsADirectoryError"; break;
    case ENOTDIR: kind = "NotADirectoryError"; break;
    default: break;
  }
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

// `limit` counts code points, not bytes, so a character is never split: "aéb" cut to 2 gives "aé",
// which is 3 bytes.
std::string cut_text(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested at the start of the next code point, so a text of exactly `limit` code points is
      // returned whole.
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace dl
