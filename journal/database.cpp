/*
 * Runs SQL on one SQLite connection, hands back rows as copies, and turns SQLite's error codes
 * into Failures. execute and query share one path: take a prepared statement from the cache, bind
 * the values, open a transaction if the statement changes data, step to the end, then note a
 * schema change. Changes made this way stay pending until commit; closing the connection drops
 * them. The row count taken when the transaction began, together with the schema flag, decides
 * whether commit has anything to write. Errors that concern the journal file pass through a second
 * step that tries the file and its folder to find a reason.
 */
#include "journal/database.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {
namespace {

const FailureKind& kind_for_code(int code) {
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
  switch (code & 0xFF) {
    case SQLITE_CONSTRAINT: return kind::SqliteIntegrityError;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return kind::SqliteDatabaseError;
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return kind::SqliteProgrammingError;
    case SQLITE_INTERNAL: return kind::SqliteInternalError;
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH: return kind::SqliteDataError;
    // Busy, locked, full-disk, read-only and cannot-open errors all end here.
    default: return kind::SqliteOperationalError;
  }
}

// Kept statements per connection; past this many distinct texts the cache
// starts afresh (the recorder's own statements are far fewer).
constexpr std::size_t STATEMENT_CACHE_LIMIT = 128;

// Statements that begin the implicit transaction, by their first keyword.
bool is_data_changing(std::string_view sql) {
  // Leading blanks and comments are skipped first, so "-- note\nINSERT ..." is still recognised.
  // After a "--" comment the index rests on the line break, which the next turn skips as a blank.
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      // A comment that runs to the end of the text leaves no statement behind it.
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  // The first word alone decides: text that begins with SELECT, WITH or CREATE gives false.
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

[[noreturn]] void throw_sqlite_failure(int code, const std::string& message) {
  throw Failure(kind_for_code(code), message);
}

namespace {

// Why SQLite could not open the journal (or the write-ahead log and shared
// memory files it keeps beside it), as far as can be told: SQLite's own
// message names neither the file nor the reason, and the last system error it
// kept is often that of a harmless probe (a missing -wal file). So the path's
// length, the folder, the file and the folder's leave to create files are
// tried in turn, and the first that fails gives the reason.
std::string cannot_open_reason(sqlite3* handle, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path full = fs::absolute(file, ec);
  const fs::path named = ec ? file : full;
  const std::string full_text = platform::path_to_utf8(named);
  // A null name asks for the default VFS, the same one Database::open uses.
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // The limit counts a terminating zero, hence ">=": with a limit of 512, a path of 511 bytes
  // passes and one of 512 is reported.
  if (vfs != nullptr && full_text.size() >= static_cast<std::size_t>(vfs->mxPathname)) {
    return "the path is " + std::to_string(full_text.size()) +
           " bytes long, and SQLite opens paths of fewer than " + std::to_string(vfs->mxPathname) +
           " bytes";
  }
  const fs::path folder = named.parent_path();
  if (!fs::is_directory(folder, ec)) {
    return ec ? platform::failure_for(ec, folder).message() : "the folder does not exist";
  }
  try {
    if (fs::exists(named, ec)) {
      // The mode "r+b" asks for reading and writing and keeps the contents; a "wb" here would
      // empty the journal.
      platform::open_file(named, "r+b");
    }
    // SQLite keeps its -wal and -shm files beside the journal.
    fs::path probe = named;
    // The process id keeps two processes that probe the same folder from using one probe file.
    probe += "." + std::to_string(platform::current_process_id()) + ".probe";
    // reset() lets go of the file before the removal, since Windows may refuse to remove a file
    // that is still open.
    platform::open_file(probe, "wb").reset();
    fs::remove(probe, ec);
  } catch (const Failure& failure) {
    return failure.message() +
           " (the journal's folder must allow creating, reading and writing files)";
  }
  const int system_error = handle != nullptr ? sqlite3_system_errno(handle) : 0;
  // Zero means that no system error was kept; turned into a message it would read as success.
  if (system_error == 0) return "no reason was given by the system";
  return platform::failure_for(std::error_code(system_error, std::system_category())).message();
}

// What stands under the journal's name when it is not a regular file, or
// nothing when it is one (or is missing).
std::optional<std::string> not_a_file_reason(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // status follows links, so a link to a regular file passes. A missing file gives no reason,
  // which lets open create a new journal, and a failed lookup is left for SQLite to report.
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
  const std::string what =
      fs::is_directory(status) ? "it is a folder" : "it is a device, a FIFO or a socket";
  return what + ", not a journal file: move it aside or name another file";
}

// Why SQLite may not write the journal: the file, the folder (where the
// write-ahead log and shared memory files must be created) or the connection.
std::string read_only_reason(sqlite3* handle, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The file is tried before its folder and the connection is asked last, so the reason names the
  // first obstacle found. A journal that does not exist yet skips the file test.
  try {
    if (fs::exists(file, ec)) platform::open_file(file, "r+b");
  } catch (const Failure& failure) {
    return "the file is read-only (" + failure.message() + "): make it writable";
  }
  const fs::path folder = file.parent_path();
  try {
    fs::path probe = file;
    probe += "." + std::to_string(platform::current_process_id()) + ".probe";
    platform::open_file(probe, "wb").reset();
    fs::remove(probe, ec);
  } catch (const Failure& failure) {
    return "its folder " + platform::path_to_utf8(folder) +
           " is read-only, and the journal needs to create its -wal and -shm files there (" +
           failure.message() + "): make the folder writable";
  }
  // SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, so a plain
  // test for non-zero would misread -1.
  if (handle != nullptr && sqlite3_db_readonly(handle, "main") == 1)
    return "the journal was opened for reading only";
  return "the system refused to write it";
}

// The reason a player can act on for the errors whose text names no file.
std::optional<std::string> journal_reason(sqlite3* handle, int code,
                                          const std::filesystem::path& file) {
  switch (code & 0xFF) {
    case SQLITE_CANTOPEN: return cannot_open_reason(handle, file);
    case SQLITE_NOTADB:
      return "the file holds something other than a journal: move it aside (a new journal is "
             "then made in its place) or name another file";
    case SQLITE_CORRUPT: return "the journal is damaged";
    case SQLITE_IOERR: {
      // A folder or device under the journal's name explains the error better than the system's
      // error number, so it is looked for first.
      if (auto reason = not_a_file_reason(file)) return reason;
      const int system_error = handle != nullptr ? sqlite3_system_errno(handle) : 0;
      const std::string system =
          system_error == 0
              ? std::string("no reason was given by the system")
              : platform::failure_for(std::error_code(system_error, std::system_category()))
                    .message();
      return "the disk or its file system failed to read or write it (" + system + ")";
    }
    case SQLITE_READONLY: return read_only_reason(handle, file);
    // Other errors, such as a broken constraint or a syntax error, keep SQLite's message as it is.
    default: return std::nullopt;
  }
}

// The failure for an error of a connection; the errors about the journal file
// itself ("unable to open database file", "file is not a database", "disk I/O
// error", "attempt to write a readonly database", ...) name the file and the
// reason after SQLite's own words.
[[noreturn]] void throw_connection_failure(sqlite3* handle, int code, const std::string& message,
                                           const std::filesystem::path& file = {}) {
  std::filesystem::path named = file;
  // open passes the path itself because its connection failed; later callers leave it out, and the
  // connection is asked for its file name.
  if (named.empty() && handle != nullptr) {
    const char* filename = sqlite3_db_filename(handle, "main");
    if (filename != nullptr) named = platform::utf8_to_path(filename);
  }
  // An in-memory database has no file to name.
  const auto reason = named.empty() ? std::nullopt : journal_reason(handle, code, named);
  if (!reason) throw_sqlite_failure(code, message);
  // The code is passed on unchanged, so the longer message does not alter the failure's kind.
  throw_sqlite_failure(code, message + ": '" + platform::path_to_utf8(named) + "': " + *reason);
}

}  // namespace

// --- Row ---------------------------------------------------------------------

const SqlValue& Row::operator[](std::string_view column) const {
  // Names are compared exactly, case included. When a query returns two columns of one name, the
  // first is found.
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return values_[i];
  }
  throw Failure(kind::IndexError, "No item with that key: " + std::string(column));
}

bool Row::has_column(std::string_view column) const {
  for (const auto& name : *columns_) {
    if (name == column) return true;
  }
  return false;
}

bool Row::is_null(std::string_view column) const {
  // A column that is not in the row still fails with IndexError; it does not count as null.
  return std::holds_alternative<std::nullptr_t>((*this)[column]);
}

std::int64_t Row::integer(std::string_view column) const {
  const SqlValue& value = (*this)[column];
  // There is no conversion: a value stored as 3.0 is a double and fails here.
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  throw Failure(kind::TypeError, "column " + std::string(column) + " is not an integer");
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
  // NULL alone becomes nothing; a value of another type still fails in integer().
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

double Row::real(std::string_view column) const {
  const SqlValue& value = (*this)[column];
  if (auto* d = std::get_if<double>(&value)) return *d;
  // Whole numbers may come back as integers, so they are widened. Beyond 2^53 the double may be
  // rounded.
  if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  throw Failure(kind::TypeError, "column " + std::string(column) + " is not a number");
}

const std::string& Row::text(std::string_view column) const {
  const SqlValue& value = (*this)[column];
  // The reference points into this row's values, so it must not be used after the row is gone.
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  throw Failure(kind::TypeError, "column " + std::string(column) + " is not text");
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// --- Database ----------------------------------------------------------------

Database Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  // A FIFO under the journal's name would hold the first read for good, a
  // folder or device fail it with a bare "disk I/O error": neither is opened.
  if (const auto reason = not_a_file_reason(path)) {
    // Worded and coded like an error from SQLite itself, so callers get sqlite3.OperationalError
    // with the path and reason in the usual places.
    throw_sqlite_failure(SQLITE_IOERR,
                         "disk I/O error: '" + platform::path_to_utf8(path) + "': " + *reason);
  }
  sqlite3* handle = nullptr;
  // SQLite takes no lock on the connection in this mode, so two threads must not use one Database
  // at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = path.string();
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    // A file: URI with mode=ro; the path is percent-encoded where URIs need it.
    std::string uri = "file:";
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '?' || c == '#' || c == '%' || c < 0x20) {
        // Room for "%", two hex digits and the closing zero. A "#" becomes "%23"; left as it is,
        // it would end the path part of the URI.
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", c);
        uri += buffer;
      } else {
        uri.push_back(static_cast<char>(c));
      }
    }
    name = uri + "?mode=ro";
  } else {
    // Without the create flag, a missing journal fails with SQLITE_CANTOPEN and no empty file is
    // left behind.
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  }
  const int code = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the exact message is read from
    // it. The handle is null when no memory could be had for it.
    const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    try {
      throw_connection_failure(handle, code, message, path);
    } catch (...) {
      // Closed after the failure is built, because finding the reason still reads the system error
      // from this handle. Closing a null handle does nothing.
      sqlite3_close(handle);
      throw;
    }
  }
  sqlite3_extended_result_codes(handle, 0);
  // A statement that meets another connection's lock waits up to this long before it fails as
  // busy.
  sqlite3_busy_timeout(handle, options.busy_timeout_ms);
  return Database(handle);
}

// The statements move along with the connection they were prepared on. The emptied handle makes
// the other object's close() do nothing.
Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      statements_(std::move(other.statements_)),
      changes_at_begin_(std::exchange(other.changes_at_begin_, std::nullopt)),
      schema_changed_(std::exchange(other.schema_changed_, false)) {
  other.statements_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Rolls back and closes this object's own connection first; its statements must be finalized
    // before the map is replaced.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    statements_ = std::move(other.statements_);
    other.statements_.clear();
    changes_at_begin_ = std::exchange(other.changes_at_begin_, std::nullopt);
    schema_changed_ = std::exchange(other.schema_changed_, false);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (!handle_) return;
  // Statements go first: sqlite3_close_v2 keeps a connection alive in the background while any of
  // its statements remain.
  statements_.clear();
  // Pending changes are dropped, so a caller that wants them kept must commit before closing or
  // destroying the object.
  if (!sqlite3_get_autocommit(handle_))
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  end_transaction_state();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

void Database::StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

// A kept statement in use: reset and unbound when the use ends, also by a
// failure, so that it holds no read open and no stale parameter.
class Database::Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    // The result is ignored because reset repeats the error of the last step, which has been
    // reported already.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// The cache owns the returned statement; the pointer holds until the cache is cleared or the
// connection closes. The key is the exact text, so the same SQL with other spacing is prepared
// again.
sqlite3_stmt* Database::statement_for(std::string_view sql) {
  if (!handle_) throw Failure(kind::SqliteProgrammingError, "Cannot operate on a closed database.");
  std::string key(sql);
  if (auto found = statements_.find(key); found != statements_.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  // No tail pointer is passed, so text after the first statement is ignored. Several statements in
  // one text need execute_script.
  const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (code != SQLITE_OK) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  // Owned from here on, so a failure while storing it still finalizes it.
  Statement statement(raw);
  // Dropping every statement is possible because execute and query finish with theirs before they
  // return.
  if (statements_.size() >= STATEMENT_CACHE_LIMIT) statements_.clear();
  return statements_.emplace(std::move(key), std::move(statement)).first->second.get();
}

void Database::begin_if_needed(std::string_view sql) {
  // Autocommit is on exactly when no transaction is open, so later changes join the transaction
  // the first one began.
  if (!is_data_changing(sql) || !sqlite3_get_autocommit(handle_)) return;
  const int code = sqlite3_exec(handle_, "BEGIN", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  // SQLite's count runs from the opening of the connection, so the starting value is kept. With 40
  // here and 43 later, three rows have changed.
  changes_at_begin_ = sqlite3_total_changes64(handle_);
  schema_changed_ = false;
}

void Database::note_schema_change(sqlite3_stmt* statement, std::string_view sql) {
  // Row changes are counted by SQLite; a writing statement of another kind
  // (CREATE, DROP, ALTER, a writing PRAGMA) inside the transaction must be
  // committed whatever the count says.
  if (in_transaction() && !sqlite3_stmt_readonly(statement) && !is_data_changing(sql)) {
    schema_changed_ = true;
  }
}

// Inside an open transaction, a missing start count means that the number of changes is unknown,
// and commit then writes.
void Database::end_transaction_state() {
  changes_at_begin_.reset();
  schema_changed_ = false;
}

namespace {

void bind_all(sqlite3* handle, sqlite3_stmt* statement, const std::vector<SqlValue>& params) {
  // SQLite reads unbound parameters as NULL without complaint, so a short list must be caught
  // here. Two "?" and one value fail with "uses 2, and there are 1 supplied."
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(statement)) {
    throw Failure(kind::SqliteProgrammingError,
                  "Incorrect number of bindings supplied. The current statement uses " +
                      std::to_string(sqlite3_bind_parameter_count(statement)) + ", and there are " +
                      std::to_string(params.size()) + " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int index = static_cast<int>(i) + 1;
    int code = SQLITE_OK;
    const SqlValue& value = params[i];
    if (std::holds_alternative<std::nullptr_t>(value)) {
      code = sqlite3_bind_null(statement, index);
    } else if (auto* integer = std::get_if<std::int64_t>(&value)) {
      code = sqlite3_bind_int64(statement, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
      code = sqlite3_bind_double(statement, index, *real);
    } else {
      const std::string& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string need not outlive
      // the call. The explicit length keeps zero bytes inside the text.
      code = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    if (code != SQLITE_OK) throw_connection_failure(handle, code, sqlite3_errmsg(handle));
  }
}

SqlValue column_value(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT: return sqlite3_column_double(statement, index);
    default: {
      // The text is fetched before its length, because fetching may convert the value and so
      // change its size in bytes. Blobs come this way too, and a null pointer gives an empty
      // string.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      const int length = sqlite3_column_bytes(statement, index);
      return std::string(text ? text : "", static_cast<std::size_t>(length));
    }
  }
}

}  // namespace

std::int64_t Database::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  Use statement(statement_for(sql));
  // Binding comes before the transaction begins, so a wrong number of values does not leave an
  // empty transaction open.
  bind_all(handle_, statement.get(), params);
  begin_if_needed(sql);
  int code;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  // Nothing is rolled back here; earlier changes of the transaction may still be pending, and the
  // caller decides about them.
  if (code != SQLITE_DONE) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  note_schema_change(statement.get(), sql);
  // SQLite's count belongs to the latest INSERT, UPDATE or DELETE, so after a CREATE TABLE it
  // still shows the earlier number.
  return sqlite3_changes64(handle_);
}

void Database::execute_script(std::string_view sql) {
  // Pending changes are saved before the script starts and stay saved if it fails.
  commit();
  // sqlite3_exec needs a closing zero, which a string_view does not promise.
  std::string text(sql);
  char* error = nullptr;
  const int code = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &error);
  if (code != SQLITE_OK) {
    // Copied before SQLite's buffer is freed; the code's general text stands in when there is no
    // message.
    std::string message = error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    throw_connection_failure(handle_, code, message);
  }
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<SqlValue>& params) {
  Use statement(statement_for(sql));
  bind_all(handle_, statement.get(), params);
  // Needed here as well, because an INSERT or UPDATE with RETURNING is run as a query.
  begin_if_needed(sql);
  const int count = sqlite3_column_count(statement.get());
  // The rows of one result share a single list of column names, which lives as long as any of
  // them.
  auto columns = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < count; ++i) columns->emplace_back(sqlite3_column_name(statement.get(), i));
  std::vector<Row> rows;
  int code;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column_value(statement.get(), i));
    rows.emplace_back(columns, std::move(values));
  }
  if (code != SQLITE_DONE) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  note_schema_change(statement.get(), sql);
  return rows;
}

std::optional<Row> Database::query_one(std::string_view sql, const std::vector<SqlValue>& params) {
  // The whole result is read before the first row is taken, so a query that may match many rows
  // should carry its own LIMIT.
  std::vector<Row> rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Database::begin_immediate() {
  // Takes the write lock at once, where a plain BEGIN waits until the first write. It fails when a
  // transaction is already open.
  const int code = sqlite3_exec(handle_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  // Held for the lock it takes: committed whatever it changes.
  end_transaction_state();
}

void Database::commit() {
  if (!handle_ || sqlite3_get_autocommit(handle_)) return;
  // An UPDATE that matched no row leaves an open transaction with nothing in it; rolling back ends
  // it and frees its locks without a commit.
  if (!has_uncommitted_changes()) {
    rollback();
    return;
  }
  const int code = sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr);
  // A COMMIT that fails as busy leaves the transaction open, and its state is kept so that the
  // call can be repeated.
  if (code != SQLITE_OK) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  end_transaction_state();
}

void Database::commit_unsynced(const std::function<void()>& write) {
  // Even an unknown number of changes is reported as this maximum, so the limit refuses nothing.
  commit_unsynced_if_at_most(std::numeric_limits<std::int64_t>::max(), write);
}

bool Database::commit_unsynced_if_at_most(std::int64_t most_rows,
                                          const std::function<void()>& write) {
  // The level changes below go through execute_script, which would commit a caller's pending work.
  if (in_transaction()) {
    throw Failure(kind::SqliteProgrammingError,
                  "commit_unsynced needs a connection outside a transaction");
  }
  // The sync level can change only between transactions.
  const std::int64_t previous = query_one("PRAGMA synchronous")->integer("synchronous");
  const auto set_level = [this](std::int64_t level) {
    execute_script("PRAGMA synchronous=" + std::to_string(level));
  };
  set_level(1);  // NORMAL: in write-ahead-log mode, commits are synced by checkpoints
  bool committed = false;
  try {
    write();
    // With a limit of 2, a write that changes 3 rows is rolled back and the result is false. A
    // write that changes nothing gives true. A schema change counts as the maximum, so it passes
    // no smaller limit.
    if (uncommitted_row_changes() <= most_rows) {
      commit();
      committed = true;
    } else {
      rollback();
    }
  } catch (...) {
    // Must come before the level is restored: set_level runs a script, and a script first commits
    // what is pending, which would save the half-done write.
    rollback();
    set_level(previous);
    throw;
  }
  set_level(previous);
  return committed;
}

void Database::rollback() {
  // SQLite may have ended the transaction by itself after a serious error, and a ROLLBACK would
  // then fail.
  if (!handle_ || sqlite3_get_autocommit(handle_)) return;
  const int code = sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw_connection_failure(handle_, code, sqlite3_errmsg(handle_));
  end_transaction_state();
}

bool Database::in_transaction() const { return handle_ && !sqlite3_get_autocommit(handle_); }

bool Database::has_uncommitted_changes() const {
  if (!in_transaction()) return false;
  if (!changes_at_begin_ || schema_changed_) return true;
  // Counts rows written, not rows that differ: an UPDATE that sets the same value again is still a
  // change.
  return sqlite3_total_changes64(handle_) != *changes_at_begin_;
}

std::int64_t Database::uncommitted_row_changes() const {
  if (!in_transaction()) return 0;
  if (!changes_at_begin_ || schema_changed_) return std::numeric_limits<std::int64_t>::max();
  return sqlite3_total_changes64(handle_) - *changes_at_begin_;
}

// An INSERT OR IGNORE that adds no row leaves the id of the earlier insert here. Before any insert
// on this connection it is 0.
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

Database open_plain_connection(const std::filesystem::path& path, int busy_timeout_ms) {
  OpenOptions options;
  options.busy_timeout_ms = busy_timeout_ms;
  return Database::open(path, options);
}

std::vector<std::string> table_columns(Database& db, std::string_view table) {
  std::vector<std::string> names;
  // Table names here are the system's own constants; quoted as an identifier all the same.
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // A table that does not exist gives no rows, so the result is an empty list and not a failure.
  for (const Row& row : db.query("PRAGMA table_info(" + quoted + ")"))
    names.push_back(row.text("name"));
  return names;
}

}  // namespace dl
