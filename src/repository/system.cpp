/*
 * Gives access to settings, the two logs and webhook subscriptions. Single settings are answered
 * from a shared, read-only map that values() loads whole and replaces once the table's change
 * count has moved. Log listings turn the filter fields that are set into SQL conditions and pass
 * them to ListPage, and both the listings and the cleanups measure their day windows with
 * DayModifier.
 */
#include "repository/system.hpp"

#include <algorithm>

#include "repository/listing.hpp"
#include "repository/orm.hpp"
#include "utils/text.hpp"

namespace corvessa::repository {
namespace {

// Count, then the page ordered newest first; the two run as separate statements.
template <class R>
Result<Page<R>> ListPage(Database& db, orm::Query q, std::int64_t page, std::int64_t pageSize) {
  // q is the function's own copy, so adding order and page to it leaves the caller's query alone.
  // The count uses just the conditions and thus ignores the page.
  return db.Run([&](Conn& c) -> Result<Page<R>> {
    Page<R> out;
    out.total = orm::Count<R>(c, q.where, q.args);
    listing::NewestFirst(q, page, pageSize);
    out.list = orm::Find<R>(c, q);
    return out;
  });
}

}  // namespace

// 30 gives "-30 day" and 900000 gives "-700000 day". A negative count becomes "-0 day", where a
// plain join would give a malformed "--5 day".
std::string DayModifier(std::int64_t days) {
  return "-" + std::to_string(std::clamp<std::int64_t>(days, 0, kMaxWindowDays)) + " day";
}

// ---- SettingRepo ----

Result<std::vector<SystemSetting>> SettingRepo::GetAll() {
  return orm::Find<SystemSetting>(*DB, {"", {}, "group_name ASC, id ASC"});
}

Result<std::vector<SystemSetting>> SettingRepo::GetByGroup(const std::string& group) {
  return orm::Find<SystemSetting>(*DB, {"group_name = ?", {group}});
}

// Callers share one immutable map, so a caller can go on reading its own after another thread has
// replaced the cache.
Result<std::shared_ptr<const SettingRepo::Values>> SettingRepo::values() {
  // Read before the rows: a change committed meanwhile makes the next call read them again.
  const std::uint64_t now = changes_.load(std::memory_order_acquire);
  {
    std::lock_guard lock(cacheMu_);
    if (cache_ && cachedAt_ == now) return cache_;
  }
  // Read without the lock, so several callers may load at once after a change. If a slower one
  // stores older rows last, their older count makes the next call read again.
  auto rows = orm::Find<SystemSetting>(*DB, {});
  if (!rows) return std::unexpected(rows.error());
  auto loaded = std::make_shared<const Values>([&] {
    Values v;
    for (SystemSetting& s : *rows) v[s.Key] = std::move(s.Value);
    return v;
  }());
  std::lock_guard lock(cacheMu_);
  cache_ = loaded;
  cachedAt_ = now;
  return loaded;
}

void SettingRepo::Forget() {
  std::lock_guard lock(cacheMu_);
  // Drops only the cache's own reference; maps already handed out stay valid. The empty pointer
  // alone makes values() reload, whatever the count.
  cache_.reset();
}

Result<std::string> SettingRepo::GetValue(const std::string& key) {
  auto all = values();
  if (!all) return std::unexpected(all.error());
  auto it = (*all)->find(key);
  if (it == (*all)->end()) return std::unexpected(NotFoundError());
  return it->second;
}

Result<std::map<std::string, std::string>> SettingRepo::GetValues(const std::vector<std::string>& keys) {
  auto all = values();
  if (!all) return std::unexpected(all.error());
  std::map<std::string, std::string> out;
  // Keys without a row are left out instead of failing the call, and a repeated key appears once.
  for (const std::string& key : keys)
    if (auto it = (*all)->find(key); it != (*all)->end()) out[key] = it->second;
  return out;
}

std::int64_t SettingRepo::PositiveInt(const std::string& key, std::int64_t def) {
  // A database failure also ends in def, so callers cannot tell it from a missing key. Stored "0"
  // or "-5" gives def as well.
  const auto value = GetValue(key);
  if (!value) return def;
  const auto n = LeadingInt64(*value);
  return n && *n > 0 ? *n : def;
}

Status SettingRepo::UpdateValues(const std::map<std::string, std::string>& values) {
  return DB->Write([&](Conn& c) -> Status {
    // One time for the whole batch, so settings changed together carry the same updated_at.
    const Time now = Now();
    for (const auto& [key, value] : values)
      orm::Exec(c, "UPDATE system_settings SET value = ?, updated_at = ? WHERE `key` = ?", {value, now, key});
    return {};
  });
}

// ---- OpLogRepo ----

Status OpLogRepo::Create(OperationLog& log) { return orm::Insert(*DB, log); }

Result<OperationLog> OpLogRepo::FindByID(std::uint64_t id) { return orm::First<OperationLog>(*DB, "id = ?", {id}); }

Result<Page<OperationLog>> OpLogRepo::List(const OpLogFilter& f) {
  orm::Query q;
  // Tests whether an id was given, not its value, so a given 0 still filters.
  if (f.UserID) listing::Where(q, "user_id = ?", {*f.UserID});
  if (!f.Username.empty()) listing::Where(q, "username LIKE ?", {"%" + f.Username + "%"});
  if (!f.Action.empty()) listing::Where(q, "action = ?", {f.Action});
  if (!f.Status.empty()) listing::Where(q, "status = ?", {f.Status});
  // date() drops the time of day and counts in UTC: with Days = 7 on the 10th, rows from the start
  // of the 3rd onward match. Zero or less means no limit.
  if (f.Days > 0) listing::Where(q, "created_at >= date('now', ?)", {DayModifier(f.Days)});
  return ListPage<OperationLog>(*DB, std::move(q), f.Page, f.PageSize);
}

Result<std::int64_t> OpLogRepo::DeleteBefore(std::int64_t days) {
  // The counterpart of the window in List: the boundary day itself is kept. A count of 0 removes
  // everything before today. The result is the number of rows deleted.
  return orm::Exec(*DB, "DELETE FROM operation_logs WHERE created_at < date('now', ?)", {DayModifier(days)});
}

// ---- SysLogRepo ----

Result<SystemLog> SysLogRepo::FindByID(std::uint64_t id) { return orm::First<SystemLog>(*DB, "id = ?", {id}); }

Result<Page<SystemLog>> SysLogRepo::List(const SysLogFilter& f) {
  orm::Query q;
  if (!f.Level.empty()) listing::Where(q, "level = ?", {f.Level});
  if (!f.Module.empty()) listing::Where(q, "module = ?", {f.Module});
  if (f.Days > 0) listing::Where(q, "created_at >= date('now', ?)", {DayModifier(f.Days)});
  return ListPage<SystemLog>(*DB, std::move(q), f.Page, f.PageSize);
}

Result<std::int64_t> SysLogRepo::DeleteBefore(std::int64_t days) {
  return orm::Exec(*DB, "DELETE FROM system_logs WHERE created_at < date('now', ?)", {DayModifier(days)});
}

// ---- WebhookRepo ----

Status WebhookRepo::Create(Webhook& w) { return orm::Insert(*DB, w); }

Result<bool> WebhookRepo::CreateWithinLimit(Webhook& w, std::int64_t limit) {
  // Set inside the job because its Status cannot tell a refusal from a creation; both count as
  // success.
  bool created = false;
  auto st = DB->Write([&](Conn& c) -> Status {
    // With a limit of 5, an owner of 4 gets the row and an owner of 5 does not. A limit of 0 or
    // less refuses everyone.
    if (orm::Count<Webhook>(c, "user_id = ?", {w.UserID}) >= limit) return {};
    orm::Insert(c, w);
    created = true;
    return {};
  });
  if (!st) return Err(st.error());
  return created;
}

Result<Webhook> WebhookRepo::FindByID(std::uint64_t id) { return orm::First<Webhook>(*DB, "id = ?", {id}); }

Status WebhookRepo::Update(Webhook& w) { return orm::Save(*DB, w); }

Status WebhookRepo::Delete(std::uint64_t id, std::uint64_t userID) {
  return orm::Write(*DB, "DELETE FROM webhooks WHERE id = ? AND user_id = ?", {id, userID});
}

Result<std::vector<Webhook>> WebhookRepo::ListByUser(std::uint64_t userID) {
  return orm::Find<Webhook>(*DB, {"user_id = ?", {userID}, "id DESC"});
}

Result<std::vector<Webhook>> WebhookRepo::ListActive(std::uint64_t userID, std::uint64_t projectID) {
  // A subscription with project_id NULL or 0 is not tied to a project. For project 7 the result
  // holds those and the ones for 7, but none for 8.
  return orm::Find<Webhook>(
      *DB, {"user_id = ? AND status = 1 AND (project_id IS NULL OR project_id = 0 OR project_id = ?)",
            {userID, projectID}});
}

Status WebhookRepo::Touch(std::uint64_t id) {
  return orm::Write(*DB, "UPDATE webhooks SET last_triggered_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
}

}  // namespace corvessa::repository
