#include "repository/db.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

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

// The writer syncs every commit: a change answered as done survives a power cut. Batching commits makes
// that affordable. Readers never write, and are held to it.
void ApplyConnectionSettings(SQLite::Database& db, bool writer) {
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec(writer ? "PRAGMA synchronous = FULL" : "PRAGMA query_only = ON");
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
    auto first = db->OpenConn(ConnRole::Writer);
    SQLite::Database& raw = first->Raw();
    if (sqlite3_db_readonly(raw.getHandle(), "main") == 1)
      return std::unexpected(DatabaseError("attempt to write a readonly database"));
    // Reading the schema fails at once for a file that is not a database.
    raw.execAndGet("SELECT count(*) FROM sqlite_master");
    const std::string mode = raw.execAndGet("PRAGMA journal_mode = WAL").getString();
    if (mode != "wal") return std::unexpected(DatabaseError("cannot switch the journal to WAL (mode " + mode + ")"));
    // The writer's thread starts with the first write and takes this connection over.
    db->writerConn_ = std::move(first);
    return db;
  } catch (const std::exception& e) {
    return std::unexpected(DatabaseError(e.what()));
  }
}

Database::~Database() { StopWriter(); }

std::unique_ptr<Conn> Database::OpenConn(ConnRole role) {
  auto raw = std::make_unique<SQLite::Database>(
      path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, kDefaultBusyTimeoutMs);
  ApplyConnectionSettings(*raw, role == ConnRole::Writer);
  if (role == ConnRole::Writer) sqlite3_update_hook(raw->getHandle(), &Database::NoteRowChange, this);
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
    return Lease(this, OpenConn(ConnRole::Reader));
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

Status Database::CopyTo(const std::string& path) {
  return Run([&](Conn& c) -> Status {
    // VACUUM INTO only reads this database, but a reader is refused any statement that writes a file.
    c.ExecRaw("PRAGMA query_only = OFF");
    Status st;
    try {
      // The path is bound, not spliced into the SQL text, so no character of it needs escaping.
      Stmt(c, "VACUUM INTO ?", std::vector<Value>{Value(path)}).Exec();
    } catch (const std::exception& e) {
      st = std::unexpected(DatabaseError(e.what()));
    }
    c.ExecRaw("PRAGMA query_only = ON");
    return st;
  });
}

// ---- the writer ----

namespace {
// The database whose writer runs on this thread, so that a job writing again runs inline.
thread_local Database* writingOn = nullptr;

bool InTransaction(Conn& c) { return sqlite3_get_autocommit(c.Raw().getHandle()) == 0; }
}  // namespace

const std::atomic<std::uint64_t>& Database::ChangeCounter(const std::string& table) {
  std::lock_guard lock(watchMu_);
  for (const auto& w : watched_)
    if (w->table == table) return w->commits;
  watched_.push_back(std::make_unique<Watched>());
  watched_.back()->table = table;
  return watched_.back()->commits;
}

void Database::NoteRowChange(void* self, int, const char*, const char* table, long long) {
  auto* db = static_cast<Database*>(self);
  std::lock_guard lock(db->watchMu_);
  for (const auto& w : db->watched_)
    if (w->table == table) w->changed = true;
}

// Counted only once committed: a cache reloaded between the change and its commit would otherwise keep
// the old rows under the new count.
void Database::PublishChanges() {
  std::lock_guard lock(watchMu_);
  for (const auto& w : watched_) {
    if (w->changed) w->commits.fetch_add(1, std::memory_order_release);
    w->changed = false;
  }
}

Status Database::SyncBeforeCommit() {
  if (writingOn == this) {
    batchNeedsSync_ = true;
    return {};
  }
  return commitSync_ ? commitSync_() : Status{};
}

std::size_t Database::QueuedWrites() {
  std::lock_guard lock(writeMu_);
  return queue_.size();
}

void Database::Submit(WriteJob& job) {
  if (writingOn == this) {
    (void)RunJob(*writerConn_, job);
    // A failure that ended the whole transaction (a full disk) ends the job around this one as well:
    // nothing it went on to write could be committed with what came before.
    if (!InTransaction(*writerConn_)) throw std::runtime_error("the transaction was rolled back");
    return;
  }
  {
    std::lock_guard lock(writeMu_);
    if (stopping_) {
      job.fail(DatabaseError("the database is closing"));
      return;
    }
    if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
    queue_.push_back(&job);
  }
  writeCv_.notify_one();
  job.done.acquire();
}

bool Database::RunJob(Conn& c, WriteJob& job) {
  try {
    c.ExecRaw("SAVEPOINT job");
  } catch (const std::exception& e) {
    job.fail(DatabaseError(e.what()));
    return false;
  }
  bool ok = false;
  try {
    ok = job.run(c);
  } catch (const std::exception& e) {
    job.fail(DatabaseError(e.what()));
  }
  // Some failures (a full disk, an I/O error) end the whole transaction at once; there is no savepoint
  // left to roll back to then, and the batch notices.
  if (!InTransaction(c)) return ok;
  try {
    if (!ok) c.ExecRaw("ROLLBACK TO job");
    c.ExecRaw("RELEASE job");
  } catch (const std::exception& e) {
    if (ok) job.fail(DatabaseError(e.what()));
    ok = false;
  }
  return ok;
}

void Database::CommitBatch(const std::vector<WriteJob*>& batch) {
  if (!writerConn_) {
    try {
      writerConn_ = OpenConn(ConnRole::Writer);
    } catch (const std::exception& e) {
      for (WriteJob* job : batch) job->fail(DatabaseError(e.what()));
      return;
    }
  }
  Conn& c = *writerConn_;
  // The jobs whose changes wait in the open transaction for its commit.
  std::vector<WriteJob*> pending;
  const auto failPending = [&](const std::string& why) {
    for (WriteJob* job : pending) job->fail(DatabaseError(why));
    pending.clear();
  };
  bool open = false;
  for (WriteJob* job : batch) {
    if (!open) {
      try {
        c.ExecRaw("BEGIN IMMEDIATE");
        open = true;
      } catch (const std::exception& e) {
        job->fail(DatabaseError(e.what()));
        continue;
      }
    }
    const bool ok = RunJob(c, *job);
    if (!InTransaction(c)) {
      // The transaction is gone, and with it what the jobs before this one wrote.
      failPending("the batch was rolled back after a failure of another write");
      if (ok) job->fail(DatabaseError("the write was rolled back"));
      open = false;
      continue;
    }
    if (ok) pending.push_back(job);
  }
  if (!open) return;
  if (std::exchange(batchNeedsSync_, false) && commitSync_) {
    if (auto st = commitSync_(); !st) {
      RollbackQuietly(c);
      failPending(st.error().What());
      return;
    }
  }
  try {
    c.ExecRaw("COMMIT");
  } catch (const std::exception& e) {
    RollbackQuietly(c);
    failPending(e.what());
  }
  PublishChanges();
}

void Database::WriterLoop() {
  writingOn = this;
  std::vector<WriteJob*> batch;
  for (;;) {
    {
      std::unique_lock lock(writeMu_);
      writeCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      batch.swap(queue_);
    }
    CommitBatch(batch);
    // A released job may be gone at once: its caller owns it.
    for (WriteJob* job : batch) job->done.release();
    batch.clear();
  }
  writerConn_.reset();
}

void Database::StopWriter() {
  {
    std::lock_guard lock(writeMu_);
    stopping_ = true;
  }
  writeCv_.notify_one();
  if (writer_.joinable()) writer_.join();
}

}  // namespace corvessa::repository
