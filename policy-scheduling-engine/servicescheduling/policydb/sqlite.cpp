// The SQLite RAII layer: lazy opening, positional binding, typed column reads, transactions.
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/conversions.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policydb::sqlite {
namespace {

// Holds the connection's mutex so that the error text read after a failed call is that
// call's, not one written meanwhile by another thread on the same connection.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mu_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mu_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mu_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

// Whether a result code of SQLite says that its memory ran out (also inside its file layer).
bool OutOfMemory(int code) { return (code & 0xff) == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM; }

// The error of the call that just failed on db with `code`. SQLite running out of memory is no
// error of the database but the caller's memory fault: it is thrown as std::bad_alloc, so that
// the work it was part of fails as memory that runs out anywhere does (a file's rows not stored
// stand for no stored file).
tl::unexpected<Error> SqliteError(sqlite3* db, int code) {
  if (db == nullptr || OutOfMemory(code) || OutOfMemory(sqlite3_extended_errcode(db))) {
    throw std::bad_alloc();
  }
  return Fail(sqlite3_errmsg(db));
}

const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  if (db_ != nullptr) {
    db_->Keep(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Status Statement::Bind(std::initializer_list<Param> params) {
  sqlite3* db = sqlite3_db_handle(stmt_);
  ConnectionLock lock(db);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    return Fail(fmt::format("statement takes {} parameters, {} given", expected, params.size()));
  }
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind_) {
      case Param::kInt:
        rc = sqlite3_bind_int64(stmt_, index, p.i_);
        break;
      case Param::kReal:
        rc = sqlite3_bind_double(stmt_, index, p.d_);
        break;
      case Param::kText:
        rc = sqlite3_bind_text64(stmt_, index, p.s_.data(), p.s_.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return SqliteError(db, rc);
    ++index;
  }
  return Ok();
}

Result<bool> Statement::Step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  ConnectionLock lock(db);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db, rc);
}

Status Statement::Exec(std::initializer_list<Param> params) {
  if (auto bound = Bind(params); !bound) return bound;
  while (true) {
    auto row = Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return Ok();
  }
}

void Statement::Reset() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  ConnectionLock lock(db);
  sqlite3_reset(stmt_);
}

int64_t Statement::Changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Status Statement::ColumnExists(int col) const {
  if (col < 0 || col >= sqlite3_data_count(stmt_)) {
    return Fail(fmt::format("column {} is not in the row", col));
  }
  return Ok();
}

Result<std::string> Statement::ColumnError(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Fail(fmt::format("column {} (\"{}\"): cannot read {} value as {}", col,
                          name != nullptr ? name : "", TypeName(sqlite3_column_type(stmt_, col)),
                          what));
}

Result<int64_t> Statement::Int64(int col) const {
  if (auto ok = ColumnExists(col); !ok) return tl::unexpected(ok.error());
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt_, col);
      // Only a whole value inside the 64-bit range converts.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      break;
    }
    case SQLITE_TEXT: {
      auto text = Text(col);
      if (!text) return tl::unexpected(text.error());
      auto value = detail::ParseInt64(*text);
      if (value) return value;
      break;
    }
    default:
      break;
  }
  return tl::unexpected(ColumnError(col, "an integer").error());
}

Result<double> Statement::Double(int col) const {
  if (auto ok = ColumnExists(col); !ok) return tl::unexpected(ok.error());
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, col);
    case SQLITE_TEXT: {
      auto text = Text(col);
      if (!text) return tl::unexpected(text.error());
      auto value = detail::ParseFloat64(*text);
      if (value) return value;
      break;
    }
    default:
      break;
  }
  return tl::unexpected(ColumnError(col, "a real number").error());
}

Result<bool> Statement::Bool(int col) const {
  if (auto ok = ColumnExists(col); !ok) return tl::unexpected(ok.error());
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: {
      const int64_t v = sqlite3_column_int64(stmt_, col);
      if (v == 0 || v == 1) return v == 1;
      break;
    }
    case SQLITE_TEXT: {
      auto text = Text(col);
      if (!text) return tl::unexpected(text.error());
      const std::string word = utilfunc::ToLowerAscii(*text);
      if (word == "1" || word == "t" || word == "true") return true;
      if (word == "0" || word == "f" || word == "false") return false;
      break;
    }
    default:
      break;
  }
  return tl::unexpected(ColumnError(col, "a flag").error());
}

Result<std::string> Statement::Text(int col) const {
  if (auto ok = ColumnExists(col); !ok) return tl::unexpected(ok.error());
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return ColumnError(col, "a text");
  // sqlite3_column_text converts integers and reals to their text form.
  const unsigned char* data = sqlite3_column_text(stmt_, col);
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) {
    if (size == 0 && !OutOfMemory(sqlite3_errcode(sqlite3_db_handle(stmt_)))) {
      return std::string();
    }
    // SQLite could not make the text form of the value.
    throw std::bad_alloc();
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

Status Statement::ReadOne(int col, int64_t& out) const {
  auto v = Int64(col);
  if (!v) return tl::unexpected(v.error());
  out = *v;
  return Ok();
}

Status Statement::ReadOne(int col, double& out) const {
  auto v = Double(col);
  if (!v) return tl::unexpected(v.error());
  out = *v;
  return Ok();
}

Status Statement::ReadOne(int col, bool& out) const {
  auto v = Bool(col);
  if (!v) return tl::unexpected(v.error());
  out = *v;
  return Ok();
}

Status Statement::ReadOne(int col, std::string& out) const {
  auto v = Text(col);
  if (!v) return tl::unexpected(v.error());
  out = std::move(*v);
  return Ok();
}

// ---- Database ----

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() {
  for (sqlite3_stmt* stmt : kept_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_.load());
}

void Database::Keep(sqlite3_stmt* stmt) {
  {
    // The statement ends its run (and the read lock that comes with it) as a finalized
    // one would, and holds no copy of its values.
    ConnectionLock lock(sqlite3_db_handle(stmt));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  std::lock_guard<std::mutex> lock(kept_mu_);
  if (kept_.size() < limits::kSqliteKeptStatements) {
    try {
      kept_.push_back(stmt);
      return;
    } catch (const std::bad_alloc&) {
      // No room to keep it: it is compiled again when next needed.
    }
  }
  sqlite3_finalize(stmt);
}

Result<sqlite3*> Database::Connection() {
  if (sqlite3* db = db_.load(std::memory_order_acquire)) return db;
  std::lock_guard<std::mutex> lock(open_mu_);
  if (sqlite3* db = db_.load(std::memory_order_acquire)) return db;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (db == nullptr || OutOfMemory(rc) || OutOfMemory(sqlite3_extended_errcode(db))) {
      sqlite3_close_v2(db);
      throw std::bad_alloc();
    }
    std::string message = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return Fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(
      db, static_cast<int>(std::chrono::milliseconds(limits::kSqliteBusyTimeout).count()));
  // The rollback journal stays beside the file between transactions, its header zeroed at
  // each commit, instead of being created and deleted by every commit: that costs a file
  // creation, a removal and a sync of the directory each time. The file format and the
  // syncs that make a commit durable stay as they are. A connection that cannot switch
  // keeps the default journal, which is as safe, only slower.
  (void)sqlite3_exec(db, "PRAGMA journal_mode = PERSIST", nullptr, nullptr, nullptr);
  db_.store(db, std::memory_order_release);
  return db;
}

Status Database::Ping() {
  auto db = Connection();
  if (!db) return tl::unexpected(db.error());
  // Opening is lazy inside SQLite too: reading the schema touches the file.
  return Exec("SELECT 1 FROM sqlite_master LIMIT 1");
}

Result<Statement> Database::Prepare(std::string_view sql) {
  auto db = Connection();
  if (!db) return tl::unexpected(db.error());
  {
    std::lock_guard<std::mutex> kept(kept_mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const char* text = sqlite3_sql(*it);
      if (text != nullptr && sql == text) {
        sqlite3_stmt* stmt = *it;
        kept_.erase(it);
        return Statement(this, stmt);
      }
    }
  }
  ConnectionLock lock(*db);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(*db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteError(*db, rc);
  }
  if (stmt == nullptr) return Fail("empty statement");
  return Statement(this, stmt);
}

Status Database::Exec(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->Exec({});
}

Result<int64_t> Database::LastInsertRowId() {
  auto db = Connection();
  if (!db) return tl::unexpected(db.error());
  const int64_t id = sqlite3_last_insert_rowid(*db);
  if (id == 0) return Fail("no row was inserted on this connection");
  return id;
}

bool Database::InTransaction() {
  auto db = Connection();
  return db && sqlite3_get_autocommit(*db) == 0;
}

Status Database::CheckWritable() {
  auto db = Connection();
  if (!db) return tl::unexpected(db.error());
  // SQLite falls back to a read-only open when the file cannot be opened for writing.
  if (sqlite3_db_readonly(*db, "main") == 1) return Fail(sqlite3_errstr(SQLITE_READONLY));
  // Every write creates a journal beside the file.
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(fmt::format("{}: the directory {} is not writable: {}",
                            sqlite3_errstr(SQLITE_READONLY), dir, utilfunc::ErrnoText(errno)));
  }
  return Ok();
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db) {
  if (auto begun = db.Exec("BEGIN IMMEDIATE"); !begun) return tl::unexpected(begun.error());
  return Transaction(&db);
}

Transaction::~Transaction() { Rollback(); }

Status Transaction::Commit() {
  if (db_ == nullptr) return Fail("no transaction is open");
  Status committed = db_->Exec("COMMIT");
  if (!committed) {
    // A COMMIT that failed (a busy lock, a full disk) may leave the transaction open;
    // close it so that the connection is usable again.
    Rollback();
    return committed;
  }
  db_ = nullptr;
  return Ok();
}

void Transaction::Rollback() {
  if (db_ == nullptr) return;
  Database* db = db_;
  db_ = nullptr;
  try {
    if (db->InTransaction()) (void)db->Exec("ROLLBACK");
  } catch (const std::bad_alloc&) {
    // SQLite out of memory inside a transaction rolls it back itself; a rollback runs when a
    // fault unwinds the transaction's work too, and must not raise a second one.
  }
}

}  // namespace sarvo::policydb::sqlite
