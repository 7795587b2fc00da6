// Query helpers shared by the store's readers: run a statement, read each row's columns by
// type, and log the three kinds of read failure with the caller's message prefixes. Each
// helper logs with its caller's source location, so an entry names the store operation
// that failed rather than the helper.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_QUERY_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_QUERY_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/result.h"
#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::policydb::detail {

// Message prefixes for a failed query (prepare or bind), an unreadable row and a failed
// iteration (a step that ended with an error).
struct ReadMessages {
  std::string_view query;
  std::string_view row;
  std::string_view iteration;
};

inline constexpr ReadMessages kReadMessages{
    "无法查询数据:", "无法扫描行数据:", "查询结果遍历错误:"};
// The same texts with a trailing blank (two blanks before the error's text).
inline constexpr ReadMessages kReadMessagesSpaced{
    "无法查询数据: ", "无法扫描行数据: ", "查询结果遍历错误: "};

// SQLite's error text for a lock that another connection held past the busy timeout.
inline constexpr char kDatabaseLocked[] = "database is locked";

inline bool IsLockedError(const Error& error) {
  return error.message.find(kDatabaseLocked) != std::string::npos;
}

// While an operation is tried again because another process holds the database, its lock
// failures are logged by the retry (once a minute) instead of at every try. Set for the
// calling thread only.
inline thread_local bool quiet_locked_errors = false;

// Logs `prefix` and the error at error level (echoed in debug mode), as written at `loc`,
// and returns the error.
inline tl::unexpected<Error> LogError(std::string_view prefix, const Error& error,
                                      const SourceLocation& loc = SourceLocation::current()) {
  if (!(quiet_locked_errors && IsLockedError(error))) {
    ctrlledprint::EchoError(ctrlledprint::Join(prefix, error), loc);
  }
  return tl::unexpected(error);
}

// Runs `sql` with `params` and calls on_row(Cols...) with the columns of each row, read in
// order by type. A failed query, an unreadable row or a failed step is logged with its
// prefix from `messages` and returned; an error from on_row is returned as it stands (its
// cause was logged where it arose). The statement is released on every path. Failures are
// logged as written at `loc`.
template <typename... Cols, typename OnRow>
Status ForEachRow(sqlite::Database& db, const ReadMessages& messages, std::string_view sql,
                  std::initializer_list<sqlite::Param> params, OnRow&& on_row,
                  const SourceLocation& loc = SourceLocation::current()) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return LogError(messages.query, stmt.error(), loc);
  if (Status bound = stmt->Bind(params); !bound) {
    return LogError(messages.query, bound.error(), loc);
  }
  while (true) {
    auto more = stmt->Step();
    if (!more) return LogError(messages.iteration, more.error(), loc);
    if (!*more) return Ok();
    std::tuple<Cols...> cols;
    Status read = std::apply([&](auto&... c) { return stmt->Read(c...); }, cols);
    if (!read) return LogError(messages.row, read.error(), loc);
    if (Status done = std::apply(on_row, std::move(cols)); !done) return done;
  }
}

}  // namespace sarvo::policydb::detail

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_QUERY_H_
