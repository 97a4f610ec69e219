#pragma once
// Settings, operation log, system log and webhook subscriptions.
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"

namespace corvessa::repository {

// One page of a listing together with the number of all matching rows.
template <class T>
struct Page {
  std::vector<T> list;
  std::int64_t total = 0;
};

struct OpLogFilter {
  std::optional<std::uint64_t> UserID;
  std::string Username;
  std::string Action;
  std::string Status;  // decimal text, passed as given
  std::int64_t Days = 0;
  std::int64_t Page = 1;
  std::int64_t PageSize = 20;
};

struct SysLogFilter {
  std::string Level;
  std::string Module;
  std::int64_t Days = 0;
  std::int64_t Page = 1;
  std::int64_t PageSize = 20;
};

// The longest day window a repository uses; larger counts are clamped to it. SQLite's date() yields
// NULL before the year 0000 (about 739 000 days back), which would make a huge window match nothing at
// all; 700 000 days reach back to the year 110, before any stored date, so the window covers everything.
constexpr std::int64_t kMaxWindowDays = 700000;
// The SQLite date modifier of a window of `days` days: "-30 day".
std::string DayModifier(std::int64_t days);

class SettingRepo {
 public:
  explicit SettingRepo(std::shared_ptr<Database> db)
      : DB(std::move(db)), changes_(DB->ChangeCounter("system_settings")) {}
  Result<std::vector<SystemSetting>> GetAll();
  Result<std::vector<SystemSetting>> GetByGroup(const std::string& group);
  // The stored value; a key without a row gives the record layer's not-found error.
  Result<std::string> GetValue(const std::string& key);
  // The stored values of those keys that have a row, read with one query.
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys);
  // The value read by its leading decimal integer; `def` when missing, unreadable or not positive.
  std::int64_t PositiveInt(const std::string& key, std::int64_t def);
  // All or nothing: one transaction; keys without a row change nothing.
  Status UpdateValues(const std::map<std::string, std::string>& values);
  // Values are read once and kept, since nearly every request reads some, until a write through this
  // server changes the table. A change made to the file from outside calls this to be seen.
  void Forget();

  std::shared_ptr<Database> DB;

 private:
  using Values = std::map<std::string, std::string>;
  Result<std::shared_ptr<const Values>> values();

  const std::atomic<std::uint64_t>& changes_;
  std::mutex cacheMu_;
  std::shared_ptr<const Values> cache_;
  std::uint64_t cachedAt_ = 0;  // the change count the cached values were read at
};

class OpLogRepo {
 public:
  explicit OpLogRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}
  Status Create(OperationLog& log);
  Result<OperationLog> FindByID(std::uint64_t id);
  Result<Page<OperationLog>> List(const OpLogFilter& f);
  Result<std::int64_t> DeleteBefore(std::int64_t days);

  std::shared_ptr<Database> DB;
};

class SysLogRepo {
 public:
  explicit SysLogRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}
  Result<SystemLog> FindByID(std::uint64_t id);
  Result<Page<SystemLog>> List(const SysLogFilter& f);
  Result<std::int64_t> DeleteBefore(std::int64_t days);

  std::shared_ptr<Database> DB;
};

class WebhookRepo {
 public:
  explicit WebhookRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}
  Status Create(Webhook& w);
  // Create, unless the owner already holds `limit` subscriptions (counted in the same write, so that
  // concurrent creations cannot pass the limit together): false then, and nothing is written.
  Result<bool> CreateWithinLimit(Webhook& w, std::int64_t limit);
  Result<Webhook> FindByID(std::uint64_t id);
  Status Update(Webhook& w);
  Status Delete(std::uint64_t id, std::uint64_t userID);
  Result<std::vector<Webhook>> ListByUser(std::uint64_t userID);
  Result<std::vector<Webhook>> ListActive(std::uint64_t userID, std::uint64_t projectID);
  // Stamps last_triggered_at with the database clock; nothing else changes.
  Status Touch(std::uint64_t id);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
