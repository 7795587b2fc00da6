// Tests of the SQLite layer against real database files: typed reads, binding, lazy
// opening, overlapping statements and the transaction guard.
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"

namespace sarvo::policydb::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    path_ = root_.DbDir() + "/t.db";
  }
  testing::TempInstallRoot root_{false};
  std::string path_;
};

// One value of a one-column query and what each typed read gives (nullopt: an error).
struct ReadCase {
  const char* expr;
  std::optional<int64_t> as_int;
  std::optional<double> as_double;
  std::optional<bool> as_bool;
  std::optional<std::string> as_text;
};

TEST_F(SqliteTest, TypedReadsReportNullAndMistypedValues) {
  const ReadCase cases[] = {
      {"NULL", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"0", 0, 0.0, false, "0"},
      {"1", 1, 1.0, true, "1"},
      {"2", 2, 2.0, std::nullopt, "2"},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0, std::nullopt,
       "-9223372036854775808"},
      {"'abc'", std::nullopt, std::nullopt, std::nullopt, "abc"},
      {"''", std::nullopt, std::nullopt, std::nullopt, ""},
      {"'12'", 12, 12.0, std::nullopt, "12"},
      {"'+7'", 7, 7.0, std::nullopt, "+7"},
      {"' 12'", std::nullopt, std::nullopt, std::nullopt, " 12"},
      {"'1'", 1, 1.0, true, "1"},
      {"'true'", std::nullopt, std::nullopt, true, "true"},
      {"'F'", std::nullopt, std::nullopt, false, "F"},
      {"1.5", std::nullopt, 1.5, std::nullopt, "1.5"},
      {"3.0", 3, 3.0, std::nullopt, "3.0"},
      {"1e300", std::nullopt, 1e300, std::nullopt, "1.0e+300"},
      {"'2.5'", std::nullopt, 2.5, std::nullopt, "2.5"},
      {"x'41'", std::nullopt, std::nullopt, std::nullopt, "A"},
  };
  Database db(path_);
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.expr);
    auto stmt = db.Prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto row = stmt->Step();
    ASSERT_TRUE(row && *row);
    auto i = stmt->Int64(0);
    auto d = stmt->Double(0);
    auto b = stmt->Bool(0);
    auto t = stmt->Text(0);
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.as_int);
    EXPECT_EQ(d ? std::optional<double>(*d) : std::nullopt, c.as_double);
    EXPECT_EQ(b ? std::optional<bool>(*b) : std::nullopt, c.as_bool);
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.as_text);
    if (!i) {
      EXPECT_NE(i.error().message.find("as an integer"), std::string::npos);
    }
    EXPECT_FALSE(stmt->Int64(1)) << "a column past the row must not read";
  }
}

TEST_F(SqliteTest, ReadStopsAtFirstUnreadableColumn) {
  Database db(path_);
  auto stmt = db.Prepare("SELECT 5, 'name', NULL, 1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  int64_t a = 0;
  std::string b;
  bool c = true;
  int64_t d = 0;
  Status read = stmt->Read(a, b, c, d);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("column 2"), std::string::npos) << read.error().message;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, "name");
}

TEST_F(SqliteTest, BindChecksParameterCountAndKeepsValuesExact) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT)"));
  auto insert = db.Prepare("INSERT INTO t(i, r, s) VALUES(?,?,?)");
  ASSERT_TRUE(insert);
  EXPECT_FALSE(insert->Exec({1, 2.0}));
  // Text with an embedded NUL and quotes goes in as data, never as SQL.
  const std::string tricky("a'b\"c\0d; DROP TABLE t;--", 24);
  ASSERT_TRUE(insert->Exec({int64_t{INT64_MAX}, 0.25, tricky}));
  ASSERT_TRUE(insert->Exec({true, 1.0, "x"}));
  auto select = db.Prepare("SELECT i, r, s FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->Step());
  EXPECT_EQ(*select->Int64(0), INT64_MAX);
  EXPECT_EQ(*select->Double(1), 0.25);
  EXPECT_EQ(*select->Text(2), tricky);
  ASSERT_TRUE(*select->Step());
  EXPECT_EQ(*select->Int64(0), 1);
  EXPECT_FALSE(*select->Step());
}

TEST_F(SqliteTest, HandleOpensLazilyAndRetriesAFailedOpen) {
  const std::string missing_dir = root_.path() + "/later";
  Database db(missing_dir + "/x.db");
  Status first = db.Ping();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "unable to open database file");
  ASSERT_TRUE(std::filesystem::create_directory(missing_dir));
  EXPECT_TRUE(db.Ping()) << "a failed open must be tried again at the next use";
  EXPECT_TRUE(std::filesystem::exists(missing_dir + "/x.db"));

  Database untouched(root_.DbDir() + "/never.db");
  EXPECT_FALSE(std::filesystem::exists(root_.DbDir() + "/never.db"));
}

TEST_F(SqliteTest, StatementRunsWhileAnotherQueryIsBeingRead) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i INTEGER)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(1),(2),(3)"));
  auto outer = db.Prepare("SELECT i FROM t ORDER BY i");
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  while (*outer->Step()) {
    auto inner = db.Prepare("SELECT COUNT(*) FROM t WHERE i <= ?");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Bind({*outer->Int64(0)}));
    ASSERT_TRUE(*inner->Step());
    sum += *inner->Int64(0);
  }
  EXPECT_EQ(sum, 1 + 2 + 3);
}

// A statement is compiled once and handed out again after it is given back: one given back
// in the middle of its rows holds no read of them, keeps none of its values, and two users
// of the same text at once each get a statement of their own.
TEST_F(SqliteTest, StatementsGivenBackAreHandedOutAgainClean) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i INTEGER, s TEXT)"));
  constexpr char kInsert[] = "INSERT INTO t VALUES(?, ?)";
  constexpr char kSelect[] = "SELECT i, s FROM t WHERE i >= ? ORDER BY i";
  for (int i = 1; i <= 3; ++i) {
    auto insert = db.Prepare(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->Exec({i, "v" + std::to_string(i)}));
  }
  {
    auto half_read = db.Prepare(kSelect);
    ASSERT_TRUE(half_read);
    ASSERT_TRUE(half_read->Bind({1}));
    ASSERT_TRUE(*half_read->Step());
  }
  // No read is left open: another connection takes the write lock at once.
  Database other(path_);
  ASSERT_TRUE(other.Exec("PRAGMA busy_timeout = 0"));
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(other.Exec("INSERT INTO t VALUES(4, 'v4')"));
  ASSERT_TRUE(other.Exec("COMMIT"));

  auto first = db.Prepare(kSelect);
  auto second = db.Prepare(kSelect);
  ASSERT_TRUE(first && second);
  // Stepping without binding: the parameter of the earlier run is gone (NULL matches no row).
  EXPECT_FALSE(*first->Step());
  ASSERT_TRUE(first->Bind({2}));
  ASSERT_TRUE(second->Bind({4}));
  std::string seen;
  while (*first->Step()) {
    seen += *first->Text(1);
    ASSERT_TRUE(*second->Step());
    EXPECT_EQ(*second->Int64(0), 4);
    second->Reset();
    ASSERT_TRUE(second->Bind({4}));
  }
  EXPECT_EQ(seen, "v2v3v4");
  // A failed statement given back does not spoil the next run of its text.
  constexpr char kAbs[] = "SELECT abs(?)";
  {
    auto overflow = db.Prepare(kAbs);
    ASSERT_TRUE(overflow);
    ASSERT_TRUE(overflow->Bind({std::numeric_limits<int64_t>::min()}));
    EXPECT_FALSE(overflow->Step());
  }
  auto again = db.Prepare(kAbs);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Bind({-5}));
  ASSERT_TRUE(*again->Step());
  EXPECT_EQ(*again->Int64(0), 5);
}

TEST_F(SqliteTest, TransactionRollsBackWhenNotCommitted) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i INTEGER)"));
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(db.InTransaction());
  }
  EXPECT_FALSE(db.InTransaction());
  auto count = db.Prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(*count->Int64(0), 0);
}

// Commits reuse one journal file instead of creating and deleting it each time; the file
// stays a rollback-journal database that any other connection reads as before.
TEST_F(SqliteTest, CommitsReuseOneJournalFileAndKeepTheFileFormat) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i INTEGER)"));
  const std::string journal = path_ + "-journal";
  std::optional<ino_t> first_inode;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(" + std::to_string(i) + ")"));
    ASSERT_TRUE(tx->Commit());
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0) << "the journal was removed by the commit";
    if (!first_inode) first_inode = st.st_ino;
    EXPECT_EQ(st.st_ino, *first_inode);
    // A committed journal holds no transaction to roll back: its header is zeroed.
    std::ifstream in(journal, std::ios::binary);
    char header[28] = {};
    in.read(header, sizeof header);
    EXPECT_EQ(std::string(header, sizeof header), std::string(sizeof header, '\0'));
  }
  // Bytes 18 and 19 of the database header: 1 and 1 for a rollback journal, 2 for WAL.
  std::ifstream file(path_, std::ios::binary);
  char header[20] = {};
  file.read(header, sizeof header);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);
  Database other(path_);
  auto count = other.Prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(*count->Int64(0), 3);
}

TEST_F(SqliteTest, FailedCommitLeavesNoTransactionOpen) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(db.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(
      db.Exec("CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::Begin(db);
  ASSERT_TRUE(tx);
  // A deferred foreign key makes COMMIT itself fail and leaves the transaction open.
  ASSERT_TRUE(db.Exec("INSERT INTO c VALUES(42)"));
  Status committed = tx->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(db.InTransaction());
  auto count = db.Prepare("SELECT COUNT(*) FROM c");
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(*count->Int64(0), 0);
  // The connection takes new transactions afterwards.
  EXPECT_TRUE(Transaction::Begin(db));
}

// While it lives, SQLite may hold no more than `room` bytes beyond what it holds now.
class SqliteHeapLimit {
 public:
  explicit SqliteHeapLimit(int64_t room)
      : saved_(sqlite3_hard_heap_limit64(sqlite3_memory_used() + room)) {}
  ~SqliteHeapLimit() { sqlite3_hard_heap_limit64(saved_); }
  SqliteHeapLimit(const SqliteHeapLimit&) = delete;
  SqliteHeapLimit& operator=(const SqliteHeapLimit&) = delete;

 private:
  int64_t saved_;
};

// SQLite out of memory is a memory fault of the caller, not an error of the database: the
// statement throws std::bad_alloc, a transaction that it unwinds is rolled back without a
// second fault, and once memory is back the connection works as before.
TEST_F(SqliteTest, OutOfMemoryIsAMemoryFault) {
  Database db(path_);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(v BLOB)"));
  const std::string big = "SELECT length(randomblob(64000000))";
  {
    const SqliteHeapLimit limit(1 << 20);
    auto stmt = db.Prepare(big);
    ASSERT_TRUE(stmt) << stmt.error().message;
    EXPECT_THROW((void)stmt->Step(), std::bad_alloc);
    EXPECT_THROW((void)db.Exec("INSERT INTO t VALUES(randomblob(64000000))"), std::bad_alloc);
    const auto write = [&] {
      auto tx = Transaction::Begin(db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(x'00')"));
      (void)db.Exec("INSERT INTO t VALUES(randomblob(64000000))");
      ADD_FAILURE() << "no memory fault";
    };
    EXPECT_THROW(write(), std::bad_alloc);
  }
  EXPECT_FALSE(db.InTransaction());
  auto count = db.Prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().message;
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(*count->Int64(0), 0);
  auto stmt = db.Prepare(big);
  ASSERT_TRUE(stmt) << stmt.error().message;
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(*stmt->Int64(0), 64000000);
}

TEST_F(SqliteTest, PrepareReportsSqliteErrorText) {
  Database db(path_);
  auto stmt = db.Prepare("SELECT * FROM no_such_table");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message, "no such table: no_such_table");
}

}  // namespace
}  // namespace sarvo::policydb::sqlite
