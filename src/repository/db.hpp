#pragma once
// The database handle: a bounded pool of SQLite connections, each keeping its prepared statements.
// Library exceptions stop here and come back as Error values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvessa::repository {

// A value bound to a `?` parameter.
struct Value {
  std::variant<std::nullptr_t, std::int64_t, double, std::string> v;

  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(long i) : v(std::int64_t{i}) {}
  Value(long long i) : v(std::int64_t{i}) {}
  Value(unsigned u) : v(std::int64_t{u}) {}
  Value(unsigned long u) : v(static_cast<std::int64_t>(u)) {}
  Value(unsigned long long u) : v(static_cast<std::int64_t>(u)) {}
  Value(signed char i) : v(std::int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(const Time& t) : v(FormatStored(t)) {}
};

class Database;

// One open connection. Used by one thread at a time, between Acquire and release.
class Conn {
 public:
  Conn(Database& owner, std::unique_ptr<SQLite::Database> db);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  SQLite::Database& Raw() { return *db_; }
  Database& Owner() { return owner_; }
  // The cached statement for this SQL text, reset and with its parameters cleared.
  SQLite::Statement& Prepare(const std::string& sql);
  // Runs SQL without parameters and results (PRAGMA, BEGIN, DDL).
  void ExecRaw(const std::string& sql);
  std::int64_t LastInsertID() const;

 private:
  Database& owner_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

// One use of a cached statement: binds the arguments, steps, and resets on destruction so that no read
// transaction outlives the call. Failures throw (SQLite::Exception) and are caught by Database::Run.
class Stmt {
 public:
  Stmt(Conn& conn, const std::string& sql, std::span<const Value> args = {});
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Step();        // true while a row is available
  std::int64_t Exec();  // runs to completion, returns the number of changed rows
  SQLite::Statement& Get() { return stmt_; }
  bool IsNull(int col);
  std::int64_t Int(int col);
  double Real(int col);
  std::string Text(int col);
  // Prints the statement with this failure when the statement log is on.
  void NoteFailure(std::string_view what);

 private:
  Conn& conn_;
  SQLite::Statement& stmt_;
  const std::string& sql_;  // owned by the cached statement
  std::int64_t rows_ = 0;
  std::chrono::steady_clock::time_point start_;
};

class Database {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  // Opens (creating when missing) the file, switches it to WAL and checks that it is writable SQLite.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);
  ~Database();

  const std::string& Path() const { return path_; }
  void SetMaxOpenConns(int n);

  // Failing statements ("record not found" included) and statements slower than 200 ms are then printed
  // on standard output, without their bound values.
  void EnableStatementLog(bool on) { statementLog_ = on; }
  bool StatementLogEnabled() const { return statementLog_; }
  void LogStatement(std::string_view sql, std::chrono::nanoseconds elapsed, std::int64_t rows,
                    std::string_view error);

  class Lease {
   public:
    Lease(Database* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Database* db_;
    std::unique_ptr<Conn> conn_;
  };
  // Waits for a free connection, opening a new one while fewer than the limit are open.
  Lease Acquire();

  // Runs f(Conn&) -> Result<T> on a pooled connection; an exception becomes a database error.
  template <class F>
  auto Run(F&& f) -> std::invoke_result_t<F, Conn&> {
    try {
      Lease lease = Acquire();
      return f(*lease);
    } catch (const std::exception& e) {
      return std::unexpected<Error>(DatabaseError(e.what()));
    }
  }

  // Runs f(Conn&) -> Status inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back.
  template <class F>
  Status Transaction(F&& f) {
    return Run([&](Conn& c) -> Status {
      c.ExecRaw("BEGIN IMMEDIATE");
      Status st;
      try {
        st = f(c);
      } catch (...) {
        RollbackQuietly(c);
        throw;
      }
      if (!st) {
        RollbackQuietly(c);
        return st;
      }
      c.ExecRaw("COMMIT");
      return {};
    });
  }

 private:
  explicit Database(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<Conn> OpenConn();
  void Release(std::unique_ptr<Conn> conn);
  static void RollbackQuietly(Conn& c);

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int maxOpen_ = 10;
  std::atomic<bool> statementLog_{false};
  std::mutex logMu_;
};

}  // namespace corvessa::repository
