#pragma once
// The database handle: a bounded pool of SQLite connections, each keeping its prepared statements.
// Library exceptions stop here and come back as Error values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <functional>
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

  // Runs f() -> Result<T> (or Status) as one job on the writer: every write that repositories make inside it
  // joins the job, so they all stand or none does, and the caller waits for one commit instead of one per
  // write. Reads inside it see what was committed before the job.
  template <class F>
  auto Atomically(F&& f) -> std::invoke_result_t<F> {
    return Write([&](Conn&) { return f(); });
  }

  // A counter that grows after every commit that changed rows of `table`: what a cache of the table
  // compares to know it is current. Changes made by other processes do not count.
  const std::atomic<std::uint64_t>& ChangeCounter(const std::string& table);

  // What the writer runs before it commits a batch in which some job called SyncBeforeCommit: how content
  // kept outside the database (blobs) reaches the disk with one sync for the whole batch rather than one
  // per file. A failure fails every job of the batch. Set once, before any job asks for it.
  void SetCommitSync(std::function<Status()> sync) { commitSync_ = std::move(sync); }
  // Inside a job: its batch commits only after the commit sync has run. Outside one, the sync runs now.
  Status SyncBeforeCommit();

  // Jobs waiting for the writer, not counting the batch it is committing.
  std::size_t QueuedWrites();

  // Writes a consistent copy of the database into the file at `path` (which must not exist, or be empty)
  // from a reader, so writes go on meanwhile.
  Status CopyTo(const std::string& path);

  // Runs f(Conn&) -> Result<T> (or Status) on the writer: the one connection that changes the database,
  // on a thread of its own. Jobs that queue while a batch commits go into the next transaction together
  // (one commit and one sync for all of them), each inside a savepoint of its own, so a job that fails (an
  // error value or an exception) is rolled back alone. Returns once the batch holding the job has been
  // committed, so whatever a caller answers afterwards is on disk. Reads that must see the same state as
  // the change (a check before an update) belong inside f. Called from inside a job, it runs at once in a
  // nested savepoint.
  template <class F>
  auto Write(F&& f) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    std::optional<R> result;
    WriteJob job{[&](Conn& c) {
                   result.emplace(f(c));
                   return result->has_value();
                 },
                 [&](const Error& e) { result.emplace(std::unexpected(e)); }};
    Submit(job);
    if (!result) return std::unexpected<Error>(DatabaseError("the write was not run"));
    return std::move(*result);
  }

 private:
  // One write waiting for its batch: `run` makes the change and says whether it stands; `fail` turns the
  // caller's result into this failure (the job failed, or the batch it was in could not be committed).
  struct WriteJob {
    std::function<bool(Conn&)> run;
    std::function<void(const Error&)> fail;
    std::binary_semaphore done{0};
  };

  explicit Database(std::string path) : path_(std::move(path)) {}
  // Readers may not write: a write that slipped past the writer fails at once instead of contending for
  // the file's lock.
  enum class ConnRole { Reader, Writer };
  std::unique_ptr<Conn> OpenConn(ConnRole role);
  void Release(std::unique_ptr<Conn> conn);
  static void RollbackQuietly(Conn& c);

  void Submit(WriteJob& job);
  static bool RunJob(Conn& c, WriteJob& job);
  void CommitBatch(const std::vector<WriteJob*>& batch);
  void WriterLoop();
  void StopWriter();

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int maxOpen_ = 10;
  std::atomic<bool> statementLog_{false};
  std::mutex logMu_;

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::vector<WriteJob*> queue_;
  bool stopping_ = false;
  std::unique_ptr<Conn> writerConn_;  // used on the writer thread only
  std::thread writer_;
  std::function<Status()> commitSync_;
  bool batchNeedsSync_ = false;  // used on the writer thread only

  struct Watched {
    std::string table;
    std::atomic<std::uint64_t> commits{0};
    bool changed = false;  // by the transaction under way
  };
  static void NoteRowChange(void* self, int op, const char* db, const char* table, long long rowid);
  void PublishChanges();
  std::mutex watchMu_;
  std::vector<std::unique_ptr<Watched>> watched_;
};

}  // namespace corvessa::repository
