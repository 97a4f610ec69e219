#include "repository/db.hpp"

#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "utils/folder.hpp"

namespace corvessa::repository {
namespace {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

void Bind(SQLite::Statement& stmt, std::span<const Value> args) {
  int index = 1;
  for (const Value& a : args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            stmt.bind(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            stmt.bind(index, static_cast<int64_t>(x));
          } else {
            stmt.bind(index, x);
          }
        },
        a.v);
    ++index;
  }
}

// A reset repeats the failure of the last step, which its caller has already seen.
void ResetQuietly(SQLite::Statement& stmt) { stmt.tryReset(); }

void ApplyConnectionSettings(SQLite::Database& db) {
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec("PRAGMA synchronous = NORMAL");
}

}  // namespace

// ---- Conn ----

Conn::Conn(Database& owner, std::unique_ptr<SQLite::Database> db) : owner_(owner), db_(std::move(db)) {}
Conn::~Conn() = default;

SQLite::Statement& Conn::Prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(*db_, sql)).first;
  } else {
    ResetQuietly(*it->second);
    it->second->clearBindings();
  }
  return *it->second;
}

void Conn::ExecRaw(const std::string& sql) { db_->exec(sql); }

std::int64_t Conn::LastInsertID() const { return db_->getLastInsertRowid(); }

// ---- Stmt ----

Stmt::Stmt(Conn& conn, const std::string& sql, std::span<const Value> args)
    : conn_(conn), stmt_(conn.Prepare(sql)), sql_(stmt_.getQuery()), start_(std::chrono::steady_clock::now()) {
  Bind(stmt_, args);
}

Stmt::~Stmt() {
  ResetQuietly(stmt_);
  if (conn_.Owner().StatementLogEnabled()) {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed >= kSlowStatement) conn_.Owner().LogStatement(sql_, elapsed, rows_, "SLOW SQL >= 200ms");
  }
}

bool Stmt::Step() {
  try {
    const bool row = stmt_.executeStep();
    if (row) ++rows_;
    return row;
  } catch (const std::exception& e) {
    NoteFailure(e.what());
    throw;
  }
}

std::int64_t Stmt::Exec() {
  try {
    while (stmt_.executeStep()) {
    }
    rows_ = sqlite3_changes64(conn_.Raw().getHandle());
    return rows_;
  } catch (const std::exception& e) {
    NoteFailure(e.what());
    throw;
  }
}

void Stmt::NoteFailure(std::string_view what) {
  if (conn_.Owner().StatementLogEnabled())
    conn_.Owner().LogStatement(sql_, std::chrono::steady_clock::now() - start_, rows_, what);
}

bool Stmt::IsNull(int col) { return stmt_.isColumnNull(col); }
std::int64_t Stmt::Int(int col) { return stmt_.getColumn(col).getInt64(); }
double Stmt::Real(int col) { return stmt_.getColumn(col).getDouble(); }
std::string Stmt::Text(int col) { return stmt_.getColumn(col).getString(); }

// ---- Database ----

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  // The database holds password hashes and secret keys: no one but the server's user may read it. SQLite
  // gives its journal files the database's own mode; those of an older run are closed off as well. A
  // failure here shows again, in SQLite's words, when the file is opened.
  (void)KeepPrivate(path, true);
  for (const char* journal : {"-wal", "-shm"}) (void)KeepPrivate(path + journal, false);
  try {
    std::shared_ptr<Database> db(new Database(path));
    auto first = db->OpenConn();
    db->open_ = 1;
    SQLite::Database& raw = first->Raw();
    if (sqlite3_db_readonly(raw.getHandle(), "main") == 1)
      return std::unexpected(DatabaseError("attempt to write a readonly database"));
    // Reading the schema fails at once for a file that is not a database.
    raw.execAndGet("SELECT count(*) FROM sqlite_master");
    const std::string mode = raw.execAndGet("PRAGMA journal_mode = WAL").getString();
    if (mode != "wal") return std::unexpected(DatabaseError("cannot switch the journal to WAL (mode " + mode + ")"));
    db->Release(std::move(first));
    return db;
  } catch (const std::exception& e) {
    return std::unexpected(DatabaseError(e.what()));
  }
}

Database::~Database() = default;

std::unique_ptr<Conn> Database::OpenConn() {
  auto raw = std::make_unique<SQLite::Database>(
      path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kDefaultBusyTimeoutMs);
  ApplyConnectionSettings(*raw);
  return std::make_unique<Conn>(*this, std::move(raw));
}

void Database::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n > 0 ? n : 1;
  cv_.notify_all();
}

Database::Lease Database::Acquire() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < maxOpen_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // reserve the slot before opening outside the lock
  }
  try {
    return Lease(this, OpenConn());
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Database::Release(std::unique_ptr<Conn> conn) {
  // A connection never goes back to the pool inside a transaction that its user left open.
  if (sqlite3_get_autocommit(conn->Raw().getHandle()) == 0) RollbackQuietly(*conn);
  std::lock_guard lock(mu_);
  if (open_ > maxOpen_) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

Database::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

void Database::RollbackQuietly(Conn& c) {
  sqlite3_exec(c.Raw().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::LogStatement(std::string_view sql, std::chrono::nanoseconds elapsed, std::int64_t rows,
                            std::string_view error) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string line = fmt::format("{} {} [{:.3f}ms] [rows:{}] {}\n", FormatPlain(Now()), error, ms, rows, sql);
  std::lock_guard lock(logMu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvessa::repository
