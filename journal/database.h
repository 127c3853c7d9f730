// A thin owner of one SQLite connection, with the transaction behaviour every
// module relies on: a transaction begins implicitly at the first data-changing
// statement (INSERT, UPDATE, DELETE, REPLACE) and stays open until commit();
// closing without commit() rolls it back. Reads outside a transaction see the
// latest committed state. A transaction that changed nothing is ended without
// a commit (rolled back: same result, no write and no sync). Statements are
// prepared once per connection and kept; each is reset after use, so a kept
// statement never holds a read open. SQLite errors become Failures of the kinds
// sqlite3.OperationalError, sqlite3.IntegrityError, sqlite3.DatabaseError, ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dl {

// A value bound to or read from a statement.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One result row; values addressable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  const SqlValue& at(std::size_t index) const { return values_.at(index); }
  // Fails with IndexError naming the column when there is no such column.
  const SqlValue& operator[](std::string_view column) const;
  bool has_column(std::string_view column) const;
  bool is_null(std::string_view column) const;
  // Typed reads; fail with TypeError when the stored value has another type.
  std::int64_t integer(std::string_view column) const;
  std::optional<std::int64_t> optional_integer(std::string_view column) const;
  double real(std::string_view column) const;  // INTEGER or REAL
  const std::string& text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

// Busy waits: connections of the recorder's own units of work and private
// sync wait 10 s for a lock; plain connections (the window's reads, the
// archive builder, the migration) wait 5 s.
inline constexpr int JOURNAL_BUSY_TIMEOUT_MS = 10000;
inline constexpr int PLAIN_BUSY_TIMEOUT_MS = 5000;

struct OpenOptions {
  int busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS;
  bool read_only = false;  // opens by URI with mode=ro; never creates the file
  bool create = true;      // create the file when missing (ignored when read_only)
};

class Database {
 public:
  // Opens (and creates, unless told otherwise) the database file.
  static Database open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // rolls back an open transaction and closes

  // Runs one statement with positional parameters (?); returns the number of
  // rows changed. Data-changing statements begin the implicit transaction.
  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs several statements in autocommit mode, committing any open transaction
  // first (schema scripts).
  void execute_script(std::string_view sql);
  std::vector<Row> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  std::optional<Row> query_one(std::string_view sql, const std::vector<SqlValue>& params = {});

  void begin_immediate();  // explicit BEGIN IMMEDIATE (the migration)
  // No-op when no transaction is open; a transaction that changed no row and
  // no schema is rolled back instead (nothing to write or sync).
  void commit();
  void rollback();  // no-op when no transaction is open
  bool in_transaction() const;
  // True when the open transaction has changed a row or the schema.
  bool has_uncommitted_changes() const;
  // Runs `write` in a transaction of its own and commits it without syncing
  // the write-ahead log at once: for a write whose loss in a power cut costs
  // nothing (a refreshed timestamp). Other connections see it as any commit;
  // the next synced commit or checkpoint makes it durable. Needs no open
  // transaction; a failure rolls the write back. The sync level is restored.
  void commit_unsynced(const std::function<void()>& write);
  // The same for a write that is expected to be that small: commits its last
  // transaction unsynced when that changed at most `most_rows` rows (and no
  // schema); otherwise rolls that one back and returns false, so that the
  // caller can do it again with synced commits. (Transactions `write`
  // committed itself meanwhile are committed unsynced.)
  bool commit_unsynced_if_at_most(std::int64_t most_rows, const std::function<void()>& write);
  // Rows changed by the open transaction so far (triggers' changes included);
  // the largest value when it changed the schema or its start is unknown.
  std::int64_t uncommitted_row_changes() const;
  void close();  // rolls back and closes; the object is unusable afterwards
  bool is_open() const { return handle_ != nullptr; }

  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return handle_; }

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
  class Use;

  explicit Database(sqlite3* handle) : handle_(handle) {}
  // The kept statement of a text, prepared on first use.
  sqlite3_stmt* statement_for(std::string_view sql);
  // Before a data-changing statement: begins the implicit transaction.
  void begin_if_needed(std::string_view sql);
  // After a statement ran inside a transaction: notes a schema change.
  void note_schema_change(sqlite3_stmt* statement, std::string_view sql);
  void end_transaction_state();

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, Statement> statements_;
  // Total changes when this wrapper began the open transaction; empty when no
  // transaction of its own is open or it must be committed whatever changed.
  std::optional<std::int64_t> changes_at_begin_;
  bool schema_changed_ = false;
};

// Opens a plain connection (no foreign keys, no schema work).
Database open_plain_connection(const std::filesystem::path& path,
                               int busy_timeout_ms = PLAIN_BUSY_TIMEOUT_MS);

// The column names of a table, in order (PRAGMA table_info); empty when the
// table does not exist.
std::vector<std::string> table_columns(Database& db, std::string_view table);

// The Failure for an SQLite result code on a connection (kind chosen by code).
[[noreturn]] void throw_sqlite_failure(int code, const std::string& message);

}  // namespace dl
