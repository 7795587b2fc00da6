// A thin RAII layer over the SQLite C API: a database handle that opens its file lazily,
// prepared statements bound by position only, typed column reads that report NULL and
// mistyped values, and a transaction guard. SQLite running out of memory (SQLITE_NOMEM, also
// SQLITE_IOERR_NOMEM from its file layer) is no error of the database: every call here that
// meets it throws std::bad_alloc, as memory that runs out in the caller's own work does; the
// guards that clean up (a statement given back, a transaction rolled back) never throw.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SQLITE_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SQLITE_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sarvo::policydb::sqlite {

// The error text of a single-row query that found no row.
inline constexpr char kNoRows[] = "no rows in result set";

// One positional parameter. Flags are bound as the integers 1 and 0. Text is bound by copy.
class Param {
 public:
  Param(int64_t v) : kind_(kInt), i_(v) {}              // NOLINT(runtime/explicit)
  Param(int v) : kind_(kInt), i_(v) {}                  // NOLINT(runtime/explicit)
  Param(bool v) : kind_(kInt), i_(v ? 1 : 0) {}         // NOLINT(runtime/explicit)
  Param(double v) : kind_(kReal), d_(v) {}              // NOLINT(runtime/explicit)
  Param(std::string_view v) : kind_(kText), s_(v) {}    // NOLINT(runtime/explicit)
  Param(const std::string& v) : kind_(kText), s_(v) {}  // NOLINT(runtime/explicit)
  Param(const char* v) : kind_(kText), s_(v) {}         // NOLINT(runtime/explicit)

 private:
  friend class Statement;
  enum Kind { kInt, kReal, kText };
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

class Database;

// A prepared statement; when destroyed it is reset and handed back to its Database, which
// keeps a few for the next Prepare of the same text. Not safe for concurrent use; the
// Database it came from must outlive it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds `params` to ?1..?n. The count must equal the
  // statement's parameter count.
  Status Bind(std::initializer_list<Param> params);

  // Runs one step: true when a row is ready to be read, false when the statement is done.
  Result<bool> Step();

  // Binds `params` and steps until the statement is done (an INSERT or UPDATE).
  Status Exec(std::initializer_list<Param> params);

  // Ends the statement's current run, so that it no longer holds its read of the rows (nor
  // the database lock that comes with it); Bind or Step starts it again.
  void Reset();

  // Rows changed by the last Exec of this statement's database.
  int64_t Changes() const;

  // Typed reads of column `col` (0-based) of the current row. NULL is an error for every
  // kind. Int64 takes an integer, an integral real or a text that is a whole decimal
  // number; Double takes an integer, a real or a numeric text; Bool takes the integers 0 and
  // 1 and the texts "0", "1", "t", "f", "true", "false" (any case); Text takes any non-NULL
  // value in its text form.
  Result<int64_t> Int64(int col) const;
  Result<double> Double(int col) const;
  Result<bool> Bool(int col) const;
  Result<std::string> Text(int col) const;

  // Reads columns 0..n-1 of the current row into `out...` by their types (int64_t, double,
  // bool, std::string); the first unreadable column ends the read with its error. The row
  // must have at least n columns.
  template <typename... T>
  Status Read(T&... out) const;

  int ColumnCount() const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void Release();
  Status ColumnExists(int col) const;
  Result<std::string> ColumnError(int col, std::string_view what) const;
  Status ReadOne(int col, int64_t& out) const;
  Status ReadOne(int col, double& out) const;
  Status ReadOne(int col, bool& out) const;
  Status ReadOne(int col, std::string& out) const;

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <typename... T>
Status Statement::Read(T&... out) const {
  int col = 0;
  Status status = Ok();
  ((status = status ? ReadOne(col++, out) : status), ...);
  return status;
}

// A handle for one database file. Making it touches nothing; the file is opened (created
// when missing, read-write, serialized threading mode, busy timeout
// limits::kSqliteBusyTimeout) at the first statement or Ping, at most once: a failed open
// is tried again at the next use. A handle serves statements from any thread, and a
// statement may run while another query's rows are still being read. The connection is
// closed when the handle is destroyed; statements must be gone by then. Statements that
// are run again and again (a transaction's BEGIN and COMMIT, a batch's updates) are compiled
// once: a statement given back is kept, at most limits::kSqliteKeptStatements of them, and
// handed out again for the same text to one user at a time.
class Database {
 public:
  explicit Database(std::string path);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& path() const { return path_; }

  // Opens the file when it is not open yet.
  Status Ping();

  // Prepares one statement. No statement is ever built from data: values go through Bind.
  Result<Statement> Prepare(std::string_view sql);

  // Runs `sql`, which takes no parameters, to its end (PRAGMA, BEGIN, COMMIT, ...).
  Status Exec(std::string_view sql);

  // The row id of the last successful INSERT on this connection, or an error when none
  // was made.
  Result<int64_t> LastInsertRowId();

  // True while a transaction is open on this connection.
  bool InTransaction();

  // Checks, once the file is open, that the connection can write: fails with SQLite's
  // "attempt to write a readonly database" when the file could only be opened for reading,
  // and with a text naming the directory when no journal can be created beside the file.
  Status CheckWritable();

 private:
  friend class Statement;
  Result<sqlite3*> Connection();
  // Takes back a statement that is done with: kept for reuse, or finalized.
  void Keep(sqlite3_stmt* stmt);

  const std::string path_;
  std::mutex open_mu_;
  std::atomic<sqlite3*> db_{nullptr};
  std::mutex kept_mu_;
  std::vector<sqlite3_stmt*> kept_;  // reset, no bindings; guarded by kept_mu_
};

// A write transaction, begun with "BEGIN IMMEDIATE": it takes the write lock at once
// (waiting for the busy timeout like every statement) instead of upgrading a read lock
// later, which another writer would make fail at once. Rolled back when destroyed before
// Commit succeeded; a failed COMMIT that leaves the transaction open rolls it back too.
// REQUIRES: no other thread uses the same Database while the transaction is open.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  void Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace sarvo::policydb::sqlite

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SQLITE_H_
